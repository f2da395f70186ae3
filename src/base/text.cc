#include "base/text.h"

#include "base/unicode.h"

namespace base {

std::string_view TrimSpace(std::string_view s) {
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
