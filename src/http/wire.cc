/*
 * Checks and converts small pieces of HTTP/1.1 text. The functions are independent of each other,
 * and the only state kept between calls is the date buffer of each thread. Bad input is reported
 * by a false result without a reason. On false, ParseContentLength leaves its output untouched,
 * while UnescapePath may leave it partly filled.
 */
#include "http/wire.h"

#include <time.h>

#include <cstring>

namespace http {

std::string_view HTTPDate() {
  // No clock reading is expected to equal -1, so a thread's first call formats. The buffer belongs
  // to the calling thread: no lock is needed, and the view must not outlive that thread.
  thread_local time_t cached_sec = -1;
  thread_local char cached[32];
  thread_local size_t cached_len = 0;
  time_t now = time(nullptr);
  if (now != cached_sec) {
    // Own name tables, because strftime would follow the locale and HTTP dates are in English.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm t{};
    gmtime_r(&now, &t);
    // With a four-digit year the text has 29 characters, 30 with the terminating zero, which fits
    // the 32 bytes.
    int n = snprintf(cached, sizeof cached, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday],
                     t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    cached_len = n > 0 ? static_cast<size_t>(n) : 0;
    cached_sec = now;
  }
  return std::string_view(cached, cached_len);
}

bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

bool ParseContentLength(std::string_view s, int64_t* out) {
  // The count includes leading zeros and is checked before any arithmetic, so the loop below
  // cannot overflow: the largest value is 999999999999999999, under the int64 limit of about
  // 9.22e18.
  if (s.empty() || s.size() > 18) return false;  // 18 digits always fit
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool HasToken(std::string_view list, std::string_view token) {
  size_t i = 0;
  // "<=" lets an empty item after a trailing comma be looked at too; the step past the comma then
  // ends the loop. For "a, Close" and the token "close", the second round starts at 2, trims "
  // Close" to five characters and matches.
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view item = list.substr(i, j - i);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == token.size()) {
      bool eq = true;
      for (size_t k = 0; k < item.size() && eq; k++) eq = lower(item[k]) == lower(token[k]);
      if (eq) return true;
    }
    i = j + 1;
  }
  return false;
}

bool UnescapePath(std::string_view raw, std::string* out) {
  out->clear();
  if (raw.find('%') == std::string_view::npos) {
    out->assign(raw);
    return true;
  }
  out->reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != '%') {
      out->push_back(raw[i]);
      continue;
    }
    // Both digits must be present: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so it
    // is refused.
    if (i + 2 >= raw.size()) return false;
    int hi = hexValue(raw[i + 1]);
    int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, a "/", which can no longer be told from a separator in the
    // path. A "+" is copied unchanged.
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool WellFormedRequestLine(std::string_view line) {
  size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos) return false;
  for (size_t i = 0; i < sp1; i++) {
    if (!IsTokenChar(line[i])) return false;
  }
  size_t sp2 = line.find(' ', sp1 + 1);
  // Two spaces in a row mean an empty target.
  if (sp2 == sp1 + 1 || sp2 == std::string_view::npos) return false;
  for (size_t i = sp1 + 1; i < sp2; i++) {
    // Unsigned, so that bytes from 0x80 up pass; as negative chars they would count as controls.
    auto c = static_cast<unsigned char>(line[i]);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  std::string_view v = line.substr(sp2 + 1);
  // A third space would end up in this last part and break the exact length of 8.
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && v[5] >= '0' && v[5] <= '9' && v[6] == '.' &&
         v[7] >= '0' && v[7] <= '9';
}

}  // namespace http
