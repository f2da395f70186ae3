// Connections that park: after park_after without a request a connection
// gives up its coroutine and waits on with its socket alone, and wakes when
// the request comes. The spawn hook counts the coroutines started: one per
// connection, and one more for each wake.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "http/server.h"
#include "http/server_core.h"
#include "http/testing/server_fixture.h"

namespace http {
namespace {

using testing::TestClient;

constexpr auto kParkAfter = std::chrono::milliseconds(30);
// Long enough for any connection to have parked.
constexpr auto kQuiet = std::chrono::milliseconds(500);

class ParkTest : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override {
    if (core_) {
      core_->Close();
      core_->Wait();
      if (serving_.valid()) serving_.get();
    }
  }

  bool tls() const { return GetParam(); }

  // Serves with the given idle timeout; `fail_spawn` is the number of the
  // coroutine start (from 1) that fails as if there were no memory for it.
  void Start(base::Duration idle_timeout = 10 * base::kSecond, int fail_spawn = 0) {
    ServerConfig cfg;
    cfg.handler = std::make_shared<testing::TestHandler>();
    cfg.read_header_timeout = 10 * base::kSecond;
    cfg.idle_timeout = idle_timeout;
    cfg.park_after = kParkAfter;
    cfg.error_log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_.emplace_back(line);
    };
    if (tls()) {
      auto ctx = testing::SelfSignedContext();
      ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
      cfg.tls = *ctx;
    }
    core_ = std::make_shared<ServerCore>(cfg);
    core_->SetSpawnHookForTest([this, fail_spawn] {
      if (++spawns_ == fail_spawn) throw std::bad_alloc();
    });
    auto ln = Listen("127.0.0.1:0");
    ASSERT_TRUE(ln.ok()) << ln.error().Text();
    port_ = ln->Port();
    serving_ = std::async(std::launch::async, [this, l = std::move(*ln)]() mutable {
      return core_->Serve(std::move(l), tls());
    });
  }

  std::unique_ptr<TestClient> Dial() {
    return tls() ? TestClient::DialTLS(port_, {}, "example.test") : TestClient::Dial(port_);
  }

  // One request and its answer's body, or "" when it fails.
  static std::string Hello(TestClient& c) {
    if (!c.Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n")) return "";
    auto r = c.ReadResponse();
    return r ? r->body : "";
  }

  // Whether the server ends the stream (or resets it) within the client's
  // read timeout, the TLS layer aside: a connection closed while it waits
  // for a request sends no close_notify.
  static bool Closed(TestClient& c) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

  std::shared_ptr<ServerCore> core_;
  std::future<base::Error> serving_;
  uint16_t port_ = 0;
  std::atomic<int> spawns_{0};
  std::mutex mu_;
  std::vector<std::string> log_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, ParkTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

// A connection parks whenever it has waited long enough, before its first
// request or between two, and each request that wakes it is answered:
// one that comes whole, one in two parts, two in one packet.
TEST_P(ParkTest, AParkedConnectionWakesForEachRequest) {
  Start();
  auto c = Dial();
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(Hello(*c), "hello");
  EXPECT_EQ(spawns_.load(), 2) << "it parked before its first request";

  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(spawns_.load(), 2) << "a parked connection runs nothing until its request comes";
  ASSERT_TRUE(c->Send("GET /info?x=1 HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(c->Send("st: h1\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(testing::InfoFields(*r), "GET|/info|x=1|h1|0");
  EXPECT_EQ(spawns_.load(), 3) << "a request that has begun is read in the coroutine";

  std::this_thread::sleep_for(kQuiet);
  ASSERT_TRUE(c->Send(
      "GET /info?x=2 HTTP/1.1\r\nHost: h2\r\n\r\nGET /info?x=3 HTTP/1.1\r\nHost: h3\r\n\r\n"));
  auto r2 = c->ReadResponse();
  auto r3 = c->ReadResponse();
  ASSERT_TRUE(r2 && r3);
  EXPECT_EQ(testing::InfoFields(*r2), "GET|/info|x=2|h2|0");
  EXPECT_EQ(testing::InfoFields(*r3), "GET|/info|x=3|h3|0");
  EXPECT_EQ(spawns_.load(), 4);

  // A client that closes while parked: the connection ends.
  c.reset();
  for (int i = 0; i < 500 && core_->TakeConnectionCounts().open != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(core_->TakeConnectionCounts().open, 0);
  EXPECT_TRUE(Log().empty()) << Log()[0];
}

class TLSParkTest : public ParkTest {};

INSTANTIATE_TEST_SUITE_P(TLS, TLSParkTest, ::testing::Values(true));

// Over TLS, a record that has begun to arrive keeps the connection in its
// coroutine, however long the rest takes within the time limit.
TEST_P(TLSParkTest, PartOfARecordDoesNotPark) {
  Start();
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_EQ(Hello(*c), "hello");
  std::this_thread::sleep_for(kQuiet);
  const int before = spawns_.load();
  std::optional<std::string> record = c->Seal("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(record);
  const size_t half = record->size() / 2;
  ASSERT_EQ(::send(c->fd(), record->data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
  std::this_thread::sleep_for(kQuiet);
  ASSERT_EQ(::send(c->fd(), record->data() + half, record->size() - half, MSG_NOSIGNAL),
            static_cast<ssize_t>(record->size() - half));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(spawns_.load(), before + 1) << "woken once, by the record's first part";
}

// The time limit of the wait holds while the connection is parked, and
// shutting down closes parked connections at once.
TEST_P(ParkTest, ParkedConnectionsEndByTheirTimeLimitAndAtShutdown) {
  Start(std::chrono::milliseconds(400));
  auto timed = Dial();
  ASSERT_TRUE(timed);
  ASSERT_EQ(Hello(*timed), "hello");
  // Parked within the limit, and closed by it (a parked wait without it
  // would outlast the client's 10 s read timeout).
  EXPECT_TRUE(Closed(*timed));

  auto parked = Dial();
  ASSERT_TRUE(parked);
  ASSERT_EQ(Hello(*parked), "hello");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  base::Error err = core_->Shutdown(base::Time::Now().Add(10 * base::kSecond));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(Closed(*parked));
  EXPECT_EQ(serving_.get(), kServerClosed);
}

// A connection that cannot start its coroutine again when it wakes (no
// memory) is closed and logged, and leaves nothing for Shutdown to wait for.
TEST_P(ParkTest, AWakeThatCannotStartClosesTheConnection) {
  Start(10 * base::kSecond, /*fail_spawn=*/2);
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_EQ(Hello(*c), "hello");
  std::this_thread::sleep_for(kQuiet);
  ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(Closed(*c));
  base::Error err = core_->Shutdown(base::Time::Now().Add(10 * base::kSecond));
  EXPECT_FALSE(err) << err.Text();
  std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("http: panic serving 127.0.0.1:", 0), 0u) << log[0];
  EXPECT_NE(log[0].find(": std::bad_alloc"), std::string::npos) << log[0];
}

}  // namespace
}  // namespace http
