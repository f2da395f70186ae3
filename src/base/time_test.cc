#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace base {
namespace {

TEST(TimeTest, ZeroAndWallOnly) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  Time t = Time::FromUnix(100);
  EXPECT_FALSE(t.IsZero());
  EXPECT_EQ(t.UnixNanos(), 100000000000);
  EXPECT_FALSE(t.Mono().has_value());
  EXPECT_EQ(Time::FromUnixNanos(-1).Unix(), -1);  // rounds towards negative infinity
  EXPECT_EQ(Time::FromUnixNanos(1999999999).Unix(), 1);
}

TEST(TimeTest, SubPrefersMonotonicReadings) {
  Time a = Time::Now();
  ASSERT_TRUE(a.Mono().has_value());
  // Derived from a instead of a second clock read, so the difference is exactly five seconds.
  Time b = a.Add(5 * kSecond);
  EXPECT_EQ(b.Sub(a), 5 * kSecond);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  // Without monotonic readings on both sides the wall readings count.
  Time w = b.StripMono();
  EXPECT_FALSE(w.Mono().has_value());
  EXPECT_EQ(w.Sub(a.StripMono()), 5 * kSecond);
  EXPECT_EQ(w.UnixNanos(), b.UnixNanos());
}

TEST(TimeTest, AddToZeroTimeGivesATime) {
  Time t = Time().Add(kSecond);
  EXPECT_FALSE(t.IsZero());
  EXPECT_EQ(t.UnixNanos(), 1000000000);
}

TEST(TimeTest, SystemClockReadsNow) {
  Clock c = SystemClock();
  Time a = c();
  Time b = c();
  // Two quick reads may be equal, so the test asks only that time does not run backwards.
  EXPECT_FALSE(b.Before(a));
  EXPECT_TRUE(a.Mono().has_value());
}

// The wall reading is the system's wall clock, though it comes from the
// monotonic one, on every thread and across the 10 ms after which the wall
// clock is read again.
TEST(TimeTest, WallReadingIsTheSystemClock) {
  auto check = [] {
    for (int i = 0; i < 3; ++i) {
      const int64_t sys = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      Time t = Time::Now();
      EXPECT_LT(std::abs(t.UnixNanos() - sys), 1000000000) << "round " << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  };
  check();
  std::thread other(check);
  other.join();
}

}  // namespace
}  // namespace base
