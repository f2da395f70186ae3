// The token verifier: decides whether an access token is genuine, meant for
// this server and currently valid, and returns its claims.
//
// A token is "PAYLOAD.SIGNATURE": the claims JSON and the 64-byte Ed25519
// signature, each in unpadded URL-safe base64, at most 1024 bytes in all. The
// signature (pure Ed25519) is made over the payload segment's text with the
// key that the claims' "kid" names.
//
// Verify checks, in this order: length, shape, both decodings, the claims
// JSON, the key id, the signature, the version, the host, the expiry window.
// Accepted tokens are cached (at most kMaxCachedTokens), so a token seen again
// costs one lookup and an expiry test. The cache is emptied whenever SetKeys
// installs a different key map.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/time.h"
#include "token/claims.h"
#include "token/keys.h"

namespace token {

// The rejections; Verify returns exactly one of these.
extern const base::Error kMalformedToken;      // "malformed token"
extern const base::Error kUnknownKeyId;        // "unknown key id"
extern const base::Error kInvalidSignature;    // "invalid signature"
extern const base::Error kUnsupportedVersion;  // "unsupported token version"
extern const base::Error kOtherHost;           // "token bound to another host"
extern const base::Error kTokenExpired;        // "token expired"
extern const base::Error kExpiryTooFar;        // "token expiry too far in the future"

inline constexpr size_t kMaxTokenLen = 1024;
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kMaxCachedTokens = 10000;
// A token stays usable this many seconds after its expiry...
inline constexpr int64_t kExpiryGraceSec = 60;
// ...and its expiry may lie at most this many seconds ahead.
inline constexpr int64_t kMaxExpiryAheadSec = 3660;

class Verifier {
 public:
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;
  ~Verifier();

  // Installs the trusted keys; the verifier takes the map over. A map with the
  // same key ids and key bytes as the current one changes nothing (the cache
  // stays); any other map replaces the keys and empties the cache.
  void SetKeys(KeyMap keys);

  // Checks one token; safe to call from many threads at once. Every expiry
  // decision uses one clock reading taken at the start of the call.
  base::Result<Claims> Verify(std::string_view token);
  // Verify for a caller that keeps one Claims from call to call (one per
  // thread, say): an accepted token's claims are assigned into *claims, whose
  // strings keep their storage, so that a token seen again costs no
  // allocation however long its host or account. On an error *claims is left
  // in a valid but unspecified state.
  base::Error VerifyInto(std::string_view token, Claims* claims);

 private:
  friend std::shared_ptr<Verifier> NewVerifier(std::string host, base::Clock now);
  friend class VerifierPeer;  // tests: hooks into the verification steps

  // A key map with its keys loaded for OpenSSL; immutable once built.
  class keyring;

  // Only verified tokens are cached, and a verified token ends in signature
  // characters that no client can choose: its last 32 characters spread the
  // cache as well as its whole text, hashed at a fraction of the cost.
  struct tokenHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>{}(s.substr(s.size() - std::min<size_t>(s.size(), 32)));
    }
  };

  Verifier(std::string host, base::Clock now);

  // The expiry window test, exact for every 64-bit exp and now (Unix seconds):
  // kTokenExpired when now > exp + kExpiryGraceSec, kExpiryTooFar when
  // exp > now + kMaxExpiryAheadSec, else no error.
  static base::Error checkExp(int64_t exp, int64_t now);

  // The full check of a token that is not cached, against `keys` at `now`
  // (Unix seconds). Reads only its arguments and host_.
  base::Result<Claims> verify(std::string_view token, const keyring& keys, int64_t now) const;
  // Caches an accepted token, unless the keys it was verified with (gen) have
  // been replaced meanwhile.
  void remember(std::string_view token, int64_t now, uint64_t gen, const Claims& claims);

  const std::string host_;
  const base::Clock now_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const keyring> keys_;  // guarded by mu_; replaced as a whole
  uint64_t gen_ = 0;                     // guarded by mu_; raised with every new keys_
  std::unordered_map<std::string, Claims, tokenHash, std::equal_to<>> verified_;  // guarded

  // Tests only: runs between verify and remember on a cache miss. Set before
  // the verifier is shared.
  std::function<void()> before_remember_;
};

// A verifier for this server's host name (normalised: trimmed, lower case, no
// trailing dot) that reads time from `now`. It trusts no key until SetKeys.
std::shared_ptr<Verifier> NewVerifier(std::string host, base::Clock now);

}  // namespace token
