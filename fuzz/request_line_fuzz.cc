// The request line check that tells a version the server does not speak
// (505) from a malformed request (400): http::WellFormedRequestLine.
//
// Input: the line as sent. An accepted line splits at exactly two spaces into
// a method of token characters, a target without spaces or controls and a
// version "HTTP/" DIGIT "." DIGIT. Besides, a line assembled from the input's
// allowed bytes is accepted, and doubling a space, adding a line end or
// changing the case of "HTTP" makes it refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "http/wire.h"

namespace {

bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool targetChar(unsigned char c) { return c > 0x20 && c != 0x7f; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::View(data, size);

  if (http::WellFormedRequestLine(in)) {
    auto parts = fuzz::Split(in, ' ');
    FUZZ_CHECK(parts.size() == 3);
    FUZZ_CHECK(!parts[0].empty() && !parts[1].empty() && !parts[2].empty());
    for (unsigned char c : parts[0]) FUZZ_CHECK(tokenChar(c));
    for (unsigned char c : parts[1]) FUZZ_CHECK(targetChar(c));
    std::string_view v = parts[2];
    FUZZ_CHECK(v.size() == 8 && v.starts_with("HTTP/") && isDigit(v[5]) && v[6] == '.' &&
               isDigit(v[7]));
  }

  // A line made of the input's bytes that each part allows.
  std::string method, target;
  for (unsigned char c : in) {
    if (tokenChar(c)) method.push_back(static_cast<char>(c));
    if (targetChar(c)) target.push_back(static_cast<char>(c));
  }
  if (method.empty()) method = "GET";
  if (target.empty()) target = "/";
  const char major = static_cast<char>('0' + size % 10);
  const char minor = static_cast<char>('0' + method.size() % 10);
  const std::string version = std::string("HTTP/") + major + "." + minor;
  const std::string line = method + " " + target + " " + version;
  FUZZ_CHECK(http::WellFormedRequestLine(line));

  FUZZ_CHECK(!http::WellFormedRequestLine(method + "  " + target + " " + version));
  FUZZ_CHECK(!http::WellFormedRequestLine(method + " " + target + "  " + version));
  FUZZ_CHECK(!http::WellFormedRequestLine(line + "\r"));
  FUZZ_CHECK(!http::WellFormedRequestLine(line + "\r\n"));
  FUZZ_CHECK(!http::WellFormedRequestLine(method + " " + target + " http/1.1"));
  FUZZ_CHECK(!http::WellFormedRequestLine(" " + line));
  return 0;
}
