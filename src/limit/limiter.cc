#include "limit/limiter.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace limit {

base::Prefix Key(const base::Addr& addr) {
  base::Addr a = addr.Unmap();
  if (a.Is4()) return base::Prefix(a, 32);
  if (a.Is6()) return base::Prefix(a.WithoutZone(), 64).Masked();
  return base::Prefix();
}

Limiter::Limiter(Config cfg)
    : cfg_(std::move(cfg)), bytes_per_sec_(static_cast<double>(cfg_.BytesPerHour) / 3600.0) {}

std::shared_ptr<Limiter> New(Config cfg) { return std::make_shared<Limiter>(std::move(cfg)); }

void Limiter::refill(client& c, const base::Time& now) const {
  base::Duration d = now.Sub(c.last);
  if (d.count() <= 0) return;  // the clock stood still or went back
  double elapsed = static_cast<double>(d.count() / 1000000000) +
                   static_cast<double>(d.count() % 1000000000) / 1e9;
  c.last = now;
  c.reqs = std::min(static_cast<double>(cfg_.RequestBurst), c.reqs + cfg_.RequestsPerSec * elapsed);
  c.bytes = std::min(static_cast<double>(cfg_.BytesPerHour), c.bytes + bytes_per_sec_ * elapsed);
}

Verdict Limiter::Begin(const base::Prefix& key) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    if (static_cast<int64_t>(clients_.size()) >= cfg_.MaxClients) return Verdict::TableFull;
    // A new client starts with both buckets full; refilling it now would add
    // nothing.
    it = clients_
             .emplace(key, client{.inflight = 0,
                                  .reqs = static_cast<double>(cfg_.RequestBurst),
                                  .bytes = static_cast<double>(cfg_.BytesPerHour),
                                  .last = cfg_.Now()})
             .first;
  } else {
    refill(it->second, cfg_.Now());
  }
  client& c = it->second;
  if (c.inflight >= cfg_.MaxConcurrent) return Verdict::TooManyInFlight;
  if (c.reqs < 1) return Verdict::NoRequestToken;
  c.reqs -= 1;
  c.inflight++;
  peak_inflight_ = std::max(peak_inflight_, ++inflight_);
  return Verdict::Admitted;
}

void Limiter::End(const base::Prefix& key) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(key);
  if (it != clients_.end() && it->second.inflight > 0) {
    it->second.inflight--;
    inflight_--;
  }
}

int64_t Limiter::Clients() {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(clients_.size());
}

int64_t Limiter::TakePeakInFlight() {
  std::lock_guard lock(mu_);
  return std::exchange(peak_inflight_, inflight_);
}

bool Limiter::HasBudget(const base::Prefix& key) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end()) return true;
  refill(it->second, cfg_.Now());
  return it->second.bytes > 0;
}

void Limiter::Charge(const base::Prefix& key, int64_t n) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end()) return;
  refill(it->second, cfg_.Now());
  it->second.bytes -= static_cast<double>(n);
}

void Limiter::Prune() {
  std::lock_guard lock(mu_);
  const base::Time now = cfg_.Now();
  const auto burst = static_cast<double>(cfg_.RequestBurst);
  const auto budget = static_cast<double>(cfg_.BytesPerHour);
  for (auto it = clients_.begin(); it != clients_.end();) {
    client& c = it->second;
    refill(c, now);
    // A forgotten client is in exactly the state a new one starts in.
    if (c.inflight == 0 && c.reqs >= burst && c.bytes >= budget) {
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void Limiter::Run(const base::ContextPtr& ctx, base::Duration period) {
  if (period.count() <= 0) {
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
    do next += period;
    while (next <= now);
  }
}

}  // namespace limit
