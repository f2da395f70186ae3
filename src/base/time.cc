/*
 * Reads the wall and monotonic clocks into a Time and does the arithmetic that keeps the two
 * readings in step.
 */
#include "base/time.h"

#include <time.h>

namespace base {

Time Time::Now() {
  timespec w{}, m{};
  clock_gettime(CLOCK_REALTIME, &w);
  clock_gettime(CLOCK_MONOTONIC, &m);
  return Time(int64_t{w.tv_sec} * 1000000000 + w.tv_nsec,
              int64_t{m.tv_sec} * 1000000000 + m.tv_nsec);
}

int64_t Time::Unix() const {
  int64_t s = wall_ / 1000000000;
  // -1 ns divides to 0 with a negative remainder, so the result steps down to -1.
  if (wall_ % 1000000000 < 0) --s;
  return s;
}

Time Time::Add(Duration d) const {
  Time t = *this;
  t.set_ = true;
  t.wall_ += d.count();
  if (t.mono_) *t.mono_ += d.count();
  return t;
}

Duration Time::Sub(const Time& u) const {
  if (mono_ && u.mono_) return Duration(*mono_ - *u.mono_);
  return Duration(wall_ - u.wall_);
}

Clock SystemClock() {
  return [] { return Time::Now(); };
}

}  // namespace base
