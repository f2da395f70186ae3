#include "limit/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace limit {

class LimiterPeer {
 public:
  struct Record {
    int64_t inflight;
    double reqs;
    double bytes;
    base::Time last;
  };
  // The record of key; false when there is none.
  static bool Get(Limiter& l, const base::Prefix& key, Record* out) {
    auto& s = l.shardOf(key);
    std::lock_guard lock(s.mu);
    auto it = s.clients.find(key);
    if (it == s.clients.end()) return false;
    if (out != nullptr)
      *out = {it->second.inflight, it->second.reqs, it->second.bytes, it->second.last};
    return true;
  }
  static size_t Size(Limiter& l) {
    size_t n = 0;
    for (auto& s : l.shards_) {
      std::lock_guard lock(s.mu);
      n += s.clients.size();
    }
    return n;
  }
  // The position of key's shard in the order that Prune sweeps them.
  static size_t ShardIndex(Limiter& l, const base::Prefix& key) {
    return static_cast<size_t>(&l.shardOf(key) - l.shards_.data());
  }
};

namespace {

using R = LimiterPeer::Record;

base::Addr addr(std::string_view s) {
  auto a = base::ParseAddr(s);
  EXPECT_TRUE(a.ok()) << s;
  return a.ok() ? *a : base::Addr();
}

TEST(Key, IPv4AndIPv6Slash64) {
  EXPECT_EQ(Key(addr("::ffff:192.0.2.7")), Key(addr("192.0.2.7")));
  EXPECT_EQ(Key(addr("::ffff:192.0.2.7%eth0")), Key(addr("192.0.2.7")));
  EXPECT_EQ(Key(addr("192.0.2.7")).String(), "192.0.2.7/32");
  EXPECT_NE(Key(addr("192.0.2.7")), Key(addr("192.0.2.8")));
  EXPECT_EQ(Key(addr("2001:db8:1:2:aaaa::1")), Key(addr("2001:db8:1:2:bbbb::2")));
  EXPECT_EQ(Key(addr("2001:db8:1:2:aaaa::1")).String(), "2001:db8:1:2::/64");
  EXPECT_NE(Key(addr("2001:db8:1:2::1")), Key(addr("2001:db8:1:3::1")));
  EXPECT_EQ(Key(addr("fe80::1%eth0")), Key(addr("fe80::1")));
  EXPECT_EQ(Key(addr("fe80::1%eth0")).String(), "fe80::/64");
  // ::c000:207 is not IPv4-mapped: it stays IPv6.
  EXPECT_NE(Key(addr("::c000:207")), Key(addr("192.0.2.7")));
  EXPECT_EQ(Key(base::Addr()), Key(base::Addr()));
  EXPECT_FALSE(Key(base::Addr()).IsValid());
}

// A limiter on a clock that the test moves.
class LimiterTest : public ::testing::Test {
 protected:
  std::shared_ptr<Limiter> make(Config cfg) {
    cfg.Now = [this] { return base::Time::FromUnixNanos(now_ns_.load()); };
    return New(cfg);
  }
  Config cfg(int64_t max_concurrent, double rate, int64_t burst, int64_t bytes_per_hour,
             int64_t max_clients = 100) {
    return Config{.MaxConcurrent = max_concurrent,
                  .RequestsPerSec = rate,
                  .RequestBurst = burst,
                  .BytesPerHour = bytes_per_hour,
                  .MaxClients = max_clients,
                  .Now = nullptr};
  }
  void advance(double seconds) { now_ns_ += static_cast<int64_t>(seconds * 1e9); }
  R record(Limiter& l, const base::Prefix& key) {
    R r{};
    EXPECT_TRUE(LimiterPeer::Get(l, key, &r));
    return r;
  }

  std::atomic<int64_t> now_ns_{1767225600LL * 1000000000};
  base::Prefix a_ = Key(addr("192.0.2.1"));
  base::Prefix b_ = Key(addr("2001:db8::1"));
};

TEST_F(LimiterTest, BurstThenNoRequestToken) {
  auto l = make(cfg(10, 0.001, 5, 1000));
  for (int i = 0; i < 5; i++) EXPECT_EQ(l->Begin(a_), Verdict::Admitted) << i;
  EXPECT_EQ(l->Begin(a_), Verdict::NoRequestToken);
  R r = record(*l, a_);
  EXPECT_EQ(r.inflight, 5);
  EXPECT_EQ(r.reqs, 0);
  // Another client has its own buckets.
  EXPECT_EQ(l->Begin(b_), Verdict::Admitted);
}

TEST_F(LimiterTest, ConcurrencyIsCheckedBeforeTokens) {
  auto l = make(cfg(1, 1, 3, 1000));
  EXPECT_EQ(l->Begin(a_), Verdict::Admitted);
  EXPECT_EQ(l->Begin(a_), Verdict::TooManyInFlight);
  EXPECT_EQ(record(*l, a_).reqs, 2);  // refused without taking a token
  l->End(a_);
  EXPECT_EQ(l->Begin(a_), Verdict::Admitted);
  l->End(a_);
  EXPECT_EQ(l->Begin(a_), Verdict::Admitted);
  // Both exhausted at once: concurrency decides.
  EXPECT_EQ(record(*l, a_).reqs, 0);
  EXPECT_EQ(l->Begin(a_), Verdict::TooManyInFlight);
}

TEST_F(LimiterTest, ExactlyOneTokenIsEnough) {
  auto l = make(cfg(10, 2, 5, 1000));
  for (int i = 0; i < 5; i++) ASSERT_EQ(l->Begin(a_), Verdict::Admitted);
  advance(0.25);
  EXPECT_EQ(l->Begin(a_), Verdict::NoRequestToken);  // 0.5 tokens
  advance(0.25);
  EXPECT_EQ(record(*l, a_).reqs, 0.5);
  EXPECT_EQ(l->Begin(a_), Verdict::Admitted);  // exactly 1
  EXPECT_EQ(record(*l, a_).reqs, 0);
}

TEST_F(LimiterTest, EndNeverGoesBelowZero) {
  auto l = make(cfg(2, 1, 5, 1000));
  l->End(a_);  // no record: ignored
  EXPECT_FALSE(LimiterPeer::Get(*l, a_, nullptr));
  ASSERT_EQ(l->Begin(a_), Verdict::Admitted);
  l->End(a_);
  l->End(a_);
  EXPECT_EQ(record(*l, a_).inflight, 0);
  ASSERT_EQ(l->Begin(a_), Verdict::Admitted);
  ASSERT_EQ(l->Begin(a_), Verdict::Admitted);
  EXPECT_EQ(l->Begin(a_), Verdict::TooManyInFlight);
}

TEST_F(LimiterTest, ClockStandingStillOrGoingBackChangesNothing) {
  auto l = make(cfg(10, 1, 5, 3600));
  for (int i = 0; i < 5; i++) ASSERT_EQ(l->Begin(a_), Verdict::Admitted);
  l->Charge(a_, 1000);
  R before = record(*l, a_);

  EXPECT_EQ(l->Begin(a_), Verdict::NoRequestToken);  // same instant
  advance(-10);
  EXPECT_EQ(l->Begin(a_), Verdict::NoRequestToken);
  EXPECT_TRUE(l->HasBudget(a_));
  R back = record(*l, a_);
  EXPECT_EQ(back.reqs, before.reqs);
  EXPECT_EQ(back.bytes, before.bytes);
  EXPECT_EQ(back.last, before.last);

  // One second after the last advancing reading, not eleven after the earlier one.
  advance(11);
  EXPECT_EQ(l->Begin(a_), Verdict::Admitted);
  EXPECT_EQ(l->Begin(a_), Verdict::NoRequestToken);
  EXPECT_EQ(record(*l, a_).bytes, 3600 - 1000 + 1);
}

TEST_F(LimiterTest, NegativeBalanceNeedsTimeToRecover) {
  auto l = make(cfg(10, 1, 5, 3600));  // one byte a second
  EXPECT_TRUE(l->HasBudget(a_));       // no record yet
  l->Charge(a_, 100);                  // no record: nothing happens
  EXPECT_FALSE(LimiterPeer::Get(*l, a_, nullptr));

  ASSERT_EQ(l->Begin(a_), Verdict::Admitted);
  l->Charge(a_, 3600);
  EXPECT_FALSE(l->HasBudget(a_));  // exactly 0
  advance(1e-6);
  EXPECT_TRUE(l->HasBudget(a_));  // any positive balance
  l->Charge(a_, 50);
  EXPECT_LT(record(*l, a_).bytes, -49.9);
  advance(49.9);
  EXPECT_FALSE(l->HasBudget(a_));
  advance(0.2);
  EXPECT_TRUE(l->HasBudget(a_));
  // The balance never rises above the hourly amount.
  advance(10 * 3600);
  l->HasBudget(a_);
  EXPECT_EQ(record(*l, a_).bytes, 3600);
  EXPECT_EQ(record(*l, a_).reqs, 5);
}

TEST_F(LimiterTest, TableFullRefusesOnlyNewClients) {
  auto l = make(cfg(10, 1, 5, 1000, 2));
  ASSERT_EQ(l->Begin(a_), Verdict::Admitted);
  ASSERT_EQ(l->Begin(b_), Verdict::Admitted);
  base::Prefix c = Key(addr("198.51.100.9"));
  EXPECT_EQ(l->Begin(c), Verdict::TableFull);
  EXPECT_FALSE(LimiterPeer::Get(*l, c, nullptr));
  EXPECT_EQ(LimiterPeer::Size(*l), 2u);
  EXPECT_EQ(l->Begin(a_), Verdict::Admitted);  // known clients are judged normally

  // A record made by a refused Begin stays.
  auto tight = make(cfg(0, 1, 5, 1000, 1));
  EXPECT_EQ(tight->Begin(a_), Verdict::TooManyInFlight);
  EXPECT_EQ(tight->Begin(b_), Verdict::TableFull);
}

TEST_F(LimiterTest, PeakInFlightAndClientsForTheReport) {
  auto l = make(cfg(2, 1, 10, 1000));
  EXPECT_EQ(l->TakePeakInFlight(), 0);
  EXPECT_EQ(l->Clients(), 0);
  ASSERT_EQ(l->Begin(a_), Verdict::Admitted);
  ASSERT_EQ(l->Begin(a_), Verdict::Admitted);
  ASSERT_EQ(l->Begin(b_), Verdict::Admitted);
  // Refusals are not in flight.
  EXPECT_EQ(l->Begin(a_), Verdict::TooManyInFlight);
  l->End(a_);
  l->End(a_);
  l->End(a_);  // one End too many changes nothing
  EXPECT_EQ(l->Clients(), 2);
  EXPECT_EQ(l->TakePeakInFlight(), 3);
  // The next period starts at what is in flight now: b_'s request.
  EXPECT_EQ(l->TakePeakInFlight(), 1);
  l->End(b_);
  EXPECT_EQ(l->TakePeakInFlight(), 1);
  EXPECT_EQ(l->TakePeakInFlight(), 0);
  l->End(Key(addr("203.0.113.1")));  // no record: nothing
  advance(3600);
  l->Prune();
  EXPECT_EQ(l->Clients(), 0);
  EXPECT_EQ(l->TakePeakInFlight(), 0);
}

TEST_F(LimiterTest, PruneForgetsOnlyIdleFullClients) {
  auto l = make(cfg(10, 1, 5, 3600));
  base::Prefix busy = Key(addr("198.51.100.1"));
  base::Prefix short_bytes = Key(addr("198.51.100.2"));
  base::Prefix short_reqs = Key(addr("198.51.100.3"));
  base::Prefix idle = Key(addr("198.51.100.4"));
  ASSERT_EQ(l->Begin(busy), Verdict::Admitted);
  for (auto k : {short_bytes, short_reqs, idle}) {
    ASSERT_EQ(l->Begin(k), Verdict::Admitted);
    l->End(k);
  }
  advance(1);  // every request bucket full again
  l->Charge(short_bytes, 1);
  for (int i = 0; i < 5; i++) ASSERT_EQ(l->Begin(short_reqs), Verdict::Admitted);
  for (int i = 0; i < 5; i++) l->End(short_reqs);
  l->Charge(idle, 0);
  l->Prune();
  EXPECT_TRUE(LimiterPeer::Get(*l, busy, nullptr));         // in flight, though full
  EXPECT_TRUE(LimiterPeer::Get(*l, short_bytes, nullptr));  // one byte short
  EXPECT_TRUE(LimiterPeer::Get(*l, short_reqs, nullptr));
  EXPECT_FALSE(LimiterPeer::Get(*l, idle, nullptr));
  EXPECT_EQ(record(*l, short_bytes).bytes, 3599);

  advance(5);  // both buckets refill
  l->End(busy);
  l->Prune();
  EXPECT_EQ(LimiterPeer::Size(*l), 0u);
}

TEST_F(LimiterTest, RunSweepsEachPeriodUntilTheContextEnds) {
  auto l = make(cfg(10, 1, 5, 3600, 1));
  ASSERT_EQ(l->Begin(a_), Verdict::Admitted);
  l->End(a_);

  // No sweep at the start: with a long period the record outlives the run.
  auto ctx = base::Context::Background();
  std::thread long_run([&] { l->Run(ctx, base::kHour); });
  advance(1);
  ctx->Stop();
  long_run.join();
  EXPECT_EQ(LimiterPeer::Size(*l), 1u);

  // With a short period, a sweep soon frees the table.
  auto ctx2 = base::Context::Background();
  std::thread run([&] { l->Run(ctx2, 5 * base::kMillisecond); });
  bool swept = false;
  for (int i = 0; i < 2000 && !swept; i++) {
    swept = LimiterPeer::Size(*l) == 0;
    if (!swept) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ctx2->Stop();
  run.join();
  EXPECT_TRUE(swept);
  EXPECT_EQ(l->Begin(b_), Verdict::Admitted);
}

// Many threads admit, charge and end while a sweeper prunes: every admission
// is ended once, so in the end no request is in flight and a sweep after the
// buckets refill empties the table.
TEST_F(LimiterTest, ConcurrentUse) {
  auto l = make(cfg(4, 1000, 50, 1 << 20, 64));
  std::vector<base::Prefix> keys;
  for (int i = 0; i < 16; i++) keys.push_back(Key(addr("10.0.0." + std::to_string(i))));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> admitted{0};
  std::thread sweeper([&] {
    while (!stop) {
      l->Prune();
      advance(0.001);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 2000; i++) {
        const base::Prefix& k = keys[(i + w * 5) % keys.size()];
        if (l->Begin(k) != Verdict::Admitted) continue;
        admitted++;
        if (l->HasBudget(k)) l->Charge(k, 1000);
        l->End(k);
      }
    });
  }
  for (auto& t : workers) t.join();
  stop = true;
  sweeper.join();
  EXPECT_GT(admitted.load(), 0);
  for (const auto& k : keys) {
    R r{};
    if (LimiterPeer::Get(*l, k, &r)) {
      EXPECT_EQ(r.inflight, 0);
    }
  }
  advance(3600);
  l->Prune();
  EXPECT_EQ(LimiterPeer::Size(*l), 0u);
}

// While a sweep is at work in one shard, clients of the other shards are
// admitted and ended; a client of that shard waits for it. The sweep is held
// inside its clock call.
TEST_F(LimiterTest, SweepHoldsUpOnlyItsOwnShard) {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, held = false, release = false;
  Config c = cfg(10, 1, 5, 3600, 1000);
  c.Now = [&] {
    std::unique_lock lock(mu);
    if (hold) {
      hold = false;
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return base::Time::FromUnixNanos(now_ns_.load());
  };
  Limiter l(c);
  // A client in the first shard the sweep takes, and one elsewhere.
  std::vector<base::Prefix> first, other;
  for (int i = 0; i < 4096 && (first.empty() || other.size() < 8); i++) {
    base::Prefix k = Key(addr("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
    (LimiterPeer::ShardIndex(l, k) == 0 ? first : other).push_back(k);
  }
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(other.empty());
  ASSERT_EQ(l.Begin(first[0]), Verdict::Admitted);
  l.End(first[0]);

  {
    std::lock_guard lock(mu);
    hold = true;
  }
  std::thread sweeper([&] { l.Prune(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  // Bounded only to turn a hang into a failure.
  auto others = std::async(std::launch::async, [&] {
    for (const auto& k : other) {
      if (l.Begin(k) != Verdict::Admitted) return false;
      l.End(k);
    }
    return true;
  });
  bool done = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  auto blocked = std::async(std::launch::async, [&] { return l.Begin(first[0]); });
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  sweeper.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(others.get());
  EXPECT_EQ(blocked.get(), Verdict::Admitted);
}

// The bound on records holds across shards, also when many threads create
// records at once, and places freed by a sweep can be taken again.
TEST_F(LimiterTest, MaxClientsIsExactAcrossShards) {
  constexpr int kMax = 37;
  auto l = make(cfg(10, 1, 5, 3600, kMax));
  std::atomic<int> admitted{0}, full{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        base::Prefix k = Key(addr("10." + std::to_string(t) + "." + std::to_string(i) + ".1"));
        Verdict v = l->Begin(k);
        if (v == Verdict::Admitted) {
          admitted++;
          l->End(k);
        } else if (v == Verdict::TableFull) {
          full++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), kMax);
  EXPECT_EQ(full.load(), 200 - kMax);
  EXPECT_EQ(LimiterPeer::Size(*l), static_cast<size_t>(kMax));
  advance(5);
  l->Prune();
  EXPECT_EQ(LimiterPeer::Size(*l), 0u);
  for (int i = 0; i < kMax; i++) {
    EXPECT_EQ(l->Begin(Key(addr("192.0.2." + std::to_string(i)))), Verdict::Admitted) << i;
  }
  EXPECT_EQ(l->Begin(Key(addr("198.51.100.1"))), Verdict::TableFull);
}

// Runs of neighbouring clients, as real address plans produce them, spread
// over the shards instead of piling up in a few.
TEST_F(LimiterTest, NeighbouringClientsSpreadOverShards) {
  auto l = make(cfg(10, 1, 5, 3600));
  struct Case {
    const char* name;
    std::function<std::string(int)> addr;
  };
  const Case cases[] = {
      {"IPv4 /24s",
       [](int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); }},
      {"IPv4 across /16s",
       [](int i) {
         return "10." + std::to_string(i % 256) + "." + std::to_string(i / 256) + ".1";
       }},
      {"IPv6 /64s", [](int i) { return "2001:db8:0:" + std::to_string(i) + "::1"; }},
  };
  for (const auto& tc : cases) {
    std::set<size_t> used;
    for (int i = 0; i < 1024; i++) used.insert(LimiterPeer::ShardIndex(*l, Key(addr(tc.addr(i)))));
    EXPECT_GE(used.size(), 56u) << tc.name;
  }
}

}  // namespace
}  // namespace limit
