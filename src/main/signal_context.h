// The signal context: a stop context that the interrupt and termination
// signals end instead of ending the process.
//
// Install blocks the signals in the calling thread; threads started after it
// inherit that mask, so only the context's own watcher thread receives them
// (with sigwait) and stops the context. Every later signal is taken as well,
// so a second signal during a graceful shutdown does not cut it short.
// Stop ends the context and uninstalls the watcher: from then on the signals
// end the process directly again.
//
// Install before starting any other thread, and call Stop (or destroy the
// object) on the thread that installed it.
#pragma once

#include <signal.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <thread>

#include "base/context.h"

namespace tarvelo {

class SignalContext {
 public:
  static std::unique_ptr<SignalContext> Install(std::initializer_list<int> signals);
  ~SignalContext();  // Stop()
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Ends at the first of the signals, or at Stop.
  const base::ContextPtr& context() const { return ctx_; }

  // Ends the context and gives the signals back their default effect
  // (idempotent).
  void Stop();

 private:
  SignalContext() = default;
  void watch();

  base::ContextPtr ctx_ = base::Context::Background();
  sigset_t set_;
  sigset_t old_mask_;
  int wake_signal_ = 0;
  std::atomic<bool> closing_{false};
  bool stopped_ = false;
  std::thread watcher_;
};

}  // namespace tarvelo
