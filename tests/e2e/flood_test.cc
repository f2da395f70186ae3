// Floods against the running binary (behind-proxy mode, clients named by
// X-Forwarded-For): bad tokens, requests over the rate, and more new client
// addresses (IPv6 /64s) than the client table holds. Each request gets the
// right refusal, memory stays bounded, and a known client is served all
// through.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "e2e/instance.h"
#include "e2e/stress.h"
#include "token/testing.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDomain[] = "speed.test";
constexpr int kBurst = 5;
// The limiter's table size in the program.
constexpr size_t kMaxClients = 100000;

const token::testkit::SigningKey& signingKey() { return e2e::TestKey("e2e-flood"); }

std::string mint(const std::string& kid = "e2e-flood", const std::string& host = kDomain,
                 int64_t ttl = 600) {
  return signingKey().Mint(
      {.V = 1, .Kid = kid, .Host = host, .Exp = std::time(nullptr) + ttl, .Account = ""});
}

std::string get(const std::string& target, const std::string& client) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + kDomain + "\r\nX-Forwarded-For: " + client +
         "\r\n\r\n";
}

std::string v4(int a, int b, int c) {
  return "10." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

std::string v6(size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2001:db8:%zx:%zx::1", (n >> 16) & 0xffff, n & 0xffff);
  return buf;
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string errorBody(const std::string& message) { return R"({"error":")" + message + R"("})"; }

// Runs every connection of the swarm until each has `want[i]` responses or
// is closed.
bool runAll(e2e::Swarm& s, const std::vector<size_t>& conns, const std::vector<size_t>& want,
            std::chrono::seconds timeout, const std::function<void()>& tick = {}) {
  return s.RunUntil(
      [&] {
        if (tick) tick();
        for (size_t k = 0; k < conns.size(); k++) {
          const auto& c = s.conn(conns[k]);
          if (c.responses.size() < want[k] && !c.closed) return false;
        }
        return true;
      },
      timeout);
}

TEST(FloodTest, BadTokensRateAndClientTable) {
  e2e::RaiseFileLimit(4096);
  e2e::TempDir home;
  auto t = e2e::Instance::Start(
      e2e::ProxyArgs(home, kDomain, signingKey(),
                     {"--allow-cidr", "10.0.0.0/8", "--allow-cidr", "2001:db8::/32", "--ip-rate",
                      "0.001", "--ip-burst", std::to_string(kBurst), "--ip-concurrency", "4"}),
      {{"HOME", home.path()}});
  ASSERT_TRUE(t);
  const pid_t pid = t->process().pid();
  const std::string tok = mint();
  const auto start = Clock::now();
  e2e::Swarm swarm(t->port());

  // The known client: served before, during and after the floods.
  const std::string known = "10.9.9.9";
  constexpr int64_t kKnownBytes = 100000;
  std::vector<int> known_status;
  size_t known_conn = swarm.Open();
  auto knownDownload = [&] {
    size_t have = swarm.conn(known_conn).responses.size();
    swarm.Send(known_conn,
               get("/v1/" + tok + "/__down?bytes=" + std::to_string(kKnownBytes), known));
    ASSERT_TRUE(swarm.RunUntil(
        [&] {
          return swarm.conn(known_conn).responses.size() > have || swarm.conn(known_conn).closed;
        },
        std::chrono::seconds(30)));
    const auto& r = swarm.conn(known_conn).responses.back();
    known_status.push_back(r.length == kKnownBytes ? r.status : -r.status);
  };
  knownDownload();

  // Bad tokens: 1,000 clients, each its burst of bad tokens of every kind
  // (each is refused, and each spends a request) and then a valid token,
  // which is over the rate.
  std::string whole = mint();
  std::string flipped = whole;
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
  const std::vector<std::string> bad = {
      "garbage",         whole.substr(0, whole.size() / 2), flipped,
      mint("nosuchkey"), mint("e2e-flood", kDomain, -3600), mint("e2e-flood", "other.test")};
  constexpr int kBadClients = 1000;
  constexpr size_t kConns = 20;
  std::vector<std::string> outs(kConns);
  std::vector<size_t> want(kConns, 0);
  for (int c = 0; c < kBadClients; c++) {
    const std::string client = v4(30, c / 200, c % 200 + 1);
    for (int k = 0; k < kBurst; k++) {
      outs[c % kConns] += get("/v1/" + bad[(c + k) % bad.size()] + "/__down?bytes=1", client);
    }
    outs[c % kConns] += get("/v1/" + tok + "/__down?bytes=1", client);
    want[c % kConns] += kBurst + 1;
  }
  std::vector<size_t> conns;
  for (auto& o : outs) conns.push_back(swarm.Open(std::move(o)));
  ASSERT_TRUE(runAll(swarm, conns, want, std::chrono::seconds(60)));
  size_t bad_refused = 0, over_rate_refused = 0, wrong = 0;
  for (size_t k = 0; k < kConns; k++) {
    const auto& rs = swarm.conn(conns[k]).responses;
    ASSERT_EQ(rs.size(), want[k]);
    for (size_t j = 0; j < rs.size(); j++) {
      const bool last_of_client = j % (kBurst + 1) == kBurst;
      if (!last_of_client && rs[j].status == 401 && rs[j].body == errorBody("invalid token")) {
        bad_refused++;
      } else if (last_of_client && rs[j].status == 429 && rs[j].body == errorBody("rate limited")) {
        over_rate_refused++;
      } else {
        wrong++;
      }
    }
  }
  EXPECT_EQ(bad_refused, size_t{kBadClients} * kBurst);
  EXPECT_EQ(over_rate_refused, size_t{kBadClients});
  EXPECT_EQ(wrong, 0u);

  // One client far over the rate.
  constexpr size_t kRateRequests = 2000;
  std::string rate_out;
  for (size_t i = 0; i < kRateRequests; i++)
    rate_out += get("/v1/" + tok + "/__down?bytes=10", "10.8.8.8");
  size_t rate_conn = swarm.Open(std::move(rate_out));
  ASSERT_TRUE(runAll(swarm, {rate_conn}, {kRateRequests}, std::chrono::seconds(60)));
  size_t rate_served = 0, rate_refused = 0;
  for (const auto& r : swarm.conn(rate_conn).responses) {
    rate_served += r.status == 200 && r.length == 10;
    rate_refused += r.status == 429 && r.body == errorBody("rate limited");
  }
  EXPECT_EQ(rate_served, size_t{kBurst});
  EXPECT_EQ(rate_refused, kRateRequests - kBurst);

  // New clients beyond the table: every /64 of its own. The table holds
  // the clients above; the rest of it fills, and every later new client is
  // refused until a sweep forgets idle ones (none is idle with this rate).
  const size_t known_records = 1 + kBadClients + 1;
  const size_t free_records = kMaxClients - known_records;
  constexpr size_t kNewClients = kMaxClients;
  const e2e::Usage before_table = e2e::UsageOf(pid);
  const auto table_start = Clock::now();
  constexpr size_t kTableConns = 50;
  std::vector<std::string> touts(kTableConns);
  std::vector<size_t> twant(kTableConns, 0);
  for (size_t n = 0; n < kNewClients; n++) {
    touts[n % kTableConns] += get("/v1/" + tok + "/__down?bytes=0", v6(n + 1));
    twant[n % kTableConns]++;
  }
  std::vector<size_t> tconns;
  for (auto& o : touts) tconns.push_back(swarm.Open(std::move(o)));
  int64_t rss_peak = before_table.rss_kib;
  size_t next_known = 1;
  auto last_sample = Clock::now();
  ASSERT_TRUE(runAll(swarm, tconns, twant, std::chrono::seconds(120), [&] {
    if (Clock::now() - last_sample > std::chrono::milliseconds(200)) {
      last_sample = Clock::now();
      rss_peak = std::max(rss_peak, e2e::UsageOf(pid).rss_kib);
    }
    // The known client, at a quarter, half and three quarters of the flood.
    size_t got = 0;
    for (size_t c : tconns) got += swarm.conn(c).responses.size();
    if (next_known <= 3 && got >= next_known * kNewClients / 4) {
      next_known++;
      knownDownload();
    }
  }));
  const double table_seconds = secondsSince(table_start);
  size_t table_served = 0, table_refused = 0, table_wrong = 0;
  for (size_t c : tconns) {
    for (const auto& r : swarm.conn(c).responses) {
      if (r.status == 200 && r.length == 0) {
        table_served++;
      } else if (r.status == 429 && r.body == errorBody("rate limited")) {
        table_refused++;
      } else {
        table_wrong++;
      }
    }
  }
  EXPECT_EQ(table_served, free_records);
  EXPECT_EQ(table_refused, kNewClients - free_records);
  EXPECT_EQ(table_wrong, 0u);

  // After the flood: the known client is served, a new one is refused, the
  // health report answers.
  while (next_known <= 3) {
    next_known++;
    knownDownload();
  }
  knownDownload();  // the fifth: the known client's whole burst
  size_t after_conn = swarm.Open(get("/v1/" + tok + "/__down?bytes=1", "10.7.7.7") +
                                 "GET /health HTTP/1.1\r\nHost: speed.test\r\n\r\n");
  ASSERT_TRUE(runAll(swarm, {after_conn}, {2}, std::chrono::seconds(30)));
  const auto& after_rs = swarm.conn(after_conn).responses;
  ASSERT_EQ(after_rs.size(), 2u);
  EXPECT_EQ(after_rs[0].status, 429);
  EXPECT_EQ(after_rs[1].status, 200);
  EXPECT_EQ(known_status, std::vector<int>(kBurst, 200));

  const e2e::Usage after_table = e2e::UsageOf(pid);
  rss_peak = std::max(rss_peak, after_table.rss_kib);
  // A client record costs some hundred bytes; the bound is generous.
  const double bytes_per_record = 1024.0 * static_cast<double>(rss_peak - before_table.rss_kib) /
                                  static_cast<double>(free_records);
  if (e2e::kRssShowsTheServer) EXPECT_LT(bytes_per_record, 2048.0);

  // One WARN record per refused new client.
  const std::string warn = "client table full, rejecting new client";
  e2e::WaitForLogs(t->process(), warn, kNewClients - free_records + 1, std::chrono::seconds(10));
  const size_t warns = e2e::Records(t->process(), warn).size();
  EXPECT_EQ(warns, kNewClients - free_records + 1);

  for (size_t i = 0; i < swarm.size(); i++) swarm.Close(i);
  const int64_t fds_after = e2e::WaitForFds(pid, before_table.fds);
  EXPECT_LE(fds_after, before_table.fds);
  EXPECT_EQ(t->Stop(), e2e::Exited(0));

  const size_t requests =
      kBurst + size_t{kBadClients} * (kBurst + 1) + kRateRequests + kNewClients + 2 + 2;
  e2e::Figures("floods: bad tokens, over the rate, new clients beyond the table")
      .Add("requests", requests)
      .Add("bad_tokens_refused_401", bad_refused)
      .Add("over_rate_refused_429", over_rate_refused + rate_refused)
      .Add("table_full_refused_429", table_refused)
      .Add("new_clients_admitted", table_served)
      .Add("wrong_answers", wrong + table_wrong)
      .Add("known_client_served", std::count(known_status.begin(), known_status.end(), 200))
      .Add("known_client_requests", known_status.size())
      .Add("table_flood_requests_per_s", static_cast<double>(kNewClients) / table_seconds)
      .Add("table_full_warn_records", warns)
      .Add("rss_before_table_kib", before_table.rss_kib)
      .Add("rss_peak_kib", rss_peak)
      .Add("bytes_per_client_record", bytes_per_record)
      .Add("fds_before", before_table.fds)
      .Add("fds_after", fds_after)
      .Add("seconds", secondsSince(start))
      .Write();
}

}  // namespace
