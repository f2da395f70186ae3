#include "main/signal_context.h"

#include <pthread.h>

#include <utility>

namespace tarvelo {

namespace {

// The reload signals' disposition while installed: caught rather than
// ignored, so that sigwait takes them by the book. It never runs while the
// signals are blocked, and does nothing if it does.
void ignoreSignal(int) {}

void setAction(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

std::unique_ptr<SignalContext> SignalContext::Install(std::initializer_list<int> stop_signals,
                                                      std::initializer_list<int> reload_signals) {
  std::unique_ptr<SignalContext> s(new SignalContext());
  sigemptyset(&s->set_);
  sigemptyset(&s->reload_set_);
  for (int sig : stop_signals) sigaddset(&s->set_, sig);
  for (int sig : reload_signals) {
    sigaddset(&s->set_, sig);
    sigaddset(&s->reload_set_, sig);
    setAction(sig, ignoreSignal);
  }
  s->wake_signal_ = *stop_signals.begin();
  pthread_sigmask(SIG_BLOCK, &s->set_, &s->old_mask_);
  s->watcher_ = std::thread([p = s.get()] { p->watch(); });
  return s;
}

SignalContext::~SignalContext() { Stop(); }

void SignalContext::OnReload(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  on_reload_ = std::move(fn);
}

void SignalContext::watch() {
  for (;;) {
    int sig = 0;
    if (sigwait(&set_, &sig) != 0) continue;
    if (closing_.load()) return;
    if (sigismember(&reload_set_, sig) == 1) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        fn = on_reload_;
      }
      if (fn) fn();
      continue;
    }
    ctx_->Stop();
  }
}

void SignalContext::Stop() {
  if (stopped_) return;
  stopped_ = true;
  ctx_->Stop();
  // Wake the watcher with a signal aimed at it alone; it sees closing_ and
  // ends. A real signal that it takes meanwhile ends it the same way.
  closing_.store(true);
  pthread_kill(watcher_.native_handle(), wake_signal_);
  watcher_.join();
  // Signals that arrived while installed but were not taken yet belong to the
  // context too: take them before unblocking.
  const timespec zero{0, 0};
  while (sigtimedwait(&set_, nullptr, &zero) > 0) {
  }
  // A reload signal during the shutdown that follows must not end the
  // process.
  for (int sig = 1; sig < NSIG; sig++) {
    if (sigismember(&reload_set_, sig) == 1) setAction(sig, SIG_IGN);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace tarvelo
