// The signal context: a stop context that the interrupt and termination
// signals end instead of ending the process, and a reload hook that the
// hang-up signal runs instead of ending the process.
//
// Install blocks the signals in the calling thread; threads started after it
// inherit that mask, so only the context's own watcher thread receives them
// (with sigwait). A stop signal stops the context; every later one is taken
// as well, so a second signal during a graceful shutdown does not cut it
// short. A reload signal runs the function given to OnReload on the watcher
// thread (nothing before OnReload is called) and never stops the context.
// Stop ends the context and uninstalls the watcher: from then on the stop
// signals end the process directly again, and the reload signals are
// ignored.
//
// Install before starting any other thread, and call Stop (or destroy the
// object) on the thread that installed it.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace tarvelo {

class SignalContext {
 public:
  static std::unique_ptr<SignalContext> Install(std::initializer_list<int> stop_signals,
                                                std::initializer_list<int> reload_signals = {});
  ~SignalContext();  // Stop()
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Ends at the first of the stop signals, or at Stop.
  const base::ContextPtr& context() const { return ctx_; }

  // Sets what a reload signal does. fn runs on the watcher thread, one call at
  // a time; a stop signal that arrives meanwhile is taken when it returns, so
  // fn should not take long.
  void OnReload(std::function<void()> fn);

  // Ends the context and gives the stop signals back their default effect
  // (idempotent).
  void Stop();

 private:
  SignalContext() = default;
  void watch();

  base::ContextPtr ctx_ = base::Context::Background();
  sigset_t set_;         // stop and reload signals
  sigset_t reload_set_;  // reload signals only
  sigset_t old_mask_;
  int wake_signal_ = 0;
  std::atomic<bool> closing_{false};
  bool stopped_ = false;
  std::mutex mu_;
  std::function<void()> on_reload_;  // guarded by mu_
  std::thread watcher_;
};

}  // namespace tarvelo
