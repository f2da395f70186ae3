// Parsers of the parts of a measurement request: the path, the "bytes" query
// parameter, the "X-Forwarded-For" field lines and, for the log, the claims
// of a token. Used by Server.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ip.h"
#include "http/header.h"
#include "token/claims.h"

namespace api {

struct PathParts {
  std::string_view token;
  std::string_view action;  // "__down" or "__up"
};

// Splits "/v1/TOKEN/ACTION": the token must be non-empty and the action
// exactly "__down" or "__up"; nothing may follow it. Case-sensitive.
std::optional<PathParts> splitPath(std::string_view path);

// The value of the first "&"-separated piece of the raw (undecoded) query
// that begins with "bytes=": an optional sign and decimal digits within the
// signed 64-bit range, not negative. Nothing for a missing, malformed or
// negative value.
std::optional<int64_t> bytesParam(std::string_view raw_query);

// The client address that the nearest proxy appended: the last entry of the
// header's last "X-Forwarded-For" line that has a non-empty last entry. Nothing when
// there is no such entry or it is not an IP address (earlier entries and
// lines are then not tried). An IPv4-mapped address comes back as IPv4.
std::optional<base::Addr> forwardedFor(const http::Header& header);

// The claims of a token, decoded without checking the signature, for the log
// records of a token that the verifier rejected: nothing when the token is
// too long or its claims segment is not base64url of a claims object.
std::optional<token::Claims> unverifiedClaims(std::string_view token);

}  // namespace api
