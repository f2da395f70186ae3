#include "http/request_head.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "http/wire.h"

namespace http {

namespace {

// The first byte of [p, end) outside [lo, 0x7e] (lo is 0x20 or 0x21), or
// end. Any byte of [begin, end) may be read: the last piece of fewer than
// sixteen bytes is looked at through the sixteen that end at end.
const char* firstOutside(const char* begin, const char* p, const char* end, char lo) {
#ifdef __SSE2__
  const __m128i above = _mm_set1_epi8(static_cast<char>(lo - 1));
  const __m128i del = _mm_set1_epi8(0x7f);
  // A bit for each of the sixteen bytes from at on that lies outside the
  // range (bytes from 0x80 on compare as negative, so below it).
  auto outside = [&](const char* at) -> unsigned {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i in = _mm_and_si128(_mm_cmpgt_epi8(v, above), _mm_cmplt_epi8(v, del));
    return ~static_cast<unsigned>(_mm_movemask_epi8(in)) & 0xffffu;
  };
  for (; end - p >= 16; p += 16) {
    if (unsigned m = outside(p)) return p + __builtin_ctz(m);
  }
  if (p == end) return end;
  if (end - begin >= 16) {
    const char* at = end - 16;
    unsigned m = outside(at) >> (p - at);  // only the bytes from p on
    return m != 0 ? p + __builtin_ctz(m) : end;
  }
#endif
  for (; p < end; p++) {
    auto c = static_cast<unsigned char>(*p);
    if (c < static_cast<unsigned char>(lo) || c > 0x7e) return p;
  }
  return end;
}

// The first byte of [p, end) that is not a token character, or end.
const char* tokenEnd(const char* p, const char* end) {
  while (p < end && IsTokenChar(*p)) p++;
  return p;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool QuickParseHead(std::string_view in, size_t limit, QuickHead* out, Header* fields) {
  const char* const begin = in.data();
  const char* const end = begin + std::min(in.size(), limit);

  // The request line: a method (a token), a space, a target of visible
  // ASCII, a space, the version and CRLF. No line may hold a CR that no LF
  // follows; the scans stop at any CR.
  const char* p = tokenEnd(begin, end);
  if (p == begin || p == end || *p != ' ') return false;
  out->method = std::string_view(begin, static_cast<size_t>(p - begin));
  const char* target = p + 1;
  p = firstOutside(begin, target, end, 0x21);
  if (p == target || p == end || *p != ' ') return false;
  out->target = std::string_view(target, static_cast<size_t>(p - target));
  p++;
  if (end - p < 10 || std::memcmp(p, "HTTP/1.", 7) != 0 || p[8] != '\r' || p[9] != '\n') {
    return false;
  }
  if (p[7] == '1') {
    out->version = 11;
  } else if (p[7] == '0') {
    out->version = 10;
  } else {
    return false;
  }
  p += 10;

  // The fields, up to the empty line.
  bool close = false, keep_alive = false;
  out->content_length.reset();
  out->host_fields = 0;
  for (;;) {
    if (end - p < 2) return false;
    if (*p == '\r') {
      if (p[1] != '\n') return false;
      break;  // the empty line
    }
    const char* colon = tokenEnd(p, end);
    if (colon == p || colon == end || *colon != ':') return false;
    std::string_view name(p, static_cast<size_t>(colon - p));
    // The value: printable ASCII, spaces and tabs, up to its CRLF.
    const char* eol = firstOutside(begin, colon + 1, end, 0x20);
    while (eol != end && *eol == '\t') eol = firstOutside(begin, eol + 1, end, 0x20);
    if (eol == end || *eol != '\r') return false;
    // A line that the next one continues (folded) is left to Beast.
    if (end - eol <= 2 || eol[1] != '\n' || isSpace(eol[2])) return false;
    std::string_view value(colon + 1, static_cast<size_t>(eol - colon - 1));
    while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
    while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);

    // The fields that Beast's parser reads itself, told apart by length first.
    switch (name.size()) {
      case 4:
        if (NameEquals(name, "Host")) out->host_fields++;
        break;
      case 14:
        if (NameEquals(name, "Content-Length")) {
          // Beast reads a length with leading zeros too; it is left to it.
          int64_t n = 0;
          if (out->content_length || (value.size() > 1 && value[0] == '0') ||
              !ParseContentLength(value, &n)) {
            return false;
          }
          out->content_length = static_cast<uint64_t>(n);
        }
        break;
      case 10:
        if (NameEquals(name, "Connection")) {
          if (NameEquals(value, "close")) {
            close = true;
          } else if (NameEquals(value, "keep-alive")) {
            keep_alive = true;
          } else {
            return false;
          }
        }
        break;
      case 7:   // Upgrade
      case 16:  // Proxy-Connection
      case 17:  // Transfer-Encoding
        if (NameEquals(name, "Upgrade") || NameEquals(name, "Proxy-Connection") ||
            NameEquals(name, "Transfer-Encoding")) {
          return false;
        }
        break;
      default:
        break;
    }
    fields->Add(name, value);
    p = eol + 2;
  }
  out->size = static_cast<size_t>(p + 2 - begin);
  out->keep_alive = out->version >= 11 ? !close : keep_alive;
  return true;
}

}  // namespace http
