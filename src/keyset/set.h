// The key set: which public keys the token verifier trusts, kept in step with
// the key set (JWKS) that the provider's web application publishes.
//
// A server starts by trusting the built-in bootstrap keys, or the keys of its
// cache file if that was written for the same key set URL; from the first
// successful fetch on it trusts the fetched keys instead. The extra keys
// ("--public-key") are trusted in every case. Run fetches the key set at once
// and then about every hour, or about every 5 minutes while fetches fail (or
// at once when FetchNow asks, on a reload), and rewrites the cache file after every successful
// fetch. When no fetch has succeeded for more than 7 days, Status() turns "expired".
//
//   auto set = keyset::New(cfg);            // reads the cache, installs keys
//   if (!set.ok()) return base::Wrap("--keys-url: ", set.error());
//   std::jthread refresh([s = *set, ctx] { s->Run(ctx); });
//   api_cfg.KeyStatus = [s = *set] { return s->Status(); };
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "http/client.h"
#include "token/keys.h"
#include "token/verifier.h"

namespace keyset {

// The key set's state as a text: one of the three values below.
using Status = std::string;
// Fetching is off; or the last fetch attempt succeeded and the last
// successful fetch is at most 7 days old.
inline constexpr std::string_view kCurrent = "current";
// Fetching is on, the last successful fetch is at most 7 days old, and the
// last attempt failed or none has finished since start-up.
inline constexpr std::string_view kUnreachable = "unreachable";
// Fetching is on and the last successful fetch is more than 7 days old.
inline constexpr std::string_view kExpired = "expired";

// How old the last successful fetch may be before the status is "expired".
inline constexpr base::Duration kMaxAge = std::chrono::hours(7 * 24);
// The largest key set document accepted.
inline constexpr size_t kMaxDocument = 65536;

struct Config {
  // The key set URL; empty turns fetching off.
  std::string URL;
  // The built-in keys: trusted until a key set is fetched or loaded.
  token::KeyMap Bootstrap;
  // The "--public-key" keys: always trusted; they win over a key of the same id.
  token::KeyMap Extra;
  // Path of the cache file; empty turns caching off.
  std::string CacheFile;
  // Receives the trusted keys.
  std::shared_ptr<token::Verifier> Verifier;
  // The User-Agent of fetches.
  std::string UserAgent;
  // The set's only source of time (null: the system clock).
  base::Clock Now;
  base::LoggerPtr Logger;
};

class Set {
 public:
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // The current status, from the clock and the last fetch results; takes no
  // lock, so request handlers may call it at any time.
  keyset::Status Status() const;
  // When the keys were last fetched (or fetched as the cache file says, or
  // the start when neither); "expired" comes kMaxAge after it. Takes no lock.
  base::Time LastFetch() const { return base::Time::FromUnixNanos(last_success_.load()); }

  // The refresh loop: fetches at once, then again after each delay that
  // Refresh returns, until ctx ends. Returns at once when fetching is off.
  void Run(const base::ContextPtr& ctx);

  // Asks Run to fetch at once instead of waiting for its next fetch (a
  // reload). A request during a fetch makes Run fetch once more right after
  // it. Returns false, and does nothing, when fetching is off.
  bool FetchNow();

  // One fetch with all its consequences (keys installed, status announced,
  // cache written); returns the delay before the next fetch: about an hour
  // after a success, about 5 minutes after a failure.
  base::Duration Refresh(const base::ContextPtr& ctx);

 private:
  friend struct Internals;

  struct fetchResult {
    std::string document;
    token::KeyMap keys;
  };
  struct cacheEntry {
    token::KeyMap keys;
    base::Time fetched_at;
  };

  explicit Set(Config cfg);

  // I/O (fetch.cc, cache.cc).
  base::Result<fetchResult> fetch(const base::ContextPtr& ctx);
  std::optional<cacheEntry> loadCache();
  void saveCache(std::string_view document, base::Time t);

  // Trust and status (set.cc).
  token::KeyMap trusted() const;
  void installKeys();
  void logExpired();
  std::string needs() const;
  base::Time now() const { return cfg_.Now(); }
  // Waits for d, a FetchNow request or the end of ctx; true when ctx ended.
  bool waitForNext(const base::ContextPtr& ctx, base::Duration d);

  const Config cfg_;
  http::Client client_;
  std::string host_;  // host name of cfg_.URL, without port; for log texts

  // Nanoseconds since the Unix epoch of the last successful fetch (or of the
  // cache's fetched_at, or of construction). Stored before lastOK_.
  std::atomic<int64_t> last_success_{0};
  // Whether the last fetch attempt succeeded.
  std::atomic<bool> last_ok_{false};

  // Serialises Refresh. The fields below are touched only by New (before the
  // refresh task starts) and by Refresh under mu_.
  std::mutex mu_;
  std::optional<token::KeyMap> fetched_;  // last fetched (or cached) keys
  std::string logged_;                    // status last announced in the log
  bool cache_warn_ = false;               // the last cache write failed
  std::mt19937_64 rng_;                   // for jitter

  // FetchNow requests for Run, apart from mu_, which a fetch holds.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_ = false;  // guarded by wake_mu_

  // Tests only (see internal.h).
  std::function<void(const token::KeyMap&)> on_set_keys_;
};

// Builds the set: checks the URL, reads the cache file, installs the first
// trusted keys in the verifier and logs "signing keys". Fails only when the
// URL is refused: `"URL": want an https:// URL (http:// only for localhost)`,
// or the URL parser's error.
base::Result<std::shared_ptr<Set>> New(Config cfg);

}  // namespace keyset
