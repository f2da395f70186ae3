/*
 * Converts between nanosecond counts and text such as "1h30m0s". FormatDuration builds its text
 * from the last byte to the first, so the helpers can peel off decimal digits with % 10, and
 * reverses it at the end. ParseDuration adds up number-and-unit pairs in an unsigned total that
 * may reach 2^63, one more than the largest positive Duration, so that the smallest negative value
 * can be read too.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/quote.h"

namespace base {

namespace {

// Appends the fraction of v (with prec digits) without trailing zeros; returns
// v / 10^prec.
uint64_t FmtFrac(std::string* rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Zeros are skipped until the first nonzero digit from the right: 1500000 with prec 6 pushes 5
    // and a point and returns 1, which ends up as "1.5ms".
    print = print || digit != 0;
    if (print) rev->push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev->push_back('.');
  return v;
}

void FmtInt(std::string* rev, uint64_t v) {
  if (v == 0) {
    rev->push_back('0');
    return;
  }
  while (v > 0) {
    rev->push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t v = d.count();
  bool neg = v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude 2^63
  // doesn't fit the signed type.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string rev;  // built backwards
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      rev = "sn";
    } else if (u < 1000000ULL) {
      prec = 3;
      rev = "s\xb5\xc2";  // "µs" reversed byte-wise
    } else {
      prec = 6;
      rev = "sm";
    }
    u = FmtFrac(&rev, u, prec);
    FmtInt(&rev, u);
  } else {
    rev.push_back('s');
    u = FmtFrac(&rev, u, 9);
    FmtInt(&rev, u % 60);
    u /= 60;
    // Larger units appear only when needed, but the smaller ones are then written even at zero:
    // 3600 seconds give "1h0m0s".
    if (u > 0) {
      rev.push_back('m');
      FmtInt(&rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        FmtInt(&rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error::New("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  const uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // integer part
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // The flag stays set because v may wrap to a small value while the remaining digits are
      // read.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool ovf = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        // Once f is full, further digits are consumed but neither added nor scaled, so a long
        // fraction loses precision instead of failing.
        if (ovf) continue;
        if (f > (kMax - 1) / 10) {
          ovf = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          ovf = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) k++;
    if (k == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60000000000ULL;
    } else if (unit_text == "h") {
      unit = 3600000000000ULL;
    } else {
      return Error::New("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    }
    // Checked by division because the product itself could wrap.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale is 10, so this adds 5 * 360000000000 ns, half an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // A total of 2^63 is valid only with a minus sign; subtracting 1 first makes it fit int64_t
  // before the negation. For "-0s" the subtraction wraps to -1 after the cast, and the result is
  // still 0.
  if (neg) return Duration(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace base
