/*
 * Keeps one record per client key and decides from it whether a request may start and whether
 * bytes may still be moved. Begin creates or finds the record, refills both buckets for the
 * elapsed time and takes a token and an in-flight place; End gives back only the place. HasBudget
 * and Charge work on the byte bucket of an existing record and never create one. A record is
 * touched only under its shard's mutex, while the totals across shards are relaxed atomics. Run
 * calls Prune periodically, which frees places that reserve hands out again.
 */
#include "limit/limiter.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

namespace limit {

base::Prefix Key(const base::Addr& addr) {
  base::Addr a = addr.Unmap();
  if (a.Is4()) return base::Prefix(a, 32);
  // Masked clears the low 64 bits, so that addresses of one /64 give one key.
  if (a.Is6()) return base::Prefix(a.WithoutZone(), 64).Masked();
  return base::Prefix();
}

Limiter::Limiter(Config cfg)
    : cfg_(std::move(cfg)), bytes_per_sec_(static_cast<double>(cfg_.BytesPerHour) / 3600.0) {}

std::shared_ptr<Limiter> New(Config cfg) { return std::make_shared<Limiter>(std::move(cfg)); }

void Limiter::refill(client& c, const base::Time& now) const {
  base::Duration d = now.Sub(c.last);
  if (d.count() <= 0) return;  // the clock stood still or went back
  // Whole seconds and the remainder are converted separately, as a long nanosecond count may
  // exceed what a double holds exactly.
  double elapsed = static_cast<double>(d.count() / 1000000000) +
                   static_cast<double>(d.count() % 1000000000) / 1e9;
  // Reached only when time advanced; moving last backwards would credit the same interval twice.
  c.last = now;
  c.reqs = std::min(static_cast<double>(cfg_.RequestBurst), c.reqs + cfg_.RequestsPerSec * elapsed);
  c.bytes = std::min(static_cast<double>(cfg_.BytesPerHour), c.bytes + bytes_per_sec_ * elapsed);
}

Limiter::shard& Limiter::shardOf(const base::Prefix& key) {
  // The map inside the shard uses the low bits of the same hash (which
  // vary little among IPv4 keys): the shard comes from the top bits of a
  // multiplicative mix.
  static_assert(kShards == 64);
  uint64_t h = base::PrefixHash{}(key);
  h = (h ^ (h >> 31)) * 0x9e3779b97f4a7c15ULL;
  // The top 6 bits give an index from 0 to 63, which is why kShards must be 64.
  return shards_[h >> 58];
}

bool Limiter::reserve() {
  int64_t n = records_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads n, so the bound is checked again before each attempt and two
    // shards cannot both take the last place.
    if (n >= cfg_.MaxClients) return false;
  } while (!records_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

void Limiter::raisePeak(int64_t n) {
  int64_t peak = peak_inflight_.load(std::memory_order_relaxed);
  while (peak < n && !peak_inflight_.compare_exchange_weak(peak, n, std::memory_order_relaxed)) {
  }
}

Verdict Limiter::Begin(const base::Prefix& key) {
  shard& s = shardOf(key);
  const base::Time now = cfg_.Now();  // before the lock: the slowest step
  std::lock_guard lock(s.mu);
  auto it = s.clients.find(key);
  if (it == s.clients.end()) {
    if (!reserve()) return Verdict::TableFull;
    // A new client starts with both buckets full; refilling it now would add
    // nothing.
    it = s.clients
             .emplace(key, client{.inflight = 0,
                                  .reqs = static_cast<double>(cfg_.RequestBurst),
                                  .bytes = static_cast<double>(cfg_.BytesPerHour),
                                  .last = now})
             .first;
  } else {
    refill(it->second, now);
  }
  client& c = it->second;
  if (c.inflight >= cfg_.MaxConcurrent) return Verdict::TooManyInFlight;
  // Tokens are fractional: at 0.5 per second an emptied bucket admits again after 2 seconds.
  // Refusals return before the subtraction and cost nothing.
  if (c.reqs < 1) return Verdict::NoRequestToken;
  c.reqs -= 1;
  c.inflight++;
  raisePeak(inflight_.fetch_add(1, std::memory_order_relaxed) + 1);
  return Verdict::Admitted;
}

void Limiter::End(const base::Prefix& key) {
  shard& s = shardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.clients.find(key);
  // A surplus End must not push either count below the requests really running.
  if (it != s.clients.end() && it->second.inflight > 0) {
    it->second.inflight--;
    inflight_.fetch_sub(1, std::memory_order_relaxed);
  }
}

int64_t Limiter::Clients() { return records_.load(std::memory_order_relaxed); }

int64_t Limiter::TakePeakInFlight() {
  return peak_inflight_.exchange(inflight_.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
}

bool Limiter::HasBudget(const base::Prefix& key) {
  shard& s = shardOf(key);
  const base::Time now = cfg_.Now();
  std::lock_guard lock(s.mu);
  auto it = s.clients.find(key);
  if (it == s.clients.end()) return true;
  refill(it->second, now);
  return it->second.bytes > 0;
}

void Limiter::Charge(const base::Prefix& key, int64_t n) {
  shard& s = shardOf(key);
  const base::Time now = cfg_.Now();
  std::lock_guard lock(s.mu);
  auto it = s.clients.find(key);
  if (it == s.clients.end()) return;
  refill(it->second, now);
  it->second.bytes -= static_cast<double>(n);
}

void Limiter::Prune() {
  // refill caps the buckets at these same converted values, so a full bucket compares equal
  // despite rounding.
  const auto burst = static_cast<double>(cfg_.RequestBurst);
  const auto budget = static_cast<double>(cfg_.BytesPerHour);
  for (shard& s : shards_) {
    std::lock_guard lock(s.mu);
    const base::Time now = cfg_.Now();
    for (auto it = s.clients.begin(); it != s.clients.end();) {
      client& c = it->second;
      refill(c, now);
      // A forgotten client is in exactly the state a new one starts in.
      if (c.inflight == 0 && c.reqs >= burst && c.bytes >= budget) {
        it = s.clients.erase(it);
        // Lowered after the erase, so the count never falls below the records that exist.
        records_.fetch_sub(1, std::memory_order_relaxed);
      } else {
        ++it;
      }
    }
  }
}

void Limiter::Run(const base::ContextPtr& ctx, base::Duration period) {
  if (period.count() <= 0) {
    // Without a positive period the catch-up loop below would never end.
    ctx->Wait();
    return;
  }
  using steady = std::chrono::steady_clock;
  steady::time_point next = steady::now() + period;
  while (!ctx->SleepFor(std::max(
      base::Duration(0), std::chrono::duration_cast<base::Duration>(next - steady::now())))) {
    Prune();
    // Like a ticker: ticks missed during a long sweep are dropped.
    const steady::time_point now = steady::now();
    // With a period of 60 s, a sweep begun at 60 and finished at 190 moves next through 120 and
    // 180 to 240.
    do next += period;
    while (next <= now);
  }
}

}  // namespace limit
