/*
 * Decodes and encodes UTF-8 and answers questions about single runes: printable, white space,
 * letter case. DecodeRune is the base: ToLower and EqualFold walk their input with it, advancing
 * by the width it reports. Case mapping handles ASCII directly and passes other runes to the C
 * library under one shared UTF-8 locale.
 */
#include "base/unicode.h"

#include <locale.h>
#include <wctype.h>

namespace base {

namespace {

locale_t Utf8Locale() {
  // Created once, on first use, and shared by all threads without being freed. If newlocale fails,
  // the null result is kept and runes outside ASCII keep their case.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t l = Utf8Locale();
  if (!l) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), l));
}

char32_t UpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t l = Utf8Locale();
  if (!l) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), l));
}

}  // namespace

// Works by exclusion: a rune up to U+10FFFF that no range below names counts as printable, whether
// or not it is assigned. Of the spaces only U+0020 passes.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  if (r <= 0xa0 || r == 0xad) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61c || r == 0x6dd || r == 0x70f || r == 0x180e || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202f) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r == 0xfffe || r == 0xffff) return false;
  if (r == 0x110bd || (r >= 0x1d173 && r <= 0x1d17a)) return false;
  if (r >= 0xe0000 && r <= 0xe007f) return false;
  if (r >= 0xf0000) return false;  // private use planes
  return r <= 0x10ffff;
}

// Requires i < s.size(), since the first byte is read unchecked. Each failure returns U+FFFD with
// *size left at 1, so a caller can step over one byte and try again; *size becomes n only after
// full validation.
char32_t DecodeRune(std::string_view s, size_t i, size_t* size) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  *size = 1;
  if (c0 < 0x80) return c0;
  size_t n = 0;
  char32_t r = 0, min = 0;
  // Leads 0xc0 and 0xc1 could only start overlong forms, and those above 0xf4 only values past
  // U+10FFFF.
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    n = 2, r = c0 & 0x1f, min = 0x80;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    n = 3, r = c0 & 0x0f, min = 0x800;
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return 0xfffd;
  }
  // Must come before the loop, which reads up to n - 1 bytes further.
  if (i + n > s.size()) return 0xfffd;
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xc0) != 0x80) return 0xfffd;
    // Each continuation byte adds six bits: c3 a9 starts as 3 and becomes 0xc0 | 0x29 = 0xe9.
    r = (r << 6) | (b(k) & 0x3f);
  }
  // Catches what the lead byte alone can't: e0 80 80 yields 0, below min 0x800, and ed a0 80
  // yields the surrogate 0xd800.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0xfffd;
  *size = n;
  return r;
}

// Does not validate r; the caller must pass a proper code point. U+20AC becomes e2 82 ac.
void AppendRune(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

bool IsSpace(char32_t r) {
  // clang-format off
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f:
    case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
  // clang-format on
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (w == 1 && r == 0xfffd) {
      out.push_back(s[i]);  // keep invalid bytes as they are
    } else {
      // The lower-case form may take a different number of bytes, so the reserved size is only an
      // estimate.
      AppendRune(&out, LowerRune(r));
    }
    i += w;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t wa, wb;
    char32_t ra = DecodeRune(a, i, &wa);
    char32_t rb = DecodeRune(b, j, &wb);
    i += wa;
    j += wb;
    if (ra == rb) continue;
    // Both directions are tried because several lower-case letters can share one capital: the two
    // forms of small sigma differ in lower case but meet in upper case.
    if (LowerRune(ra) == LowerRune(rb) || UpperRune(ra) == UpperRune(rb)) continue;
    if (LowerRune(UpperRune(ra)) == LowerRune(UpperRune(rb))) continue;
    return false;
  }
  // Both must be used up, so a mere prefix is not equal.
  return i == a.size() && j == b.size();
}

}  // namespace base
