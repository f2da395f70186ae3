/*
 * Splits a request target into path, query and host by testing its forms in turn: asterisk,
 * leading slash, scheme, and last a bare authority for CONNECT. The variant overload wraps the one
 * that fills a caller's object, where the query is cut off before the path is decoded.
 */
#include "http/request_target.h"

#include "http/wire.h"

namespace http {

std::variant<RequestTarget, TargetRefusal> ParseRequestTarget(std::string_view method,
                                                              std::string_view target,
                                                              std::string_view host_header) {
  RequestTarget out;
  if (std::optional<TargetRefusal> no = ParseRequestTarget(method, target, host_header, &out)) {
    return *std::move(no);
  }
  return out;
}

std::optional<TargetRefusal> ParseRequestTarget(std::string_view method, std::string_view target,
                                                std::string_view host_header,
                                                RequestTarget* out_p) {
  RequestTarget& out = *out_p;
  std::string_view t = target;
  std::string_view raw_path;
  // Set first as the fallback: an absolute target with an empty authority keeps this value.
  out.host.assign(host_header);
  if (t == "*") {
    raw_path = t;
  } else if (!t.empty() && t[0] == '/') {
    raw_path = t;
  } else if (size_t sep = t.find("://");
             sep != std::string_view::npos && sep > 0 &&
             t.substr(0, sep).find_first_of("/?") == std::string_view::npos) {
    std::string_view rest = t.substr(sep + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (!authority.empty()) out.host.assign(authority);
    // With h?q after the scheme separator, end is 1 and raw_path becomes ?q, which yields an empty
    // path and the query q.
    raw_path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (method == "CONNECT") {
    out.host.assign(t);
  } else {
    return TargetRefusal{400, ""};
  }
  if (size_t q = raw_path.find('?'); q != std::string_view::npos) {
    out.raw_query.assign(raw_path.substr(q + 1));
    raw_path = raw_path.substr(0, q);
  } else {
    // A reused object may still hold the query of the previous target.
    out.raw_query.clear();
  }
  if (!UnescapePath(raw_path, &out.path)) return TargetRefusal{400, ""};
  return std::nullopt;
}

}  // namespace http
