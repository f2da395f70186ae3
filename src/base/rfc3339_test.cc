/*
 * Checks the RFC 3339 formatter and parser against fixed pairs of text and nanoseconds since the
 * epoch, then against each other in a round trip. Tests that depend on the local zone hold a
 * ScopedTZ, which changes the TZ variable of the whole process until its scope ends. Refused input
 * is checked down to the exact error text, which quotes the input through Quote.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/quote.h"

namespace base {
namespace {

// Sets TZ for the lifetime of the object and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned. had_ tells a variable that was unset from one that was set but empty.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the zone it last loaded, so it must be told to read the restored TZ.
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

constexpr int64_t kSec = 1000000000;

TEST(RFC3339Test, FormatUtc) {
  // The -1 case needs rounding down: it is second -1 plus 999999999 ns, not second 0 with a
  // negative fraction.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {1781532538 * kSec, "2026-06-15T14:08:58Z"},
      {1781532538 * kSec + 123456789, "2026-06-15T14:08:58.123456789Z"},
      {1781532538 * kSec + 120000000, "2026-06-15T14:08:58.12Z"},
      {1781532538 * kSec + 1, "2026-06-15T14:08:58.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {951782400 * kSec, "2000-02-29T00:00:00Z"},
  };
  for (const auto& [ns, want] : cases) {
    EXPECT_EQ(FormatRFC3339Utc(Time::FromUnixNanos(ns)), want);
  }
}

TEST(RFC3339Test, FormatLocalUsesZoneOffset) {
  const Time t = Time::FromUnixNanos(1781532538 * kSec + 500000000);
  {
    ScopedTZ tz("BRT3");  // three hours west of UTC, no daylight saving
    EXPECT_EQ(FormatRFC3339Local(t), "2026-06-15T11:08:58.5-03:00");
  }
  {
    // In a POSIX TZ string a negative offset lies east of UTC, so 14:08:58 becomes 19:38:58 and
    // prints as +05:30.
    ScopedTZ tz("IST-5:30");
    EXPECT_EQ(FormatRFC3339Local(t), "2026-06-15T19:38:58.5+05:30");
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(FormatRFC3339Local(t), "2026-06-15T14:08:58.5Z");
  }
}

TEST(RFC3339Test, Parse) {
  // One input has ten fraction digits; the tenth is expected to be dropped, leaving 123456789 ns.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-06-15T14:08:58Z", 1781532538 * kSec},
      {"2026-06-15T14:08:58.5Z", 1781532538 * kSec + 500000000},
      {"2026-06-15T11:08:58.5-03:00", 1781532538 * kSec + 500000000},
      {"2026-06-15T19:38:58.123456789+05:30", 1781532538 * kSec + 123456789},
      {"2026-06-15T14:08:58.1234567891Z", 1781532538 * kSec + 123456789},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2000-02-29T00:00:00Z", 951782400 * kSec},
  };
  for (const auto& [in, want] : cases) {
    auto r = ParseRFC3339(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Text();
    EXPECT_EQ(r->UnixNanos(), want) << in;
    EXPECT_FALSE(r->Mono().has_value());
  }
}

TEST(RFC3339Test, ParseRefused) {
  // 2100 is no leap year, being divisible by 100 but not by 400, so its 29 February is refused.
  for (std::string in :
       {"", "2026-06-15", "2026-06-15T14:08:58", "2026-06-15 14:08:58Z", "2026-06-15T14:08:58.Z",
        "2026-02-30T00:00:00Z", "2100-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
        "2026-06-15T24:00:00Z", "2026-06-15T14:60:00Z", "2026-06-15T14:08:58+0100",
        "2026-06-15T14:08:58+01", "2026-06-15T14:08:58Zx", "26-06-15T14:08:58Z"}) {
    auto r = ParseRFC3339(in);
    EXPECT_FALSE(r.ok()) << in;
    if (!r.ok()) {
      EXPECT_EQ(r.error().Text(), "parsing time " + Quote(in) + ": not an RFC 3339 date-time");
    }
  }
}

// A Time holds int64 nanoseconds; dates beyond that are refused, not wrapped.
TEST(RFC3339Test, ParseOutOfRange) {
  // The largest int64 count, 9223372036854775807 ns, is 9223372036 s and 854775807 ns, which is
  // this very instant; the first refused input below is the next whole second.
  auto last = ParseRFC3339("2262-04-11T23:47:16.854775807Z");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->UnixNanos(), std::numeric_limits<int64_t>::max());
  for (std::string in :
       {"2262-04-11T23:47:17Z", "4050-01-01T00:00:00+02:00", "9999-12-31T23:59:59.999999999Z",
        "0001-01-01T00:00:00Z", "1677-09-21T00:12:42Z"}) {
    auto r = ParseRFC3339(in);
    // The streamed message is evaluated only when the expectation fails, that is when r holds a
    // value to read.
    EXPECT_FALSE(r.ok()) << in << " read as " << r->UnixNanos();
    if (!r.ok()) {
      EXPECT_EQ(r.error().Text(), "parsing time " + Quote(in) + ": out of range");
    }
  }
}

TEST(RFC3339Test, RoundTrip) {
  // The last value is negative with a fraction: -4999999997 ns is second -5 plus 3 ns.
  for (int64_t ns : {int64_t{0}, 1781532538 * kSec + 7, int64_t{-5} * kSec + 3}) {
    const Time t = Time::FromUnixNanos(ns);
    auto r = ParseRFC3339(FormatRFC3339Utc(t));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, t);
  }
  ScopedTZ tz("IST-5:30");
  const Time t = Time::FromUnixNanos(1781532538 * kSec + 42);
  auto r = ParseRFC3339(FormatRFC3339Local(t));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, t);
}

}  // namespace
}  // namespace base
