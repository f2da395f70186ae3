// Stop contexts: a cancellation signal shared by background loops and
// in-flight operations.
//
// A Context ends once, when Stop() is called (or its parent ends). Loops wait
// with SleepFor ("the timer or the stop, whichever comes first"); blocking
// operations register an OnStop callback to abort themselves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/time.h"

namespace base {

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A new context that ends only when stopped.
  static std::shared_ptr<Context> Background();
  // A child context: ends when stopped or when the parent ends.
  static std::shared_ptr<Context> WithParent(const std::shared_ptr<Context>& parent);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context (idempotent); runs the registered callbacks once.
  void Stop();
  bool Stopped() const;

  // Waits for d or for the end of the context. Returns true when the context
  // ended (at once if it already had).
  bool SleepFor(Duration d);
  // Waits for the end of the context.
  void Wait();

  // Registers fn to run when the context ends (at once, on this thread, if it
  // already has). Returns an id for Remove. fn must not call Remove or Stop of
  // this context. After Remove returns, fn is not running and will not run.
  uint64_t OnStop(std::function<void()> fn);
  void Remove(uint64_t id);

 private:
  Context() = default;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  bool running_ = false;  // Stop is running the callbacks
  std::thread::id runner_;
  std::shared_ptr<Context> parent_;
  uint64_t parent_cb_ = 0;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace base
