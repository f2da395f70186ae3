// JSON Web Signatures for ACME requests (RFC 7515, RFC 8555 section 6.2),
// signed with the ECDSA P-256 account key as ES256.
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace acme {

// Base64url without padding (RFC 4648 section 5).
std::string Base64URL(std::string_view data);

// The public JWK of a P-256 key with the members in the order RFC 7638
// prescribes: {"crv":"P-256","kty":"EC","x":"...","y":"..."}.
base::Result<std::string> JWK(const EVP_PKEY* key);

// The base64url SHA-256 JWK thumbprint of the key (RFC 7638).
base::Result<std::string> Thumbprint(const EVP_PKEY* key);

// token + "." + thumbprint: the key authorization of a challenge (RFC 8555
// section 8.1).
base::Result<std::string> KeyAuthorization(const EVP_PKEY* key, std::string_view token);

// A flattened JWS JSON object {"protected":...,"payload":...,"signature":...}.
// The protected header holds alg ES256, the account URL as "kid" (or, when
// kid is empty, the public key as "jwk", as new-account requires), the nonce
// and the URL. An empty payload makes a POST-as-GET request. The signature
// is the 64-byte r||s form.
base::Result<std::string> SignJWS(const EVP_PKEY* key, std::string_view kid, std::string_view nonce,
                                  std::string_view url, std::string_view payload);

}  // namespace acme
