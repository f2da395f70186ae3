// The per-client limiter: how many requests of one client may run at once, how
// many it may start per second (a token bucket with a burst), and how many
// bytes it may move per hour (a second bucket holding the hourly amount).
//
// A client is identified by its key (Key): an IPv4 address, or the /64 of an
// IPv6 address. Records are created by the first admission of a key, at most
// MaxClients of them, and forgotten by Prune once the client is idle and both
// its buckets are full again. The limiter logs nothing; callers choose the
// answers and log records.
//
// All operations are safe from many threads. The records are spread over
// shards by key, each with its own mutex: calls for different clients rarely
// wait for each other, and Prune sweeps one shard at a time, so a sweep holds
// up only the calls that meet the shard it is in. The clock is read before a
// shard's mutex is taken, and a call that finds the mutex taken spins a
// while before it sleeps: one busy client's requests on several threads
// hold the mutex only for the lookup and the arithmetic, and rarely sleep
// on it. The MaxClients bound is exact across shards.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/context.h"
#include "base/ip.h"
#include "base/spinning_mutex.h"
#include "base/time.h"

namespace limit {

// The answer to an admission.
enum class Verdict {
  Admitted,         // the caller must call End once the request is over
  TooManyInFlight,  // MaxConcurrent requests of this client are running
  NoRequestToken,   // the request bucket is empty
  TableFull,        // a new client, and MaxClients records exist
};

struct Config {
  int64_t MaxConcurrent = 0;  // most requests of one client at once
  double RequestsPerSec = 0;  // request tokens added per second
  int64_t RequestBurst = 0;   // request bucket capacity; a new client starts full
  int64_t BytesPerHour = 0;   // byte budget per hour, capacity and starting balance
  int64_t MaxClients = 0;     // most client records kept at once
  base::Clock Now;            // the only source of time
};

// The client key of an address: an IPv4 address (an IPv4-mapped IPv6 address
// counts as IPv4) as its /32, any other IPv6 address as its /64 without zone.
// The invalid address gives the invalid prefix.
base::Prefix Key(const base::Addr& addr);

class Limiter {
 public:
  explicit Limiter(Config cfg);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Admits one request of the client or refuses it. Checks, in this order: room
  // for a new record (new clients only), concurrency, a request token. A new
  // record stays even when a later check refuses.
  Verdict Begin(const base::Prefix& key);
  // Ends one admitted request. Keys without a record are ignored.
  void End(const base::Prefix& key);

  // Whether the client may start a transfer: its byte balance is above zero.
  // True for a key without a record.
  bool HasBudget(const base::Prefix& key);
  // Spends n bytes of the client's budget; the balance may go below zero.
  // Nothing for a key without a record.
  void Charge(const base::Prefix& key, int64_t n);

  // The number of clients in the table.
  int64_t Clients();
  // The most requests in progress at once (admitted and not yet ended, over
  // all clients) since the previous call or the construction; the next period
  // starts at the number in progress now.
  int64_t TakePeakInFlight();

  // Forgets every client with no request in progress whose buckets are both
  // full.
  void Prune();
  // Sweeps with Prune every period until ctx ends; the first sweep comes one
  // period after the start.
  void Run(const base::ContextPtr& ctx, base::Duration period);

 private:
  friend class LimiterPeer;  // tests: inspects records

  struct client {
    int64_t inflight = 0;  // admitted requests not yet ended
    double reqs = 0;       // request tokens, 0 to RequestBurst
    double bytes = 0;      // byte balance, at most BytesPerHour; may be negative
    base::Time last;       // creation or the last refill in which time advanced
  };

  struct shard {
    // One busy client's requests on several threads all meet here.
    base::SpinningMutex mu;
    std::unordered_map<base::Prefix, client, base::PrefixHash> clients;  // guarded by mu
  };
  static constexpr size_t kShards = 64;

  // The shard that holds key's record.
  shard& shardOf(const base::Prefix& key);
  // Tops up both buckets for the time since c.last; a `now` at or before
  // c.last changes nothing (the clock stood still or went back, or another
  // thread refilled with a later reading first: callers read the clock
  // before they lock). Called with the record's shard mutex held.
  void refill(client& c, const base::Time& now) const;
  // Takes one of the MaxClients places for a new record; false when none is
  // left.
  bool reserve();
  // Raises the peak of requests in flight to n when n is above it.
  void raisePeak(int64_t n);

  const Config cfg_;
  const double bytes_per_sec_;

  std::array<shard, kShards> shards_;
  std::atomic<int64_t> records_{0};  // records in all shards, at most MaxClients
  // Requests admitted and not yet ended, over all clients, and the most of
  // them since the last TakePeakInFlight.
  std::atomic<int64_t> inflight_{0};
  std::atomic<int64_t> peak_inflight_{0};
};

std::shared_ptr<Limiter> New(Config cfg);

}  // namespace limit
