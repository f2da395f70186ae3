// Small pieces of the HTTP/1.1 wire format used by the server. Internal.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/status_text.h"  // StatusText, used with the helpers below

namespace http {

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"),
// formatted at most once per second and thread: the text stays valid until
// the thread's next call.
std::string_view HTTPDate();
// Whether a response with this status may have a body.
bool BodyAllowedForStatus(int code);
// A decimal Content-Length value: digits only, within int64.
bool ParseContentLength(std::string_view s, int64_t* out);
namespace wire_internal {
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; c++) t[static_cast<size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; c++) t[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; c++) t[static_cast<size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
}  // namespace wire_internal

// Whether c may appear in a token: a method, a field name. Inline, as the
// request parse asks it of every character of those.
inline bool IsTokenChar(char c) {
  return wire_internal::kTokenChars[static_cast<unsigned char>(c)];
}
// Whether a comma-separated header value holds token (ASCII case-insensitive).
bool HasToken(std::string_view list, std::string_view token);
// Whether the request line (without its line end) is well formed:
// method SP target SP "HTTP/" DIGIT "." DIGIT, the method a token and the
// target free of spaces and controls. A line the parser refuses only for
// its version is then a version the server does not speak (505), anything
// else a malformed request (400).
bool WellFormedRequestLine(std::string_view line);
// Percent-decodes a URL path; false on a malformed escape.
bool UnescapePath(std::string_view raw, std::string* out);

}  // namespace http
