#include "main/signal_context.h"

#include <pthread.h>

namespace tarvelo {

std::unique_ptr<SignalContext> SignalContext::Install(std::initializer_list<int> signals) {
  std::unique_ptr<SignalContext> s(new SignalContext());
  sigemptyset(&s->set_);
  for (int sig : signals) sigaddset(&s->set_, sig);
  s->wake_signal_ = *signals.begin();
  pthread_sigmask(SIG_BLOCK, &s->set_, &s->old_mask_);
  s->watcher_ = std::thread([p = s.get()] { p->watch(); });
  return s;
}

SignalContext::~SignalContext() { Stop(); }

void SignalContext::watch() {
  for (;;) {
    int sig = 0;
    if (sigwait(&set_, &sig) != 0) continue;
    if (closing_.load()) return;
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
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace tarvelo
