// ACME problem documents (RFC 7807, RFC 8555 section 6.7): the certificate
// authority's error answers, turned into readable errors.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"

namespace acme {

inline constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

struct Problem {
  std::string type;    // "urn:ietf:params:acme:error:unauthorized"
  std::string detail;  // human-readable
  int status = 0;      // HTTP status, when given
};

// The problem of an error answer: the JSON body read leniently whatever its
// content type; a body that is no problem document gives a problem with only
// the HTTP status.
Problem ParseProblem(const http::ClientResponse& resp);

// A problem in a JSON value (an order's or a challenge's "error" member);
// nothing when the value is not an object or has neither type nor detail.
std::optional<Problem> ProblemFromJSON(const boost::json::value& v);

// "TYPE: DETAIL" ("TYPE" or "DETAIL" alone when the other is empty; the HTTP
// status when both are).
std::string ProblemText(const Problem& p);

}  // namespace acme
