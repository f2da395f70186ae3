#include "http/request_head.h"

#include <algorithm>
#include <cstring>

#include "http/wire.h"

namespace http {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether every byte of [p, p + n) lies in [lo, 0x7e], eight at a time: a
// byte below lo, or above 0x7e, sets its high bit in one of the two terms.
bool allIn(const char* p, size_t n, unsigned char lo) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    uint64_t below = (x - kOnes * lo) & ~x;
    uint64_t above = (x + kOnes * (0x7f - 0x7e)) | x;
    if (((below | above) & kHighs) != 0) return false;
  }
  for (; i < n; i++) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c < lo || c > 0x7e) return false;
  }
  return true;
}

// A field value's bytes: printable ASCII, spaces and tabs.
bool valueText(const char* p, size_t n) {
  if (allIn(p, n, 0x20)) return true;
  for (size_t i = 0; i < n; i++) {
    auto c = static_cast<unsigned char>(p[i]);
    if ((c < 0x20 && c != '\t') || c > 0x7e) return false;
  }
  return true;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool QuickParseHead(std::string_view in, size_t limit, QuickHead* out, Header* fields) {
  const char* const begin = in.data();
  const char* const end = begin + std::min(in.size(), limit);
  const char* p = begin;
  // The end of the line at p (its CR, which an LF follows), or null.
  auto lineEnd = [&](const char* from) -> const char* {
    const void* cr = std::memchr(from, '\r', static_cast<size_t>(end - from));
    if (cr == nullptr) return nullptr;
    const char* c = static_cast<const char*>(cr);
    return c + 1 < end && c[1] == '\n' ? c : nullptr;
  };

  // The request line.
  const char* eol = lineEnd(p);
  if (eol == nullptr) return false;
  std::string_view line(p, static_cast<size_t>(eol - p));
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || !token(line.substr(0, sp1))) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  if (!allIn(line.data() + sp1 + 1, sp2 - sp1 - 1, 0x21)) return false;
  std::string_view version = line.substr(sp2 + 1);
  if (version == "HTTP/1.1") {
    out->version = 11;
  } else if (version == "HTTP/1.0") {
    out->version = 10;
  } else {
    return false;
  }
  out->method = line.substr(0, sp1);
  out->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  p = eol + 2;

  // The fields, up to the empty line.
  bool close = false, keep_alive = false;
  out->content_length.reset();
  out->host_fields = 0;
  for (;;) {
    eol = lineEnd(p);
    if (eol == nullptr) return false;
    if (eol == p) break;  // the empty line
    // A line that the next one continues (folded) is left to Beast.
    if (eol + 2 >= end || isSpace(eol[2])) return false;
    std::string_view f(p, static_cast<size_t>(eol - p));
    size_t colon = f.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = f.substr(0, colon);
    if (!token(name)) return false;
    std::string_view value = f.substr(colon + 1);
    if (!valueText(value.data(), value.size())) return false;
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
  out->size = static_cast<size_t>(eol + 2 - begin);
  out->keep_alive = out->version >= 11 ? !close : keep_alive;
  return true;
}

}  // namespace http
