#include "token/verifier.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <mutex>

#include "base/unicode.h"
#include "token/base64.h"

namespace token {

const base::Error kMalformedToken = base::Error::New("malformed token");
const base::Error kUnknownKeyId = base::Error::New("unknown key id");
const base::Error kInvalidSignature = base::Error::New("invalid signature");
const base::Error kUnsupportedVersion = base::Error::New("unsupported token version");
const base::Error kOtherHost = base::Error::New("token bound to another host");
const base::Error kTokenExpired = base::Error::New("token expired");
const base::Error kExpiryTooFar = base::Error::New("token expiry too far in the future");

namespace {

struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

// Pure Ed25519 (RFC 8032) over msg.
bool verifyEd25519(EVP_PKEY* key, const uint8_t* sig, std::string_view msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig, kSignatureSize, reinterpret_cast<const uint8_t*>(msg.data()),
                             msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // A refused signature must not leave entries on this thread's OpenSSL error
  // queue, where the TLS code of the same thread would find them.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace

class Verifier::keyring {
 public:
  explicit keyring(KeyMap keys) : keys_(std::move(keys)) {
    for (const auto& [kid, key] : keys_) {
      // Loading never fails for 32 bytes; a null key refuses every signature.
      pkeys_.emplace(kid, pkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(),
                                                              key.size())));
      ERR_clear_error();
    }
  }

  const KeyMap& keys() const { return keys_; }

  // The loaded key for kid; found is false when kid is not trusted.
  EVP_PKEY* find(const std::string& kid, bool* found) const {
    auto it = pkeys_.find(kid);
    *found = it != pkeys_.end();
    return *found ? it->second.get() : nullptr;
  }

  // Whether other holds exactly the same key ids with the same key bytes.
  bool same(const KeyMap& other) const {
    if (other.size() != keys_.size()) return false;
    for (const auto& [kid, key] : keys_) {
      auto it = other.find(kid);
      if (it == other.end() || it->second != key) return false;
    }
    return true;
  }

 private:
  KeyMap keys_;
  std::unordered_map<std::string, pkeyPtr> pkeys_;
};

Verifier::Verifier(std::string host, base::Clock now)
    : host_(std::move(host)), now_(std::move(now)), keys_(std::make_shared<keyring>(KeyMap{})) {}

Verifier::~Verifier() = default;

base::Error Verifier::checkExp(int64_t exp, int64_t now) {
  // Each sum is formed only where it cannot overflow; where it would, the
  // comparison is decided already (the sum lies beyond every int64).
  if (exp <= INT64_MAX - kExpiryGraceSec && now > exp + kExpiryGraceSec) return kTokenExpired;
  if (now <= INT64_MAX - kMaxExpiryAheadSec && exp > now + kMaxExpiryAheadSec) {
    return kExpiryTooFar;
  }
  return {};
}

std::shared_ptr<Verifier> NewVerifier(std::string host, base::Clock now) {
  return std::shared_ptr<Verifier>(new Verifier(std::move(host), std::move(now)));
}

void Verifier::SetKeys(KeyMap keys) {
  // Load the keys before taking the lock; what is replaced is freed after it.
  std::shared_ptr<const keyring> fresh = std::make_shared<keyring>(std::move(keys));
  std::shared_ptr<const keyring> old;
  decltype(verified_) dropped;
  std::unique_lock lock(mu_);
  if (keys_->same(fresh->keys())) return;
  old = std::exchange(keys_, std::move(fresh));
  gen_++;
  dropped.swap(verified_);
}

base::Result<Claims> Verifier::Verify(std::string_view token) {
  Claims claims;
  if (base::Error err = VerifyInto(token, &claims)) return err;
  return claims;
}

base::Error Verifier::VerifyInto(std::string_view token, Claims* out) {
  const int64_t now = now_().Unix();
  std::shared_ptr<const keyring> keys;
  uint64_t gen;
  {
    std::shared_lock lock(mu_);
    auto it = verified_.find(token);
    if (it != verified_.end()) {
      // Cached under the current keys: only the expiry can have changed.
      if (base::Error err = checkExp(it->second.Exp, now)) return err;
      *out = it->second;
      return base::Error();
    }
    keys = keys_;
    gen = gen_;
  }
  base::Result<Claims> claims = verify(token, *keys, now);
  if (!claims.ok()) return claims.error();
  if (before_remember_) before_remember_();
  remember(token, now, gen, *claims);
  *out = std::move(*claims);
  return base::Error();
}

base::Result<Claims> Verifier::verify(std::string_view token, const keyring& keys,
                                      int64_t now) const {
  // The length is checked before anything is decoded.
  if (token.size() > kMaxTokenLen) return kMalformedToken;
  size_t dot = token.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == token.size()) {
    return kMalformedToken;
  }
  std::string_view payload_seg = token.substr(0, dot);
  std::string_view sig_seg = token.substr(dot + 1);

  std::array<uint8_t, kMaxTokenLen / 4 * 3> payload;
  std::optional<size_t> payload_len = RawDecodedLen(payload_seg.size());
  if (!payload_len || !DecodeRawURLStrict(payload_seg, payload.data())) return kMalformedToken;

  std::array<uint8_t, kSignatureSize> sig;
  if (RawDecodedLen(sig_seg.size()) != kSignatureSize || !DecodeRawURLStrict(sig_seg, sig.data())) {
    return kMalformedToken;
  }

  base::Result<Claims> claims =
      DecodeClaims(std::string_view(reinterpret_cast<const char*>(payload.data()), *payload_len));
  if (!claims.ok()) return kMalformedToken;

  bool found;
  EVP_PKEY* key = keys.find(claims->Kid, &found);
  if (!found) return kUnknownKeyId;
  if (key == nullptr || !verifyEd25519(key, sig.data(), payload_seg)) return kInvalidSignature;

  if (claims->V != 1) return kUnsupportedVersion;
  if (!base::EqualFold(claims->Host, host_)) return kOtherHost;
  if (base::Error err = checkExp(claims->Exp, now)) return err;
  return claims;
}

void Verifier::remember(std::string_view token, int64_t now, uint64_t gen, const Claims& claims) {
  std::string key(token);
  Claims value = claims;
  decltype(verified_) dropped;  // freed after the lock is released
  std::unique_lock lock(mu_);
  if (gen != gen_) return;  // verified with keys that have been replaced since
  if (verified_.size() >= kMaxCachedTokens) {
    std::erase_if(verified_, [now](const auto& e) { return !checkExp(e.second.Exp, now).ok(); });
    // Full of live tokens: start afresh rather than trim.
    if (verified_.size() >= kMaxCachedTokens) dropped.swap(verified_);
  }
  verified_.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace token
