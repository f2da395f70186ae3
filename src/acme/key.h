// ECDSA P-256 private keys: the account key and every certificate key.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace acme {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

// A fresh ECDSA key on the P-256 curve.
base::Result<KeyPtr> GenerateP256Key();

// The key as an unencrypted PKCS#8 PEM block ("PRIVATE KEY").
base::Result<std::string> MarshalPrivateKeyPEM(const EVP_PKEY* key);

// The first private key PEM block of pem. Anything but an ECDSA P-256 key is
// an error.
base::Result<KeyPtr> ParsePrivateKeyPEM(std::string_view pem);

// Whether key is an ECDSA key on P-256.
bool IsP256(const EVP_PKEY* key);

}  // namespace acme
