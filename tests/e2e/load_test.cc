// Thousands of connections at once against the running binary (behind-proxy
// mode): most of them idle between requests, a few hundred moving data, and
// some sending their header one byte a second. The slow ones are closed by
// the header read limit, the transfers arrive whole, the idle ones keep
// being served, and the server's memory and descriptors stay bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "e2e/instance.h"
#include "e2e/stress.h"
#include "token/testing.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDomain[] = "speed.test";
constexpr size_t kIdle = 4500;
constexpr size_t kSlow = 200;
constexpr size_t kDownloads = 250;
constexpr size_t kUploads = 50;
constexpr size_t kConns = kIdle + kSlow + kDownloads + kUploads;  // 5,000
constexpr int64_t kDownBytes = 2000000;
constexpr int64_t kUpBytes = 1000000;

const token::testkit::SigningKey& signingKey() { return e2e::TestKey("e2e-load"); }

std::string mint() { return e2e::Mint(signingKey(), kDomain); }

std::string request(const std::string& method, const std::string& target, size_t client,
                    const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: " + kDomain + "\r\nX-Forwarded-For: 10.20." +
         std::to_string(client / 250) + "." + std::to_string(client % 250 + 1) + "\r\n" + extra +
         "\r\n";
}

// Waits until every connection opened so far is connected or closed. Opening
// in batches with this in between keeps the listen queue from overflowing.
void waitConnected(e2e::Swarm& swarm) {
  swarm.RunUntil(
      [&] {
        return swarm.Count([](const e2e::SwarmConn& c) { return c.connected || c.closed; }) ==
               swarm.size();
      },
      std::chrono::seconds(20));
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(ManyConnectionsTest, IdleTransfersAndSlowHeaders) {
  // Both processes need a descriptor per connection and then some.
  const rlim_t limit = e2e::RaiseFileLimit(2 * kConns + 2000);
  if (limit < kConns + 1000) GTEST_SKIP() << "descriptor limit " << limit << " is too low";

  e2e::TempDir home;
  auto t =
      e2e::Instance::Start(e2e::ProxyArgs(home, kDomain, signingKey(), {"--stall-timeout", "20s"}),
                           {{"HOME", home.path()}});
  ASSERT_TRUE(t);
  const pid_t pid = t->process().pid();
  const std::string tok = mint();

  e2e::Swarm swarm(t->port());
  // Warm-up: one of each request, so that the baseline includes what the
  // first requests set up.
  {
    size_t a = swarm.Open(request("GET", "/health", 0) +
                          request("GET", "/v1/" + tok + "/__down?bytes=300000", 0) +
                          request("POST", "/v1/" + tok + "/__up", 0, "Content-Length: 300000\r\n") +
                          std::string(300000, 'u'));
    ASSERT_TRUE(swarm.RunUntil([&] { return swarm.conn(a).responses.size() == 3; },
                               std::chrono::seconds(20)));
    swarm.Close(a);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const e2e::Usage base = e2e::UsageOf(pid);
  const auto start = Clock::now();

  // The idle clients: one request each, then nothing.
  std::vector<size_t> idle, slow, down, up;
  for (size_t i = 0; i < kIdle; i++) {
    idle.push_back(swarm.Open(request("GET", "/health", i)));
    if (i % 500 == 499) waitConnected(swarm);
  }
  ASSERT_TRUE(swarm.RunUntil(
      [&] {
        for (size_t i : idle) {
          if (swarm.conn(i).responses.empty() && !swarm.conn(i).closed) return false;
        }
        return true;
      },
      std::chrono::seconds(60)));
  size_t idle_ok = 0;
  for (size_t i : idle) {
    const auto& c = swarm.conn(i);
    idle_ok += !c.closed && c.responses.size() == 1 && c.responses[0].status == 200;
  }
  ASSERT_EQ(idle_ok, kIdle);

  // The slow clients: a header one byte a second, which would take a
  // minute; the transfers: each from a client address of its own.
  const auto slow_start = Clock::now();
  for (size_t i = 0; i < kSlow; i++) {
    slow.push_back(
        swarm.Open(request("GET", "/health", kIdle + i, "X-Slow: " + std::string(30, 's') + "\r\n"),
                   std::chrono::seconds(1)));
  }
  for (size_t i = 0; i < kDownloads; i++) {
    down.push_back(swarm.Open(request(
        "GET", "/v1/" + tok + "/__down?bytes=" + std::to_string(kDownBytes), kIdle + kSlow + i)));
  }
  const std::string body(kUpBytes, 'u');
  for (size_t i = 0; i < kUploads; i++) {
    up.push_back(swarm.Open(request("POST", "/v1/" + tok + "/__up", kIdle + kSlow + kDownloads + i,
                                    "Content-Length: " + std::to_string(kUpBytes) + "\r\n") +
                            body));
  }

  // Sample the server while everything is open.
  e2e::Usage peak = base;
  size_t held_peak = 0;
  auto next_sample = Clock::now();
  auto sample = [&] {
    if (Clock::now() < next_sample) return;
    next_sample = Clock::now() + std::chrono::milliseconds(200);
    e2e::Usage u = e2e::UsageOf(pid);
    peak.rss_kib = std::max(peak.rss_kib, u.rss_kib);
    peak.fds = std::max(peak.fds, u.fds);
    peak.threads = std::max(peak.threads, u.threads);
    held_peak = std::max(
        held_peak, swarm.Count([](const e2e::SwarmConn& c) { return c.connected && !c.closed; }));
  };
  auto transfersDone = [&] {
    for (size_t i : down) {
      if (swarm.conn(i).responses.empty() && !swarm.conn(i).closed) return false;
    }
    for (size_t i : up) {
      if (swarm.conn(i).responses.empty() && !swarm.conn(i).closed) return false;
    }
    return true;
  };
  EXPECT_TRUE(swarm.RunUntil(
      [&] {
        sample();
        return transfersDone();
      },
      std::chrono::seconds(60)));
  const double transfer_seconds = secondsSince(slow_start);
  size_t transfers_ok = 0;
  for (size_t i : down) {
    const auto& r = swarm.conn(i).responses;
    transfers_ok += r.size() == 1 && r[0].status == 200 && r[0].length == kDownBytes;
  }
  const std::string want_up = "{\"bytes\":" + std::to_string(kUpBytes) + "}";
  for (size_t i : up) {
    const auto& r = swarm.conn(i).responses;
    transfers_ok += r.size() == 1 && r[0].status == 200 && r[0].body == want_up;
  }
  EXPECT_EQ(transfers_ok, kDownloads + kUploads);

  // The header read limit (10 s) closes the slow ones; none got an answer.
  EXPECT_TRUE(swarm.RunUntil(
      [&] {
        sample();
        for (size_t i : slow) {
          if (!swarm.conn(i).closed) return false;
        }
        return true;
      },
      std::chrono::seconds(40)));
  size_t slow_closed = 0, slow_answered = 0;
  double slow_min = 1e9, slow_max = 0;
  for (size_t i : slow) {
    const auto& c = swarm.conn(i);
    if (!c.closed) continue;
    slow_closed++;
    slow_answered += !c.responses.empty();
    double s = std::chrono::duration<double>(c.closed_at - slow_start).count();
    slow_min = std::min(slow_min, s);
    slow_max = std::max(slow_max, s);
  }
  EXPECT_EQ(slow_closed, kSlow);
  EXPECT_EQ(slow_answered, 0u);

  // The idle clients are still connected and served.
  for (size_t i : idle) swarm.Send(i, request("GET", "/health", i));
  EXPECT_TRUE(swarm.RunUntil(
      [&] {
        sample();
        for (size_t i : idle) {
          if (swarm.conn(i).responses.size() < 2 && !swarm.conn(i).closed) return false;
        }
        return true;
      },
      std::chrono::seconds(60)));
  size_t idle_again = 0;
  for (size_t i : idle) {
    const auto& c = swarm.conn(i);
    idle_again += c.responses.size() == 2 && c.responses[1].status == 200;
  }
  EXPECT_EQ(idle_again, kIdle);

  // Everything closed: the descriptors go back to the baseline.
  for (size_t i = 0; i < swarm.size(); i++) swarm.Close(i);
  const int64_t fds_after = e2e::WaitForFds(pid, base.fds);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const e2e::Usage after = e2e::UsageOf(pid);
  EXPECT_LE(fds_after, base.fds);
  EXPECT_GE(peak.fds, base.fds + static_cast<int64_t>(kIdle));

  // Memory: bounded per connection (generously: the buffers of an idle
  // connection are a few KiB), and not growing after the connections are
  // gone.
  const double per_conn_kib =
      static_cast<double>(peak.rss_kib - base.rss_kib) / static_cast<double>(kConns);
  EXPECT_LT(per_conn_kib, 128.0) << "RSS " << base.rss_kib << " -> " << peak.rss_kib << " KiB";
  EXPECT_LE(after.rss_kib, peak.rss_kib + 16384);

  // More waves of as many idle connections: the first ones may still raise
  // the RSS (the allocator spreads over the threads' arenas), then it
  // levels off. A leak of even 1 KiB per connection would add 5 MiB a wave.
  constexpr int kWaves = 3;
  std::vector<int64_t> wave_rss;
  int64_t fds_waves = 0;
  size_t wave_served = 0;
  for (int wave = 0; wave < kWaves; wave++) {
    const size_t first = swarm.size();
    for (size_t i = 0; i < kConns; i++) {
      swarm.Open(request("GET", "/health", i));
      if (i % 500 == 499) waitConnected(swarm);
    }
    EXPECT_TRUE(swarm.RunUntil(
        [&] {
          for (size_t i = first; i < swarm.size(); i++) {
            if (swarm.conn(i).responses.empty() && !swarm.conn(i).closed) return false;
          }
          return true;
        },
        std::chrono::seconds(60)));
    for (size_t i = first; i < swarm.size(); i++) {
      const auto& c = swarm.conn(i);
      wave_served += !c.closed && c.responses.size() == 1 && c.responses[0].status == 200;
    }
    wave_rss.push_back(e2e::UsageOf(pid).rss_kib);
    for (size_t i = first; i < swarm.size(); i++) swarm.Close(i);
    fds_waves = e2e::WaitForFds(pid, base.fds);
  }
  EXPECT_EQ(wave_served, kWaves * kConns);
  EXPECT_LE(fds_waves, base.fds);
  if (e2e::kRssShowsTheServer) EXPECT_LE(wave_rss[kWaves - 1], wave_rss[kWaves - 2] + 4096);

  EXPECT_EQ(t->Stop(), e2e::Exited(0));

  e2e::Figures("5,000 connections: idle keep-alive, transfers, slow headers")
      .Add("connections", kConns)
      .Add("connections_held_peak", held_peak)
      .Add("idle_served_twice", idle_again)
      .Add("transfers_exact", transfers_ok)
      .Add("transfers", kDownloads + kUploads)
      .Add("transfer_seconds", transfer_seconds)
      .Add("slow_closed", slow_closed)
      .Add("slow", kSlow)
      .Add("slow_closed_after_s_min", slow_min)
      .Add("slow_closed_after_s_max", slow_max)
      .Add("rss_base_kib", base.rss_kib)
      .Add("rss_peak_kib", peak.rss_kib)
      .Add("rss_after_kib", after.rss_kib)
      .Add("rss_later_waves_kib", wave_rss)
      .Add("rss_per_conn_kib", per_conn_kib)
      .Add("fds_base", base.fds)
      .Add("fds_peak", peak.fds)
      .Add("fds_after", fds_after)
      .Add("later_waves_served", wave_served)
      .Add("fds_after_waves", fds_waves)
      .Add("threads", peak.threads)
      .Add("seconds", secondsSince(start))
      .Write();
}

}  // namespace
