// Clients that fail in the middle, against the running binary (behind-proxy
// mode): transfers that stall, connections reset or half-closed mid-way,
// pipelined requests and garbage after a request, the process out of file
// descriptors, and a SIGTERM with a hundred transfers in flight. In each the
// server keeps serving, charges what the code says, and gives back every
// descriptor it took.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/instance.h"
#include "e2e/stress.h"
#include "token/testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kDomain[] = "speed.test";

const token::testkit::SigningKey& signingKey() { return e2e::TestKey("e2e-fault"); }

std::string mint() { return e2e::Mint(signingKey(), kDomain); }

std::string errorBody(const std::string& message) { return R"({"error":")" + message + R"("})"; }

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

class FaultTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> more) {
    std::vector<std::string> args =
        e2e::ProxyArgs(home_, kDomain, signingKey(), {"--log-level", "debug"});
    args.insert(args.end(), more.begin(), more.end());
    t_ = e2e::Instance::Start(args, {{"HOME", home_.path()}});
    ASSERT_TRUE(t_);
    tok_ = mint();
    swarm_ = std::make_unique<e2e::Swarm>(t_->port());
  }
  void TearDown() override {
    swarm_.reset();
    if (t_) {
      auto status = t_->Stop();
      EXPECT_EQ(status, e2e::Exited(0)) << t_->process().Stderr();
    }
  }
  pid_t pid() const { return t_->process().pid(); }

  std::string req(const std::string& method, const std::string& target, const std::string& client,
                  const std::string& extra = "") const {
    return method + " " + target + " HTTP/1.1\r\nHost: " + kDomain +
           "\r\nX-Forwarded-For: " + client + "\r\n" + extra + "\r\n";
  }
  std::string down(int64_t n, const std::string& client) const {
    return req("GET", "/v1/" + tok_ + "/__down?bytes=" + std::to_string(n), client);
  }
  std::string upHead(int64_t declared, const std::string& client) const {
    return req("POST", "/v1/" + tok_ + "/__up", client,
               "Content-Length: " + std::to_string(declared) + "\r\n");
  }

  // Runs until connection i has n responses or is closed.
  bool await(size_t i, size_t n, seconds timeout = seconds(30)) {
    return swarm_->RunUntil(
        [&] { return swarm_->conn(i).responses.size() >= n || swarm_->conn(i).closed; }, timeout);
  }
  bool awaitClosed(size_t i, seconds timeout = seconds(30)) {
    return swarm_->RunUntil([&] { return swarm_->conn(i).closed; }, timeout);
  }
  bool awaitSent(size_t i, seconds timeout = seconds(30)) {
    return swarm_->RunUntil(
        [&] {
          const auto& c = swarm_->conn(i);
          return c.closed || (c.connected && c.out.empty());
        },
        timeout);
  }

  // One request on a fresh connection: its response (status 0 when none
  // came).
  e2e::SwarmResponse once(const std::string& request) {
    size_t i = swarm_->Open(request);
    await(i, 1);
    e2e::SwarmResponse r;
    if (!swarm_->conn(i).responses.empty()) r = swarm_->conn(i).responses[0];
    swarm_->Close(i);
    return r;
  }

  // The client's next download is served: its admission was released. The
  // server learns of a vanished client at its next write, so this tries for
  // a while.
  bool stillServes(const std::string& client) {
    for (int i = 0; i < 50; i++) {
      e2e::SwarmResponse r = once(down(1, client));
      if (r.status == 200 && r.length == 1) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }

  // Descriptors and memory with only the listener and the process's own.
  e2e::Usage settle() {
    std::this_thread::sleep_for(milliseconds(300));
    return e2e::UsageOf(pid());
  }

  // Closes every connection of the swarm and checks that the descriptors
  // come back to those of base and that memory grew by less than 32 MiB:
  // what the threads keep for reuse is far less; nothing else may remain.
  // Returns the usage then, with the descriptors counted once they came
  // back.
  //
  // Under a sanitizer the memory is not checked (e2e::kRssShowsTheServer):
  // ASan's fake stacks (stack-use-after-return detection) alone grow by
  // some MiB a thread as it runs, so the figure grows with the machine's
  // CPUs and says nothing of what the server keeps.
  e2e::Usage closeAllAndExpectReleased(const e2e::Usage& base) {
    for (size_t i = 0; i < swarm_->size(); i++) swarm_->Close(i);
    const int64_t fds_after = e2e::WaitForFds(pid(), base.fds);
    e2e::Usage after = settle();
    EXPECT_LE(fds_after, base.fds);
    if (e2e::kRssShowsTheServer) EXPECT_LT(after.rss_kib - base.rss_kib, 32 * 1024);
    after.fds = fds_after;
    return after;
  }

  e2e::TempDir home_;
  std::unique_ptr<e2e::Instance> t_;
  std::string tok_;
  std::unique_ptr<e2e::Swarm> swarm_;
};

// Downloads whose client stops reading and uploads whose client stops
// sending, 20 of each at once: dropped after the stall timeout; a download
// is charged in full up front, an upload by the bytes that arrived.
TEST_F(FaultTest, StalledTransfersAreDroppedAndCharged) {
  constexpr int64_t kBudget = 10000000;   // bytes per hour
  constexpr int64_t kAsked = 50000000;    // a download far over the budget
  constexpr int64_t kFirstUp = 3000000;   // below the budget
  constexpr int64_t kSecondUp = 8000000;  // the two together above it
  constexpr int kEach = 20;
  start({"--stall-timeout", "1s", "--ip-bytes-per-hour", std::to_string(kBudget),
         "--max-download-bytes", std::to_string(kAsked), "--max-upload-bytes",
         std::to_string(kAsked)});
  ASSERT_EQ(once(down(300000, "10.40.255.1")).status, 200);
  ASSERT_EQ(once(upHead(300000, "10.40.255.1") + std::string(300000, 'u')).status, 200);
  const e2e::Usage base = settle();
  const auto start_time = Clock::now();

  auto downClient = [](int i) { return "10.40.0." + std::to_string(i + 1); };
  auto upClient = [](int i) { return "10.41.0." + std::to_string(i + 1); };
  std::vector<size_t> downs, ups;
  for (int i = 0; i < kEach; i++) {
    downs.push_back(swarm_->Open(down(kAsked, downClient(i)), {}, 4096));
    swarm_->Pause(downs.back(), true);
    ups.push_back(swarm_->Open(upHead(kAsked, upClient(i)) + std::string(kFirstUp, 'u')));
  }
  // The uploads get their answer once they stall; the downloads are not
  // read meanwhile.
  ASSERT_TRUE(swarm_->RunUntil(
      [&] {
        for (size_t i : ups) {
          if (swarm_->conn(i).responses.empty() && !swarm_->conn(i).closed) return false;
        }
        return true;
      },
      seconds(30)));
  const e2e::Usage during = e2e::UsageOf(pid());
  std::this_thread::sleep_for(milliseconds(2500));
  for (size_t i : downs) swarm_->Pause(i, false);
  ASSERT_TRUE(swarm_->RunUntil(
      [&] {
        for (size_t i : downs) {
          if (!swarm_->conn(i).closed) return false;
        }
        return true;
      },
      seconds(30)));

  size_t downs_cut = 0, ups_refused = 0;
  for (size_t i : downs) {
    const auto& c = swarm_->conn(i);
    downs_cut += c.closed && c.received < kAsked && c.responses.empty();
  }
  for (size_t i : ups) {
    const auto& r = swarm_->conn(i).responses;
    ups_refused += r.size() == 1 && r[0].status == 400 && r[0].body == errorBody("incomplete body");
  }
  EXPECT_EQ(downs_cut, size_t{kEach});
  EXPECT_EQ(ups_refused, size_t{kEach});

  // The charges: a stalled download spent all it asked for, so its client
  // is over budget; an upload spent what arrived, so its client is not,
  // until a second stalled upload takes it over.
  size_t over_budget = 0, under_budget = 0, second_refused = 0, over_after_second = 0;
  for (int i = 0; i < kEach; i++) {
    e2e::SwarmResponse r = once(down(1, downClient(i)));
    over_budget += r.status == 429 && r.body == errorBody("transfer budget exhausted");
    r = once(down(1, upClient(i)));
    under_budget += r.status == 200 && r.length == 1;
  }
  ups.clear();
  for (int i = 0; i < kEach; i++) {
    ups.push_back(swarm_->Open(upHead(kAsked, upClient(i)) + std::string(kSecondUp, 'u')));
  }
  for (size_t i : ups) {
    await(i, 1);
    const auto& r = swarm_->conn(i).responses;
    second_refused += r.size() == 1 && r[0].status == 400;
  }
  for (int i = 0; i < kEach; i++) {
    e2e::SwarmResponse r = once(down(1, upClient(i)));
    over_after_second += r.status == 429 && r.body == errorBody("transfer budget exhausted");
  }
  EXPECT_EQ(over_budget, size_t{kEach});
  EXPECT_EQ(under_budget, size_t{kEach});
  EXPECT_EQ(second_refused, size_t{kEach});
  EXPECT_EQ(over_after_second, size_t{kEach});

  // Each aborted upload left its record with the bytes that arrived.
  ASSERT_TRUE(e2e::WaitForLogs(t_->process(), "upload aborted", 2 * kEach));
  size_t first_counted = 0, second_counted = 0;
  for (const auto& rec : e2e::Records(t_->process(), "upload aborted")) {
    int64_t got = rec.at("received").to_number<int64_t>();
    first_counted += got == kFirstUp;
    second_counted += got == kSecondUp;
  }
  EXPECT_EQ(first_counted, size_t{kEach});
  EXPECT_EQ(second_counted, size_t{kEach});

  const e2e::Usage after = closeAllAndExpectReleased(base);

  e2e::Figures("stalled downloads and uploads")
      .Add("stalled_downloads_dropped", downs_cut)
      .Add("stalled_uploads_refused_400", ups_refused + second_refused)
      .Add("budget_refusals_429", over_budget + over_after_second)
      .Add("served_within_budget", under_budget)
      .Add("upload_aborted_records", first_counted + second_counted)
      .Add("fds_base", base.fds)
      .Add("fds_during", during.fds)
      .Add("fds_after", after.fds)
      .Add("rss_base_kib", base.rss_kib)
      .Add("rss_during_kib", during.rss_kib)
      .Add("rss_after_kib", after.rss_kib)
      .Add("seconds", secondsSince(start_time))
      .Write();
}

// Connections reset (SO_LINGER 0) or half-closed in the middle, pipelined
// requests, and garbage after a valid request: each case from a client of
// its own, each followed by a request the client must still get served.
TEST_F(FaultTest, ClientsThatBreakOff) {
  start({"--stall-timeout", "5s"});
  ASSERT_EQ(once(down(1000, "10.50.255.1")).status, 200);
  const e2e::Usage base = settle();
  int survived = 0, cases = 0;

  struct Case {
    std::string name;
    std::function<void(const std::string& client)> run;
  };
  const std::string health = "GET /health HTTP/1.1\r\nHost: speed.test\r\n\r\n";
  const std::vector<Case> table = {
      {"50 downloads reset while their answers are held up",
       [&](const std::string& client) {
         // The client's concurrency limit (16) admits some; the others are
         // answered 429. Nothing is read before the resets.
         std::vector<size_t> conns;
         for (int i = 0; i < 50; i++) {
           conns.push_back(swarm_->Open(down(20000000, client), {}, 4096));
           swarm_->Pause(conns.back(), true);
         }
         for (size_t i : conns) ASSERT_TRUE(awaitSent(i));
         std::this_thread::sleep_for(milliseconds(300));
         for (size_t i : conns) swarm_->Close(i, true);
       }},
      {"upload reset in its body",
       [&](const std::string& client) {
         size_t i = swarm_->Open(upHead(5000000, client) + std::string(1000000, 'u'));
         ASSERT_TRUE(awaitSent(i));
         swarm_->Close(i, true);
       }},
      {"reset right after the request",
       [&](const std::string& client) {
         size_t i = swarm_->Open(down(5000000, client));
         ASSERT_TRUE(awaitSent(i));
         swarm_->Close(i, true);
       }},
      {"half-close after a download request",
       [&](const std::string& client) {
         size_t i = swarm_->Open(down(1000000, client));
         ASSERT_TRUE(awaitSent(i));
         swarm_->CloseWrite(i);
         ASSERT_TRUE(awaitClosed(i));
         const auto& r = swarm_->conn(i).responses;
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].status, 200);
         EXPECT_EQ(r[0].length, 1000000);
       }},
      {"half-close after an upload",
       [&](const std::string& client) {
         size_t i = swarm_->Open(upHead(100000, client) + std::string(100000, 'u'));
         ASSERT_TRUE(awaitSent(i));
         swarm_->CloseWrite(i);
         ASSERT_TRUE(awaitClosed(i));
         const auto& r = swarm_->conn(i).responses;
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].status, 200);
         EXPECT_EQ(r[0].body, R"({"bytes":100000})");
       }},
      {"pipelined requests",
       [&](const std::string& client) {
         size_t i = swarm_->Open(
             health + down(1000, client) + upHead(500, client) + std::string(500, 'u') +
             req("OPTIONS", "/v1/x/__down", client) + req("GET", "/v1/bad/__down?bytes=1", client) +
             req("GET", "/nope", client) + down(0, client) + down(300000, client));
         ASSERT_TRUE(await(i, 8));
         const auto& r = swarm_->conn(i).responses;
         ASSERT_EQ(r.size(), 8u);
         std::vector<int> statuses;
         for (const auto& x : r) statuses.push_back(x.status);
         EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 204, 401, 404, 200, 200}));
         EXPECT_EQ(r[1].length, 1000);
         EXPECT_EQ(r[2].body, R"({"bytes":500})");
         EXPECT_EQ(r[4].body, errorBody("invalid token"));
         EXPECT_EQ(r[6].length, 0);
         EXPECT_EQ(r[7].length, 300000);
         EXPECT_FALSE(swarm_->conn(i).closed);
         swarm_->Close(i);
       }},
      {"garbage after a valid request",
       [&](const std::string& client) {
         static constexpr char kGarbage[] = "\x16\x03\x01\x02\x00\x01\x00 garbage\r\n\r\n";
         size_t i = swarm_->Open(down(2000, client) + std::string(kGarbage, sizeof kGarbage - 1));
         ASSERT_TRUE(awaitClosed(i));
         const auto& r = swarm_->conn(i).responses;
         ASSERT_EQ(r.size(), 2u);
         EXPECT_EQ(r[0].status, 200);
         EXPECT_EQ(r[0].length, 2000);
         EXPECT_EQ(r[1].status, 400);
       }},
      {"garbage after an upload body",
       [&](const std::string& client) {
         size_t i = swarm_->Open(upHead(1000, client) + std::string(1000, 'u') +
                                 "@@@ not a request\r\n\r\n");
         ASSERT_TRUE(awaitClosed(i));
         const auto& r = swarm_->conn(i).responses;
         ASSERT_EQ(r.size(), 2u);
         EXPECT_EQ(r[0].body, R"({"bytes":1000})");
         EXPECT_EQ(r[1].status, 400);
       }},
  };
  int n = 0;
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    const std::string client = "10.50.0." + std::to_string(++n);
    c.run(client);
    cases++;
    bool ok = stillServes(client);
    EXPECT_TRUE(ok);
    survived += ok;
  }
  const e2e::Usage after = closeAllAndExpectReleased(base);

  e2e::Figures("resets, half-closes, pipelining, garbage after a request")
      .Add("cases", cases)
      .Add("cases_still_served", survived)
      .Add("connections", swarm_->size())
      .Add("fds_base", base.fds)
      .Add("fds_after", after.fds)
      .Add("rss_base_kib", base.rss_kib)
      .Add("rss_after_kib", after.rss_kib)
      .Write();
}

// The process runs out of descriptors while clients keep connecting: the
// accept errors are logged with a back-off (a bounded number per second,
// little CPU), and the waiting clients are served once descriptors free up.
TEST_F(FaultTest, DescriptorsExhausted) {
  start({});
  ASSERT_EQ(once(down(1000, "10.60.255.1")).status, 200);
  const e2e::Usage base = settle();
  constexpr int kSpare = 10;
  constexpr int kClients = 40;
  rlimit low{static_cast<rlim_t>(base.fds + kSpare), static_cast<rlim_t>(base.fds + kSpare)};
  rlimit old{};
  ASSERT_EQ(prlimit(pid(), RLIMIT_NOFILE, &low, &old), 0) << strerror(errno);

  // Idle kept-alive clients hold every spare descriptor; the rest wait in
  // the listen queue.
  std::vector<size_t> conns;
  const std::string health = "GET /health HTTP/1.1\r\nHost: speed.test\r\n\r\n";
  for (int i = 0; i < kClients; i++) conns.push_back(swarm_->Open(health));
  swarm_->RunUntil([] { return false; }, seconds(2));
  size_t answered = swarm_->Count([](const e2e::SwarmConn& c) { return !c.responses.empty(); });
  // The spare descriptors, give or take one the process had open when
  // counted.
  EXPECT_LE(answered, size_t{kSpare + 2});
  EXPECT_GT(answered, 0u);

  // A window of exhaustion.
  auto acceptErrors = [&] {
    size_t n = 0;
    for (const auto& rec : e2e::Records(t_->process())) {
      std::string msg = e2e::Str(rec, "msg");
      if (msg.starts_with("http: Accept error: ")) {
        n++;
        EXPECT_NE(msg.find("too many open files; retrying in "), std::string::npos) << msg;
      }
    }
    return n;
  };
  constexpr int kWindow = 5;
  const size_t errors_before = acceptErrors();
  const int64_t cpu_before = e2e::CpuNanos(pid());
  swarm_->RunUntil([] { return false; }, seconds(kWindow));
  const int64_t cpu_ms = (e2e::CpuNanos(pid()) - cpu_before) / 1000000;
  const size_t errors_window = acceptErrors() - errors_before;
  const size_t errors_total = acceptErrors();
  EXPECT_GT(errors_total, 0u);
  // With the back-off at its 1 s ceiling: about one record a second.
  EXPECT_LE(errors_window, size_t{3 * kWindow});
  // No spinning: a small fraction of one core.
  EXPECT_LT(cpu_ms, 1000 * kWindow / 5);
  EXPECT_EQ(swarm_->Count([](const e2e::SwarmConn& c) { return !c.responses.empty(); }), answered);

  // Descriptors free up as the answered clients leave: every waiting client
  // is served in turn.
  const auto resume = Clock::now();
  ASSERT_TRUE(swarm_->RunUntil(
      [&] {
        size_t done = 0;
        for (size_t i : conns) {
          auto& c = swarm_->conn(i);
          if (!c.responses.empty()) {
            swarm_->Close(i);
            done++;
          }
        }
        return done == conns.size();
      },
      seconds(60)));
  const double resume_seconds = secondsSince(resume);
  size_t served = 0;
  for (size_t i : conns) served += swarm_->conn(i).responses[0].status == 200;
  EXPECT_EQ(served, size_t{kClients});
  prlimit(pid(), RLIMIT_NOFILE, &old, nullptr);
  EXPECT_EQ(once(down(1000, "10.60.255.2")).length, 1000);
  const int64_t fds_after = e2e::WaitForFds(pid(), base.fds);
  EXPECT_LE(fds_after, base.fds);

  e2e::Figures("file descriptors exhausted")
      .Add("descriptor_limit", base.fds + kSpare)
      .Add("clients", kClients)
      .Add("served_while_exhausted", answered)
      .Add("accept_error_records_total", errors_total)
      .Add("accept_error_records_in_window", errors_window)
      .Add("window_s", kWindow)
      .Add("cpu_ms_in_window", cpu_ms)
      .Add("served_after_release", served)
      .Add("resume_s", resume_seconds)
      .Add("fds_base", base.fds)
      .Add("fds_after", fds_after)
      .Write();
}

// SIGTERM with 100 transfers in flight (80 downloads held up by their
// clients, 20 uploads half sent) and idle connections: the idle ones are
// closed, every transfer finishes with its exact length within the grace
// period, and the exit status is 0.
TEST_F(FaultTest, SignalWithHundredTransfersInFlight) {
  start({});
  constexpr int kDowns = 80, kUps = 20, kIdle = 20;
  constexpr int64_t kDownBytes = 20000000, kUpBytes = 4000000;
  std::vector<size_t> downs, ups, idle;
  for (int i = 0; i < kDowns; i++) {
    downs.push_back(swarm_->Open(down(kDownBytes, "10.70.0." + std::to_string(i + 1))));
    swarm_->Pause(downs.back(), true);
  }
  for (int i = 0; i < kUps; i++) {
    ups.push_back(swarm_->Open(upHead(kUpBytes, "10.71.0." + std::to_string(i + 1)) +
                               std::string(kUpBytes / 2, 'u')));
  }
  for (int i = 0; i < kIdle; i++) {
    idle.push_back(swarm_->Open("GET /health HTTP/1.1\r\nHost: speed.test\r\n\r\n"));
  }
  ASSERT_TRUE(swarm_->RunUntil(
      [&] {
        for (size_t i : ups) {
          if (!swarm_->conn(i).out.empty() || !swarm_->conn(i).connected) return false;
        }
        for (size_t i : downs) {
          if (!swarm_->conn(i).connected) return false;
        }
        for (size_t i : idle) {
          if (swarm_->conn(i).responses.empty()) return false;
        }
        return true;
      },
      seconds(30)));
  swarm_->RunUntil([] { return false; }, milliseconds(500));
  const int64_t fds_in_flight = e2e::FdCount(pid());
  EXPECT_GE(fds_in_flight, kDowns + kUps + kIdle);

  const auto signalled = Clock::now();
  t_->process().Signal(SIGTERM);
  ASSERT_TRUE(t_->process().WaitForLog("shutting down"));
  for (size_t i : downs) swarm_->Pause(i, false);
  for (size_t i : ups) swarm_->Send(i, std::string(kUpBytes - kUpBytes / 2, 'u'));
  swarm_->RunUntil(
      [&] {
        for (size_t i : downs) {
          if (swarm_->conn(i).responses.empty() && !swarm_->conn(i).closed) return false;
        }
        for (size_t i : ups) {
          if (swarm_->conn(i).responses.empty() && !swarm_->conn(i).closed) return false;
        }
        for (size_t i : idle) {
          if (!swarm_->conn(i).closed) return false;
        }
        return true;
      },
      seconds(40));
  const double finished_s = secondsSince(signalled);
  size_t exact = 0, idle_closed = 0;
  for (size_t i : downs) {
    const auto& r = swarm_->conn(i).responses;
    exact += r.size() == 1 && r[0].status == 200 && r[0].length == kDownBytes;
  }
  for (size_t i : ups) {
    const auto& r = swarm_->conn(i).responses;
    exact += r.size() == 1 && r[0].status == 200 &&
             r[0].body == "{\"bytes\":" + std::to_string(kUpBytes) + "}";
  }
  for (size_t i : idle) idle_closed += swarm_->conn(i).closed;
  EXPECT_EQ(exact, size_t{kDowns + kUps});
  EXPECT_EQ(idle_closed, size_t{kIdle});
  auto status = t_->process().Wait(seconds(30));
  const double exit_s = secondsSince(signalled);
  EXPECT_EQ(status, e2e::Exited(0));

  e2e::Figures("SIGTERM with 100 transfers in flight")
      .Add("transfers", kDowns + kUps)
      .Add("transfers_exact", exact)
      .Add("idle_closed", idle_closed)
      .Add("fds_in_flight", fds_in_flight)
      .Add("transfers_done_s", finished_s)
      .Add("exit_s", exit_s)
      .Add("exit_status", status ? e2e::Describe(*status) : "still running")
      .Write();
}

}  // namespace
