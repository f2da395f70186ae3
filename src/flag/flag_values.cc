#include "flag/flag_values.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>

#include "base/duration.h"

namespace tarvelo {

const base::Error kErrParse = base::Error::New("parse error");
const base::Error kErrRange = base::Error::New("value out of range");

namespace {

// ASCII lower case for letters; other bytes move out of the letter range.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the underscores in a number are only between digits, or between a
// base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if (isDigit(s[i]) || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The length of the common prefix of s and the lower-case word, ignoring
// the letter case of s.
size_t commonPrefixLenIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && lower(s[n]) == word[n]) n++;
  return n;
}

// Infinity and not-a-number: "inf", "infinity" (with an optional sign) and
// "nan", any letter case. Returns the length consumed, 0 when none.
size_t special(std::string_view s, double* v) {
  if (s.empty()) return 0;
  double sign = 1;
  size_t nsign = 0;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    nsign = 1;
    s.remove_prefix(1);
  } else if (lower(s[0]) == 'n') {
    if (commonPrefixLenIgnoreCase(s, "nan") == 3) {
      *v = std::nan("");
      return 3;
    }
    return 0;
  }
  size_t n = commonPrefixLenIgnoreCase(s, "infinity");
  if (n > 3 && n < 8) n = 3;  // only "inf" of a partial "infinity"
  if (n == 3 || n == 8) {
    *v = sign * HUGE_VAL;
    return nsign + n;
  }
  return 0;
}

// Whether s is a whole floating-point literal: decimal with an optional
// exponent, or hexadecimal with a mandatory binary exponent.
bool floatSyntax(std::string_view s) {
  size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  bool hex = false;
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
    exp_char = 'p';
  }
  bool sawdot = false, sawdigits = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
    } else if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawdigits = true;
    } else {
      break;
    }
  }
  if (!sawdigits) return false;
  if (i < s.size() && lower(s[i]) == exp_char) {
    i++;
    if (i >= s.size()) return false;
    if (s[i] == '+' || s[i] == '-') i++;
    if (i >= s.size() || !isDigit(s[i])) return false;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;
  }
  if (underscores && !underscoreOK(s.substr(0, i))) return false;
  return i == s.size();
}

locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return kErrParse;
}

base::Result<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return kErrParse;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kErrParse;
  const std::string_view unsigned_text = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = UINT64_MAX / base + 1;  // n >= cutoff: n*base overflows
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = static_cast<uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<uint64_t>(lower(c) - 'a' + 10);
    } else {
      return kErrParse;
    }
    if (d >= base) return kErrParse;
    // An overflow is reported as soon as it happens, before any later
    // syntax error.
    if (n >= cutoff) return kErrRange;
    n *= base;
    if (n + d < n) return kErrRange;
    n += d;
  }
  if (underscores && !underscoreOK(unsigned_text)) return kErrParse;
  const uint64_t limit = uint64_t{1} << 63;
  if (!neg && n >= limit) return kErrRange;
  if (neg && n > limit) return kErrRange;
  if (neg) return static_cast<int64_t>(0 - n);
  return static_cast<int64_t>(n);
}

base::Result<double> ParseFloat64(std::string_view s) {
  double v;
  if (size_t n = special(s, &v); n > 0) {
    if (n != s.size()) return kErrParse;
    return v;
  }
  if (!floatSyntax(s)) return kErrParse;
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  char* end = nullptr;
  v = strtod_l(clean.c_str(), &end, cLocale());
  if (end != clean.c_str() + clean.size()) return kErrParse;
  // Only an overflow is an error; an underflow gives the nearest value (zero
  // or subnormal).
  if (std::isinf(v)) return kErrRange;
  return v;
}

base::Error StringValue::Set(std::string_view text) {
  *p_ = std::string(text);
  return {};
}

base::Error BoolValue::Set(std::string_view text) {
  auto v = ParseBool(text);
  if (!v.ok()) return v.error();
  *p_ = *v;
  return {};
}

base::Error Int64Value::Set(std::string_view text) {
  auto v = ParseInt64(text);
  if (!v.ok()) return v.error();
  *p_ = *v;
  return {};
}

base::Error Float64Value::Set(std::string_view text) {
  auto v = ParseFloat64(text);
  if (!v.ok()) return v.error();
  *p_ = *v;
  return {};
}

// The shortest text that reads back as the same number, like %g: plain for
// decimal exponents from -4 to 5, otherwise with an exponent ("20",
// "0.001", "1e+06", "1.5e-05").
std::string Float64Value::String() const {
  double v = *p_;
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(r.ptr - sci));
  size_t e = text.find('e');
  int exp = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(text);
  char fixed[64];
  r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, r.ptr);
}

base::Error DurationValue::Set(std::string_view text) {
  auto v = base::ParseDuration(text);
  if (!v.ok()) return kErrParse;
  *p_ = *v;
  return {};
}

std::string DurationValue::String() const { return base::FormatDuration(*p_); }

base::Error ListFlag::Set(std::string_view text) {
  items_.emplace_back(text);
  return {};
}

std::string ListFlag::String() const {
  std::string s;
  for (size_t i = 0; i < items_.size(); i++) {
    if (i > 0) s.push_back(',');
    s += items_[i];
  }
  return s;
}

}  // namespace tarvelo
