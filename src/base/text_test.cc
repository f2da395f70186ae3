#include "base/text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <string>
#include <vector>

namespace base {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, KnownValues) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c", "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji: printable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero-width space
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // private use plane
      {"\xff", R"("\xff")"},                         // invalid byte
      {"a\xc3", R"("a\xc3")"},                       // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},                 // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate
      {"\xe4\xb8x", R"("\xe4\xb8x")"},               // broken in the middle
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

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
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Text();
    EXPECT_EQ(r->count(), want.count()) << in;
  }
}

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
  for (Duration d : {Duration(0), 29 * kMinute + 42 * kSecond, 1500 * kMillisecond, -kMicrosecond,
                     Duration(INT64_MAX), Duration(INT64_MIN + 1)}) {
    auto r = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(r.ok()) << FormatDuration(d);
    EXPECT_EQ(r->count(), d.count());
  }
}

// Sets TZ for the lifetime of the object and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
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
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

constexpr int64_t kSec = 1000000000;

TEST(RFC3339Test, FormatUtc) {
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
    ScopedTZ tz("IST-5:30");
    EXPECT_EQ(FormatRFC3339Local(t), "2026-06-15T19:38:58.5+05:30");
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(FormatRFC3339Local(t), "2026-06-15T14:08:58.5Z");
  }
}

TEST(RFC3339Test, Parse) {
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
  auto last = ParseRFC3339("2262-04-11T23:47:16.854775807Z");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->UnixNanos(), std::numeric_limits<int64_t>::max());
  for (std::string in : {"2262-04-11T23:47:17Z", "4050-01-01T00:00:00+02:00",
                         "9999-12-31T23:59:59.999999999Z", "0001-01-01T00:00:00Z",
                         "1677-09-21T00:12:42Z"}) {
    auto r = ParseRFC3339(in);
    EXPECT_FALSE(r.ok()) << in << " read as " << r->UnixNanos();
    if (!r.ok()) {
      EXPECT_EQ(r.error().Text(), "parsing time " + Quote(in) + ": out of range");
    }
  }
}

TEST(RFC3339Test, RoundTrip) {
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

TEST(TextTest, TrimSpace) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");      // no-break and ideographic space
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not space
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace(" \r\n"), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\xc2\x85"
                      "a\xc2\x85"),
            "a");
}

TEST(TextTest, CaseMapping) {
  EXPECT_EQ(ToLower("Speed.Example.COM"), "speed.example.com");
  EXPECT_EQ(ToLower("\xc3\x80\xc3\x89Z"), "\xc3\xa0\xc3\xa9z");  // ÀÉZ -> àéz
  EXPECT_EQ(ToLower("A\xff"
                    "B"),
            "a\xff"
            "b");
  EXPECT_TRUE(EqualFold("Kid", "kID"));
  EXPECT_TRUE(EqualFold("k", "\xe2\x84\xaa"));  // Kelvin sign
  EXPECT_TRUE(EqualFold("\xc3\xa9", "\xc3\x89"));
  EXPECT_FALSE(EqualFold("kid", "ki"));
  EXPECT_FALSE(EqualFold("kid", "kie"));
}

TEST(TextTest, DecodeAndAppendRune) {
  const std::string s = "a\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80\xff";
  std::vector<char32_t> runes;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    runes.push_back(DecodeRune(s, i, &w));
    sizes.push_back(w);
    i += w;
  }
  EXPECT_EQ(runes, (std::vector<char32_t>{'a', 0xe9, 0x4e16, 0x1f600, 0xfffd}));
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 2, 3, 4, 1}));
  std::string out;
  for (char32_t r : runes) AppendRune(&out, r);
  EXPECT_EQ(out, "a\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80\xef\xbf\xbd");
}

}  // namespace
}  // namespace base
