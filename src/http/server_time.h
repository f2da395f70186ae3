// Deadlines of a server connection as points of the stream's clock. Internal
// to the server.
#pragma once

#include "base/time.h"
#include "http/deadline.h"

namespace http {

// The point of the steady clock at wall or monotonic time t; kNone for the
// zero Time.
inline Deadline::Clock::time_point toSteady(base::Time t) {
  using Clock = Deadline::Clock;
  if (t.IsZero()) return Deadline::kNone;
  if (t.Mono()) return Clock::time_point(std::chrono::nanoseconds(*t.Mono()));
  return Clock::now() + std::chrono::nanoseconds(t.UnixNanos() - base::Time::Now().UnixNanos());
}

// d from now; kNone when d is not positive.
inline Deadline::Clock::time_point after(base::Duration d) {
  return d.count() > 0 ? Deadline::CoarseNow() + d : Deadline::kNone;
}

}  // namespace http
