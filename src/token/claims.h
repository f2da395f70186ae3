// Claims: the signed content of an access token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace token {

struct Claims {
  int64_t V = 0;        // JSON "v": format version; only 1 is accepted
  std::string Kid;      // JSON "kid": key id of the signing key
  std::string Host;     // JSON "host": host name of the server the token is for
  int64_t Exp = 0;      // JSON "exp": expiry, Unix time in whole seconds
  std::string Account;  // JSON "account": provider account id; empty when unbound

  friend bool operator==(const Claims&, const Claims&) = default;
};

// Decodes a claims JSON object leniently: unknown members are ignored, member
// names match without regard to letter case, a missing or null member leaves
// its field empty. Fails when the text is not a JSON object or a member has
// the wrong JSON type ("v" and "exp" must be integer literals in range).
base::Result<Claims> DecodeClaims(std::string_view json);

// Encodes claims as compact JSON, members in the order v, kid, host, exp,
// account; "account" is left out when empty.
std::string EncodeClaims(const Claims& claims);

}  // namespace token
