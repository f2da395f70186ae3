/*
 * Checks formatting and parsing of durations with tables of inputs and expected results, then
 * feeds formatted values back through the parser. The tables lean on the edges: the limits of
 * int64 nanoseconds, signs, zero and fractions. The micro characters are written as byte escapes,
 * so the two look-alikes stay distinct in the source.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace base {
namespace {

// The INT64_MIN row needs the magnitude taken in unsigned arithmetic; the 1.000000001s row shows
// that only trailing zeros of a fraction are dropped.
TEST(FormatDurationTest, KnownValues) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {Duration(0), "0s"},
      {30 * kMinute, "30m0s"},
      {29 * kMinute + 42 * kSecond, "29m42s"},
      {kHour, "1h0m0s"},
      {5 * kMinute, "5m0s"},
      {-2 * kSecond, "-2s"},
      {1500 * kMillisecond, "1.5s"},
      {300 * kMillisecond, "300ms"},
      {kMicrosecond, "1\xc2\xb5s"},
      {1500 * kNanosecond, "1.5\xc2\xb5s"},
      {2 * kNanosecond, "2ns"},
      {-kNanosecond, "-1ns"},
      {90 * kSecond, "1m30s"},
      {kSecond + kNanosecond, "1.000000001s"},
      {25 * kHour + 61 * kSecond, "25h1m1s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(FormatDuration(d), want) << d.count();
  }
}

// A bare zero needs no unit, with or without a sign. -9223372036854775808ns passes only because of
// its minus; the same digits without it are in the refused table. 0.1ns is truncated to zero and
// is no error.
TEST(ParseDurationTest, Accepted) {
  const std::vector<std::pair<std::string, Duration>> cases = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"30s", 30 * kSecond},
      {"1m30s", 90 * kSecond},
      {"1.5h", 90 * kMinute},
      {"-2s", -2 * kSecond},
      {"+5m", 5 * kMinute},
      {".5s", 500 * kMillisecond},
      {"5.s", 5 * kSecond},
      {"1ns", kNanosecond},
      {"1us", kMicrosecond},
      {"1\xc2\xb5s", kMicrosecond},  // micro sign
      {"1\xce\xbcs", kMicrosecond},  // Greek small mu
      {"300ms", 300 * kMillisecond},
      {"1h2m3s4ms5us6ns",
       kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5 * kMicrosecond + 6 * kNanosecond},
      {"1.000000001s", kSecond + kNanosecond},
      {"0.1ns", Duration(0)},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
  };
  for (const auto& [in, want] : cases) {
    auto r = ParseDuration(in);
    // Asserted, not just expected: the next line reads the value, which a failed parse does not
    // have.
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Text();
    EXPECT_EQ(r->count(), want.count()) << in;
  }
}

// The refusals come from different checks: " 1s" fails on its first character, 3000000h when hours
// are converted, and 2562047h47m16.854775808s only at the end, where the sum is exactly 2^63. In
// "1s " the space belongs to the unit text, which runs up to the next digit or point.
TEST(ParseDurationTest, Refused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
  };
  for (const auto& [in, want] : cases) {
    auto r = ParseDuration(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(ParseDurationTest, RoundTripsFormat) {
  // INT64_MAX survives the trip because a double holds its nine fraction digits exactly.
  for (Duration d : {Duration(0), 29 * kMinute + 42 * kSecond, 1500 * kMillisecond, -kMicrosecond,
                     Duration(INT64_MAX), Duration(INT64_MIN + 1)}) {
    auto r = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(r.ok()) << FormatDuration(d);
    EXPECT_EQ(r->count(), d.count());
  }
}

}  // namespace
}  // namespace base
