// The request target of a request line: http::ParseRequestTarget.
//
// Input: a selector byte picking the method (GET, HEAD, OPTIONS, CONNECT),
// then the target. An accepted target has a path that is "*", empty (an
// absolute form without a path, or a CONNECT authority) or starts with "/";
// its raw query is the text after the target's first "?"; the path survives
// a round trip through full percent-encoding. A refused target gets 400 with
// no text. The form that writes into a caller's target, given the same
// target for every input as a connection gives it, answers the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "fuzz_util.h"
#include "http/request_target.h"

namespace {

constexpr std::string_view kMethods[] = {"GET", "HEAD", "OPTIONS", "CONNECT"};

std::string escapeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::View(data, size);
  std::string_view method = kMethods[fuzz::TakeByte(&in) % 4];
  const std::string_view host_header = "host.example";

  auto got = http::ParseRequestTarget(method, in, host_header);
  static http::RequestTarget reused;
  std::optional<http::TargetRefusal> refused =
      http::ParseRequestTarget(method, in, host_header, &reused);
  FUZZ_CHECK(refused.has_value() == std::holds_alternative<http::TargetRefusal>(got));
  if (const auto* t = std::get_if<http::RequestTarget>(&got)) {
    FUZZ_CHECK(reused.path == t->path && reused.raw_query == t->raw_query &&
               reused.host == t->host);
  }
  if (const auto* no = std::get_if<http::TargetRefusal>(&got)) {
    FUZZ_CHECK(no->status == 400 && no->text.empty());
    // An origin-form target is refused only for a malformed escape.
    if (in.starts_with('/')) FUZZ_CHECK(in.find('%') != std::string_view::npos);
    return 0;
  }
  const http::RequestTarget& t = std::get<http::RequestTarget>(got);
  FUZZ_CHECK(t.path == "*" || t.path.empty() || t.path[0] == '/');
  FUZZ_CHECK((t.path == "*") == (in == "*"));
  FUZZ_CHECK(t.host == host_header || in.find(t.host) != std::string_view::npos);
  FUZZ_CHECK(!t.host.empty() || host_header.empty() || in.empty());

  if (in.starts_with('/')) {
    FUZZ_CHECK(t.host == host_header);
    size_t q = in.find('?');
    FUZZ_CHECK(t.raw_query == (q == std::string_view::npos ? "" : in.substr(q + 1)));
    std::string_view raw_path = in.substr(0, q);
    if (raw_path.find('%') == std::string_view::npos) FUZZ_CHECK(t.path == raw_path);
    FUZZ_CHECK(t.path.size() <= raw_path.size());
  }

  // Decoding a fully escaped path gives the path back, query untouched.
  if (!t.path.empty() && t.path[0] == '/') {
    std::string again = "/" + escapeAll(std::string_view(t.path).substr(1));
    if (!t.raw_query.empty()) again += "?" + t.raw_query;
    auto re = http::ParseRequestTarget("GET", again, host_header);
    const auto* r = std::get_if<http::RequestTarget>(&re);
    FUZZ_CHECK(r != nullptr && r->path == t.path && r->raw_query == t.raw_query);
  }
  return 0;
}
