/*
 * Makes Ed25519 key pairs and signs tokens with them. A SigningKey is built from a random key or a
 * seed, and its constructor derives the public bytes that the key line, JSON Web Key and key map
 * forms share. Minting runs from claims to JSON to a base64url segment, which is then signed and
 * joined to its signature with a dot. An OpenSSL failure aborts, so callers have no errors to
 * handle.
 */
#include "token/testing.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "token/base64.h"

namespace token::testkit {

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "token::testkit: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// Takes ownership of key. The shared pointer lets copies of a SigningKey use one OpenSSL key,
// freed with the last copy.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key, const char* what) {
  if (key == nullptr) fail(what);
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

}  // namespace

SigningKey::SigningKey(std::string kid, std::shared_ptr<EVP_PKEY> key)
    : kid_(std::move(kid)), key_(std::move(key)) {
  // OpenSSL reads len as the buffer size and overwrites it with the bytes written, so it is
  // checked again after the call. The code uses key_ because the parameter key has been moved
  // from.
  size_t len = public_.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), public_.data(), &len) != 1 || len != public_.size()) {
    fail("EVP_PKEY_get_raw_public_key");
  }
}

SigningKey SigningKey::Generate(std::string kid) {
  return SigningKey(std::move(kid),
                    own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), "EVP_PKEY_Q_keygen"));
}

SigningKey SigningKey::FromSeed(std::string kid, const Seed& seed) {
  return SigningKey(std::move(kid), own(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                                     seed.data(), seed.size()),
                                        "EVP_PKEY_new_raw_private_key"));
}

Seed SigningKey::PrivateSeed() const {
  Seed seed;
  size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), seed.data(), &len) != 1 || len != seed.size()) {
    fail("EVP_PKEY_get_raw_private_key");
  }
  return seed;
}

std::string SigningKey::KeyLine() const { return kid_ + ":" + EncodeStd(public_); }

std::string SigningKey::Jwk() const {
  boost::json::object jwk;
  jwk["kty"] = "OKP";
  jwk["crv"] = "Ed25519";
  jwk["kid"] = kid_;
  jwk["x"] = EncodeRawURL(public_);
  return base::json::Serialize(jwk);
}

std::vector<uint8_t> SigningKey::SignBytes(std::string_view msg) const {
  std::vector<uint8_t> sig(64);
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest arguments are null because Ed25519 fixes its own hash; it also needs the one-shot
  // EVP_DigestSign, not the update calls.
  if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const uint8_t*>(msg.data()),
                     msg.size()) != 1 ||
      len != sig.size()) {
    fail("EVP_DigestSign");
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string SigningKey::SignPayload(std::string_view payload_json) const {
  std::string segment = EncodeRawURL(
      std::span(reinterpret_cast<const uint8_t*>(payload_json.data()), payload_json.size()));
  // The signature covers the encoded segment, not the JSON, which is what Verifier::verify checks.
  // The 64 signature bytes become 86 characters. The payload is not validated, so malformed claims
  // can be signed too.
  return segment + "." + EncodeRawURL(SignBytes(segment));
}

// The key id comes from claims.Kid and is not filled in from kid_; if they differ, the verifier
// looks up another key or none.
std::string SigningKey::Mint(const Claims& claims) const {
  return SignPayload(EncodeClaims(claims));
}

KeyMap KeyMapOf(const std::vector<SigningKey>& keys) {
  KeyMap map;
  // On a repeated key id emplace keeps the first key and ignores later ones.
  for (const auto& k : keys) map.emplace(k.Kid(), k.Public());
  return map;
}

std::string KeySetDocument(const std::vector<SigningKey>& keys) {
  std::string doc = "{\"keys\":[";
  for (size_t i = 0; i < keys.size(); i++) {
    // The comma goes before every key but the first, so an empty list gives {"keys":[]}.
    if (i > 0) doc += ",";
    doc += keys[i].Jwk();
  }
  return doc + "]}";
}

}  // namespace token::testkit
