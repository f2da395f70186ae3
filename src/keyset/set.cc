// The key set: trust, status and the refresh loop.
#include "keyset/set.h"

#include <algorithm>
#include <vector>

#include "base/duration.h"
#include "keyset/internal.h"

namespace keyset {
namespace {

base::LoggerPtr discardLogger() {
  // The level lies above kError, and the sink ignores its text as well, so nothing is written.
  return std::make_shared<base::Logger>(base::kError + 1000, [](std::string_view) {});
}

// Runs before cfg_ becomes const, so the rest of the class can call Now and Logger without testing
// for null. Verifier gets no default and is tested where it is used.
Config withDefaults(Config cfg) {
  if (!cfg.Now) cfg.Now = base::SystemClock();
  if (!cfg.Logger) cfg.Logger = discardLogger();
  return cfg;
}

}  // namespace

std::vector<std::string> kids(const token::KeyMap& keys) {
  std::vector<std::string> ids;
  ids.reserve(keys.size());
  for (const auto& [kid, key] : keys) ids.push_back(kid);
  std::sort(ids.begin(), ids.end());
  return ids;
}

base::Duration jitter(base::Duration d, std::mt19937_64& rng) {
  const int64_t n = d.count();
  int64_t r = 0;
  // Both ends of the distribution are inclusive, hence the -1, and a duration under 5 ticks skips
  // it because the range would be empty. One hour gives 54 minutes plus up to just under 12.
  if (n / 5 > 0) r = std::uniform_int_distribution<int64_t>(0, n / 5 - 1)(rng);
  return base::Duration(n - n / 10 + r);
}

Set::Set(Config cfg) : cfg_(withDefaults(std::move(cfg))), rng_(std::random_device{}()) {}

base::Result<std::shared_ptr<Set>> New(Config cfg) { return Internals{}.NewSet(std::move(cfg)); }

base::Result<std::shared_ptr<Set>> Internals::NewSet(Config cfg) const {
  std::string host;
  if (!cfg.URL.empty()) {
    base::Result<http::URL> u = checkURL(cfg.URL);
    if (!u.ok()) return u.error();
    host = u->Hostname();
  }
  // The constructor is private and open to Internals as a friend; make_shared could not call it.
  // cfg is moved from here on, so later code reads s->cfg_.
  std::shared_ptr<Set> s(new Set(std::move(cfg)));
  s->host_ = std::move(host);
  s->client_.transport = transport;
  s->client_.timeout = fetch_timeout;
  s->client_.check_redirect = noDowngrade;
  s->on_set_keys_ = on_set_keys;
  // Counting from the start gives a set without a cache the full 7 days before it expires.
  s->last_success_.store(s->now().UnixNanos());

  const Config& c = s->cfg_;
  std::vector<base::Attr> attrs;
  if (!c.URL.empty()) {
    attrs.push_back({"keys_url", c.URL});
    if (std::optional<Set::cacheEntry> cached = s->loadCache()) {
      s->fetched_ = std::move(cached->keys);
      // The age goes on from the cached fetch, so an old cache can make the set start out expired.
      // last_ok_ stays false until a real fetch succeeds.
      s->last_success_.store(cached->fetched_at.UnixNanos());
      attrs.push_back({"source", "cache"});
      attrs.push_back({"fetched_at", base::UtcTime{cached->fetched_at}});
    } else {
      attrs.push_back({"source", "built-in"});
    }
    attrs.push_back({"cache_file", c.CacheFile});
  } else {
    attrs.push_back({"keys_url", "off"});
    attrs.push_back({"source", "--public-key"});
  }
  token::KeyMap keys = s->trusted();
  attrs.push_back({"key_ids", kids(keys)});
  if (s->on_set_keys_) s->on_set_keys_(keys);
  if (c.Verifier) c.Verifier->SetKeys(std::move(keys));
  c.Logger->Log(base::kInfo, "signing keys", attrs);
  // Announcing it here also sets logged_, so a failing first Refresh does not repeat the error.
  if (s->Status() == kExpired) s->logExpired();
  return s;
}

token::KeyMap Set::trusted() const {
  token::KeyMap keys;
  // Fetched keys replace the built-in ones as a whole. With Bootstrap {a}, fetched {b} and Extra
  // {c} the result is {b, c}; with fetching off it is {c}.
  if (!cfg_.URL.empty()) keys = fetched_ ? *fetched_ : cfg_.Bootstrap;
  for (const auto& [kid, key] : cfg_.Extra) keys[kid] = key;
  return keys;
}

void Set::installKeys() {
  token::KeyMap keys = trusted();
  // The hook goes first because the map is moved into the verifier afterwards.
  if (on_set_keys_) on_set_keys_(keys);
  if (cfg_.Verifier) cfg_.Verifier->SetKeys(std::move(keys));
}

std::string Set::needs() const { return "outbound HTTPS (port 443) to " + host_; }

keyset::Status Set::Status() const {
  if (cfg_.URL.empty()) return std::string(kCurrent);
  const int64_t age = now().UnixNanos() - last_success_.load();
  // Age is tested before the last result, so "expired" wins over "unreachable". At exactly 7 days
  // the set has not yet expired.
  if (age > kMaxAge.count()) return std::string(kExpired);
  if (!last_ok_.load()) return std::string(kUnreachable);
  return std::string(kCurrent);
}

// Writes logged_, so it must run under mu_ or before the set is shared.
void Set::logExpired() {
  cfg_.Logger->Error(
      "signing keys expired",
      {{"keys_url", cfg_.URL},
       {"last_fetch", base::UtcTime{base::Time::FromUnixNanos(last_success_.load())}},
       {"needs", needs()},
       {"effect", "measurement requests get HTTP 503 until a fetch succeeds"}});
  logged_ = std::string(kExpired);
}

void Set::Run(const base::ContextPtr& ctx) {
  if (cfg_.URL.empty()) return;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(wake_mu_);
      // Cleared before the fetch, not after it: a request that arrives meanwhile sets the flag
      // again and ends the next wait at once.
      wake_ = false;  // this fetch answers every request so far
    }
    base::Duration wait = Refresh(ctx);
    if (waitForNext(ctx, wait)) return;
  }
}

bool Set::FetchNow() {
  if (cfg_.URL.empty()) return false;
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    // A flag, not a counter: several requests before the next fetch lead to just one.
    wake_ = true;
  }
  wake_cv_.notify_all();
  return true;
}

bool Set::waitForNext(const base::ContextPtr& ctx, base::Duration d) {
  // Registered before taking wake_mu_: the callback runs at once, on this
  // thread, when ctx has already ended.
  uint64_t id = ctx->OnStop([this] {
    // Taking the mutex keeps the notification from falling between the waiter's check of the
    // predicate and its sleep, where it would be lost and the wait would last its full time.
    std::lock_guard<std::mutex> lock(wake_mu_);
    wake_cv_.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(wake_mu_);
    wake_cv_.wait_for(lock, d, [&] { return wake_ || ctx->Stopped(); });
  }
  // The callback captures this and must not outlive the wait. It is removed after wake_mu_ is
  // released, as the callback takes that mutex itself.
  ctx->Remove(id);
  return ctx->Stopped();
}

base::Duration Set::Refresh(const base::ContextPtr& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  base::Result<fetchResult> got = fetch(ctx);
  if (!got.ok()) {
    // Stored before Status() is called below, which reads it.
    last_ok_.store(false);
    cfg_.Logger->Debug("signing keys not fetched", {{"keys_url", cfg_.URL}, {"err", got.error()}});
    keyset::Status status = Status();
    // A lasting outage warns once; later failures log only at DEBUG until the status turns to
    // "expired", which is announced once more.
    if (status != logged_) {
      if (status == kExpired) {
        logExpired();
      } else {
        const base::Time refuses_after =
            base::Time::FromUnixNanos(last_success_.load()).Add(kMaxAge);
        cfg_.Logger->Warn("signing keys not fetched",
                          {{"keys_url", cfg_.URL},
                           {"err", got.error()},
                           {"using", fetched_ ? "last fetched" : "built-in"},
                           {"refuses_tests_after", base::UtcTime{refuses_after}},
                           {"needs", needs()},
                           {"retry_in", base::FormatDuration(kRetryEvery)}});
        logged_ = status;
      }
    }
    return jitter(kRetryEvery, rng_);
  }

  const base::Time t = now();
  fetchResult& res = got.value();
  // Compared before res.keys is moved away, as are the count and ids below. The first fetch always
  // counts as a change, even if it brings the built-in keys.
  const bool changed = !fetched_ || *fetched_ != res.keys;
  const size_t count = res.keys.size();
  std::vector<std::string> ids = kids(res.keys);
  fetched_ = std::move(res.keys);
  last_success_.store(t.UnixNanos());
  last_ok_.store(true);
  if (changed) installKeys();
  // Also logs when the keys are the same but the last announced status was not "current", so a
  // recovery shows up.
  if (changed || logged_ != kCurrent) {
    cfg_.Logger->Info("signing keys fetched",
                      {{"keys_url", cfg_.URL}, {"keys", count}, {"key_ids", std::move(ids)}});
    logged_ = std::string(kCurrent);
  }
  // Saved even when the keys have not changed, so that the cached time of the fetch moves forward.
  saveCache(res.document, t);
  return jitter(kRefreshEvery, rng_);
}

}  // namespace keyset
