// Internals of the key set, shared by its files and its tests.
#pragma once

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "http/client.h"
#include "http/url.h"
#include "keyset/set.h"
#include "token/keys.h"

namespace keyset {

// Time limit of one fetch: connection, redirects, header and body together.
inline constexpr base::Duration kFetchTimeout = std::chrono::seconds(10);
// Nominal delays between fetches, before jitter.
inline constexpr base::Duration kRefreshEvery = std::chrono::hours(1);
inline constexpr base::Duration kRetryEvery = std::chrono::minutes(5);

// Accepts an https URL with a host, or an http URL whose host is local;
// otherwise `"URL": want an https:// URL (http:// only for localhost)`, or
// the URL parser's error.
base::Result<http::URL> checkURL(std::string_view url);

// Whether a host name (without port and brackets) counts as local for plain
// HTTP: a loopback address, "localhost", or a name under ".localhost".
bool isLocal(std::string_view host);

// The redirect policy of fetches: at most 5 requests per fetch, and never
// from https to anything else.
base::Error noDowngrade(const http::ClientRequest& next,
                        const std::vector<http::ClientRequest>& via);

// Writes the cache file {"url":...,"fetched_at":...,"jwks":...} through
// path + ".tmp" (0600, synced to disk) renamed over path; creates the
// directory (0700) with any missing parents.
base::Error writeCache(const std::string& path, std::string_view url, base::Time fetched_at,
                       std::string_view document);

// The key ids of a map in ascending byte order.
std::vector<std::string> kids(const token::KeyMap& keys);

// d - d/10 + r with r uniform in [0, d/5): a delay in [0.9 d, 1.1 d).
base::Duration jitter(base::Duration d, std::mt19937_64& rng);

// Knobs for tests; New uses the defaults.
struct Internals {
  base::Duration fetch_timeout = kFetchTimeout;
  std::shared_ptr<http::Transport> transport;  // null: the default transport
  // Called with every key map the set installs in the verifier.
  std::function<void(const token::KeyMap&)> on_set_keys;

  base::Result<std::shared_ptr<Set>> NewSet(Config cfg) const;
};

}  // namespace keyset
