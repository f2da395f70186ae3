/*
 * Checks how a Time treats its two readings: wall-only times carry no monotonic one, while clock
 * times carry both and keep both through Add. Real clock reads are compared only by order, never
 * by exact value.
 */
#include "base/time.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
