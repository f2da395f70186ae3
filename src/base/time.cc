#include "base/time.h"

#include <time.h>

namespace base {

namespace {

int64_t readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// How long a thread derives the wall clock from the monotonic one before it
// reads the wall clock again. The two clocks advance at the same rate (the
// time daemon's frequency corrections apply to both), so the difference
// between them changes only when the system clock is set or steps over a
// leap second; a thread sees such a step at most this long after it.
constexpr int64_t kWallRecheck = 10'000'000;  // 10 ms
// The most that the two monotonic readings around a wall reading may lie
// apart.
constexpr int64_t kPairSpread = 20'000;  // 20 µs

struct WallFromMono {
  bool read = false;
  int64_t checked = 0;  // the monotonic reading when the wall clock was read
  int64_t wall_minus_mono = 0;
};

}  // namespace

// One clock reading instead of two: each costs tens of nanoseconds in a
// virtual machine, and a small request reads the time several times.
Time Time::Now() {
  thread_local WallFromMono w;
  const int64_t mono = readClock(CLOCK_MONOTONIC);
  if (!w.read || mono - w.checked >= kWallRecheck) {
    // The wall clock between two monotonic readings; a pair that a
    // preemption has pulled apart would skew the next 10 ms, so it is read
    // again (and, after a few tries, taken as it is).
    for (int tries = 0;; ++tries) {
      const int64_t before = readClock(CLOCK_MONOTONIC);
      const int64_t wall = readClock(CLOCK_REALTIME);
      const int64_t after = readClock(CLOCK_MONOTONIC);
      if (after - before <= kPairSpread || tries == 3) {
        w.wall_minus_mono = wall - (before + (after - before) / 2);
        break;
      }
    }
    w.checked = mono;
    w.read = true;
  }
  return Time(mono + w.wall_minus_mono, mono);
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
