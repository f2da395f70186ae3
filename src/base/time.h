// Points in time, durations and clocks.
//
// A Time carries a wall-clock reading (nanoseconds since the Unix epoch) and,
// when it came from the system clock, a monotonic reading. Differences between
// two times use the monotonic readings when both have one, so they are immune
// to changes of the system clock. Everything that reads time takes a Clock, so
// tests can drive time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace base {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond = std::chrono::nanoseconds(1);
inline constexpr Duration kMicrosecond = std::chrono::microseconds(1);
inline constexpr Duration kMillisecond = std::chrono::milliseconds(1);
inline constexpr Duration kSecond = std::chrono::seconds(1);
inline constexpr Duration kMinute = std::chrono::minutes(1);
inline constexpr Duration kHour = std::chrono::hours(1);

class Time {
 public:
  Time() = default;  // the zero time: IsZero() is true
  // A wall-clock time without a monotonic reading.
  static Time FromUnixNanos(int64_t ns) { return Time(ns, std::nullopt); }
  static Time FromUnix(int64_t sec) { return Time(sec * 1000000000, std::nullopt); }
  // The system clock: wall and monotonic readings. The wall reading is
  // derived from the monotonic one, with the wall clock read again every
  // 10 ms on each thread: a step of the system clock shows that much later.
  static Time Now();

  bool IsZero() const { return !set_; }
  int64_t UnixNanos() const { return wall_; }
  // Whole seconds since the epoch, rounded towards negative infinity.
  int64_t Unix() const;
  const std::optional<int64_t>& Mono() const { return mono_; }
  Time StripMono() const { return FromUnixNanos(wall_); }

  // t + d: both readings move.
  Time Add(Duration d) const;
  // t - u, on the monotonic readings when both have one.
  Duration Sub(const Time& u) const;
  bool Before(const Time& u) const { return Sub(u).count() < 0; }
  bool After(const Time& u) const { return Sub(u).count() > 0; }

  friend bool operator==(const Time& a, const Time& b) {
    return a.set_ == b.set_ && a.wall_ == b.wall_;
  }

 private:
  Time(int64_t wall, std::optional<int64_t> mono) : set_(true), wall_(wall), mono_(mono) {}
  bool set_ = false;
  int64_t wall_ = 0;
  std::optional<int64_t> mono_;
};

using Clock = std::function<Time()>;

// The system clock (Time::Now).
Clock SystemClock();

}  // namespace base
