/*
 * Converts between Time and RFC 3339 text in both directions. Formatting splits the nanosecond
 * count into whole seconds and a non-negative fraction, lets the C library break the seconds into
 * date fields, then appends the fraction and zone. Parsing checks fixed columns for the date and
 * time, then a fraction and zone of variable length. It computes the epoch seconds with its own
 * day arithmetic, so the result does not depend on the TZ setting.
 */
#include "base/rfc3339.h"

#include <time.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "base/quote.h"

namespace base {

namespace {

// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts a leap day at its very end; January and February
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Gives the days before the month without a table: March is (0 + 2) / 5 = 0, April is (153 + 2)
  // / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string FormatRFC3339(const Time& t, bool utc) {
  int64_t ns = t.UnixNanos();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates towards zero, so -1 ns gives second 0 and fraction -1; this turns it into
  // second -1 and fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    sec -= 1;
  }
  time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  long offset = 0;
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
    offset = tm.tm_gmtoff;
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    char fb[16];
    // Zero padding keeps the place value: 1 ns becomes "000000001", and 120000000 becomes "12"
    // once its trailing zeros are dropped.
    std::snprintf(fb, sizeof fb, "%09lld", static_cast<long long>(frac));
    std::string f(fb);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    long a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
    out += buf;
  }
  return out;
}

// Writes *out only on success. Signs and spaces are refused, so a parsed field is never negative.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339Utc(const Time& t) { return FormatRFC3339(t, true); }
std::string FormatRFC3339Local(const Time& t) { return FormatRFC3339(t, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error::New("parsing time " + Quote(s) + ": not an RFC 3339 date-time"); };
  int y, mo, d, h, mi, se;
  // The length test must come before the first s[...]: 19 columns plus at least a one-character
  // zone make 20.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || s[10] != 'T' || !Digits(s, 11, 2, &h) ||
      s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &se)) {
    return bad();
  }
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 59) {
    return bad();
  }
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, not rounded.
      if (pos - start < 9) {
        frac += (s[pos] - '0') * scale;
        scale /= 10;
      }
      pos++;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // The text shows local time, so the offset is subtracted below: 11:08:58-03:00 has offset
    // -10800 and becomes 14:08:58 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  // A Time holds int64 nanoseconds: years 1678 to 2262.
  constexpr int64_t kNano = 1000000000;
  // Both bounds are tested by division, before the multiplication below could overflow; taking
  // frac off first leaves room to add it.
  if (secs < std::numeric_limits<int64_t>::min() / kNano ||
      secs > (std::numeric_limits<int64_t>::max() - frac) / kNano) {
    return Error::New("parsing time " + Quote(s) + ": out of range");
  }
  return Time::FromUnixNanos(secs * kNano + frac);
}

}  // namespace base
