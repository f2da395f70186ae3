// A clock for tests that moves only when told to.
#pragma once

#include <mutex>

#include "base/time.h"

namespace testkit {

// FakeClock starts at 2026-01-01T00:00:00Z and stays there until Advance.
// Safe to use from several threads.
class FakeClock {
 public:
  base::Time Now();
  void Advance(base::Duration d);
  // Fn returns a base::Clock reading this clock; it must not outlive it.
  base::Clock Fn();

 private:
  std::mutex mu_;
  base::Time now_ = base::Time::FromUnix(1767225600);
};

}  // namespace testkit
