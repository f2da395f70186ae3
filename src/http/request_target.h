// The request target of an HTTP/1.1 request line, taken apart. Internal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace http {

// A target the server accepts: the percent-decoded path, the raw query
// (the text after the first "?", still encoded) and the host the request
// names.
struct RequestTarget {
  // "/..." for the origin and absolute forms, "*" for the asterisk form,
  // "" for an absolute form without a path and for a CONNECT authority.
  std::string path;
  std::string raw_query;
  // The authority of an absolute-form target or a CONNECT target when it
  // has one, otherwise the Host header value passed in.
  std::string host;
};

// The answer to a target the server refuses: a status and the text after
// the reason phrase ("" for none).
struct TargetRefusal {
  int status = 0;
  std::string text;
};

// Parses the target of a request line. Accepts the origin form
// ("/path?query"), the asterisk form ("*"), the absolute form
// ("scheme://authority/path?query") and, for CONNECT only, an authority.
// Anything else, and a path with a malformed percent escape, is refused
// with 400. Pure: the same inputs give the same answer.
std::variant<RequestTarget, TargetRefusal> ParseRequestTarget(std::string_view method,
                                                              std::string_view target,
                                                              std::string_view host_header);

// The same, written into *out, whose strings keep the storage they have: a
// caller that parses a target for every request takes no new memory for it.
// Returns the refusal, or nothing when *out holds the accepted target (after
// a refusal *out holds no meaningful value). No view passed in may point into
// *out.
std::optional<TargetRefusal> ParseRequestTarget(std::string_view method, std::string_view target,
                                                std::string_view host_header, RequestTarget* out);

}  // namespace http
