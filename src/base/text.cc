#include "base/text.h"

#include "base/unicode.h"

namespace base {

namespace {

// A printable ASCII character other than space: never white space, and
// never part of a longer rune.
bool visibleASCII(char c) { return c > 0x20 && c < 0x7f; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // Most texts (a header value, an address) have nothing to trim.
  if (!s.empty() && visibleASCII(s.front()) && visibleASCII(s.back())) return s;
  size_t start = 0;
  while (start < s.size()) {
    size_t w;
    char32_t r = DecodeRune(s, start, &w);
    if (!IsSpace(r) || (w == 1 && r == 0xfffd)) break;
    start += w;
  }
  size_t end = s.size();
  while (end > start) {
    // find the start of the last rune
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80 && end - k < 4) k--;
    size_t w;
    char32_t r = DecodeRune(s, k, &w);
    if (k + w != end || !IsSpace(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace base
