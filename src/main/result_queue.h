// The result queue of the run loop: the serving tasks put the error with
// which their server stopped; the main task waits for the first one or for
// the end of the signal context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace tarvelo {

class ResultQueue {
 public:
  // Room for capacity entries: one per server, so that Put never waits, also
  // once nobody takes from the queue any more.
  explicit ResultQueue(size_t capacity) : capacity_(capacity) {}
  ResultQueue(const ResultQueue&) = delete;
  ResultQueue& operator=(const ResultQueue&) = delete;

  // Adds an entry; an entry beyond the capacity is dropped (no server puts
  // twice, so that never happens).
  void Put(base::Error err);

  // Waits for whichever comes first: an entry (taken and returned) or the
  // end of ctx (nullopt). When both are there, the entry is taken.
  std::optional<base::Error> Wait(const base::ContextPtr& ctx);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Error> entries_;  // guarded by mu_
  bool stopped_ = false;             // guarded by mu_: ctx ended during Wait
};

}  // namespace tarvelo
