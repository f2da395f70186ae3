// The published key set: a JSON Web Key Set document (RFC 7517) holding
// Ed25519 keys as octet key pairs (RFC 8037).
//
// Only the member "keys" is read, an array of keys. A key is used when its
// "kty" is exactly "OKP", its "crv" exactly "Ed25519", its "kid" non-empty and
// its "x" the unpadded URL-safe base64 of 32 bytes (decoded strictly), and no
// earlier key had the same "kid". Every other element is skipped. Member names
// match without regard to letter case; values are compared exactly.
//
// Errors:
//   "key set: %w"                       not a JSON object whose "keys" is an array
//   "no usable Ed25519 key in the set"  no element was usable
#pragma once

#include <string_view>

#include "base/error.h"
#include "token/keys.h"

namespace keyset {

// The error when a document holds no usable key.
extern const base::Error kNoUsableKey;

// Parses a key set document into a new key map.
base::Result<token::KeyMap> Parse(std::string_view document);

}  // namespace keyset
