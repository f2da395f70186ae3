// Minting access tokens for tests and development tools.
//
//   auto key = token::testkit::SigningKey::Generate("test-1");
//   verifier->SetKeys(token::testkit::KeyMapOf({key}));
//   std::string t = key.Mint({.V = 1, .Kid = "test-1", .Host = "speed.example.com",
//                             .Exp = now + 600, .Account = ""});
//
// A SigningKey holds an Ed25519 private key. Failures of OpenSSL abort the
// process: this code is never part of the server.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "token/claims.h"
#include "token/keys.h"

namespace token::testkit {

inline constexpr size_t kSeedSize = 32;
using Seed = std::array<uint8_t, kSeedSize>;

class SigningKey {
 public:
  // A new random key pair under the key id kid.
  static SigningKey Generate(std::string kid);
  // The key pair whose private key is the RFC 8032 seed.
  static SigningKey FromSeed(std::string kid, const Seed& seed);

  const std::string& Kid() const { return kid_; }
  const PublicKey& Public() const { return public_; }
  Seed PrivateSeed() const;

  // "kid:base64", the key line form of the public key.
  std::string KeyLine() const;
  // The public key as a JSON Web Key: {"kty":"OKP","crv":"Ed25519","kid":...,"x":...}.
  std::string Jwk() const;

  // The Ed25519 signature of msg.
  std::vector<uint8_t> SignBytes(std::string_view msg) const;
  // A token whose payload segment is the base64url of payload_json, signed.
  std::string SignPayload(std::string_view payload_json) const;
  // A token carrying claims (encoded by EncodeClaims), signed.
  std::string Mint(const Claims& claims) const;

 private:
  SigningKey(std::string kid, std::shared_ptr<EVP_PKEY> key);
  std::string kid_;
  std::shared_ptr<EVP_PKEY> key_;
  PublicKey public_{};
};

// The key map of the keys' public halves.
KeyMap KeyMapOf(const std::vector<SigningKey>& keys);

// A JSON Web Key Set document {"keys":[...]} of the keys' public halves.
std::string KeySetDocument(const std::vector<SigningKey>& keys);

}  // namespace token::testkit
