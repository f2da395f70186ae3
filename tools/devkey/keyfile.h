// Private signing key files of the development tool.
//
// A key file holds one Ed25519 private key as PKCS #8 PEM ("-----BEGIN
// PRIVATE KEY-----"), the form that `openssl genpkey -algorithm ed25519`
// writes and reads. The server never reads these files: it holds public keys
// only.
#pragma once

#include <string>

#include "base/error.h"
#include "token/testing.h"

namespace devkey {

// Writes the private half of `key` to a new file at path with mode 0600.
// Refuses to replace an existing file, so that a key in use is never lost.
base::Error WritePrivateKey(const std::string& path, const token::testkit::SigningKey& key);

// Reads an Ed25519 private key file and returns the key pair under key id kid.
// Errors name the path: "PATH: no PEM private key", "PATH: not an Ed25519
// key", or the system's error for an unreadable file.
base::Result<token::testkit::SigningKey> ReadPrivateKey(const std::string& path,
                                                        const std::string& kid);

}  // namespace devkey
