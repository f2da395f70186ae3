/*
 * Turns a byte string that may hold anything into double-quoted text for messages. The loop
 * decodes one rune at a time through DecodeRune and picks one of three outcomes: a hex escape for
 * a broken byte, the rune's own bytes when IsPrint accepts it, or an escape.
 */
#include "base/quote.h"

#include "base/unicode.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    // Width 1 marks a byte that failed to decode; a genuine U+FFFD has width 3 and is copied
    // through. Byte 0xc3 gives "\xc3".
    if (w == 1 && r == 0xfffd) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, w));
    } else {
      // clang-format off
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7f) {
            out += "\\x";
            out.push_back(kHex[(r >> 4) & 15]);
            out.push_back(kHex[r & 15]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
          }
      }
      // clang-format on
    }
    i += w;
  }
  out.push_back('"');
  return out;
}

}  // namespace base
