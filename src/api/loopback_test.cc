// The API behind the real HTTP server, over loopback sockets: transfers,
// stalls and persistent connections as a client sees them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/payload.h"
#include "api/server.h"
#include "http/listener.h"
#include "http/server.h"
#include "limit/limiter.h"
#include "testing/clock.h"
#include "testing/log_capture.h"
#include "token/testing.h"
#include "token/verifier.h"

namespace api::testing {
namespace {

namespace bj = boost::json;

constexpr char kHost[] = "speed.example.com";
constexpr base::Duration kStall = 300 * base::kMillisecond;

struct Head {
  int status = 0;
  http::Header header;
};

// A blocking HTTP/1.1 client on one loopback connection that sends exactly
// what it is given.
class Conn {
 public:
  // recv_buf > 0 shrinks the socket's receive buffer (before connecting).
  explicit Conn(uint16_t port, int recv_buf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (recv_buf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &recv_buf, sizeof recv_buf);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { close(fd_); }

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  std::optional<Head> ReadHead() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Head h;
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    h.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end;
    while (pos != std::string::npos && pos < head.size()) {
      size_t start = pos + 2;
      size_t next = head.find("\r\n", start);
      std::string line = head.substr(start, next == std::string::npos ? next : next - start);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        h.header.Add(line.substr(0, colon), value);
      }
      pos = next;
    }
    return h;
  }

  // The body of a response with this head: Content-Length, chunked, or up to
  // the end of the connection. Stops early when the connection ends.
  std::string ReadBody(const Head& h, bool head_request = false) {
    if (head_request || h.status == 204 || h.status == 304) return "";
    if (h.header.Has("Content-Length")) {
      size_t n = std::stoull(std::string(h.header.Get("Content-Length")));
      while (buf_.size() < n && fill()) {
      }
      std::string body = buf_.substr(0, std::min(n, buf_.size()));
      buf_.erase(0, body.size());
      return body;
    }
    if (h.header.Get("Transfer-Encoding") == "chunked") {
      std::string body;
      while (true) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return body;
        }
        size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        buf_.erase(0, eol + 2);
        while (buf_.size() < size + 2) {
          if (!fill()) return body;
        }
        body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
        if (size == 0) return body;
      }
    }
    while (fill()) {
    }
    std::string body = std::move(buf_);
    buf_.clear();
    return body;
  }

  // Whether the server closed the connection (reads EOF or a reset).
  bool Closed() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 1) buf_.push_back(c);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string buf_;
};

// The API server behind a real HTTP server on 127.0.0.1. The API and the
// verifier read the system clock (deadlines are real); the limiter reads a
// clock that stands still, so budgets do not refill during a test.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    limit::Config lim;
    lim.MaxConcurrent = 8;
    lim.RequestsPerSec = 1;
    lim.RequestBurst = 1000;
    lim.BytesPerHour = 100000000;
    lim.MaxClients = 100;
    lim.Now = limiter_clock.Fn();

    auto verifier = token::NewVerifier(kHost, base::SystemClock());
    verifier->SetKeys(token::testkit::KeyMapOf({key}));

    Config cfg;
    cfg.Verifier = verifier;
    cfg.KeyStatus = [] { return std::string("current"); };
    cfg.Limiter = limit::New(lim);
    cfg.MaxDownload = 100000000;
    cfg.MaxUpload = 1000000;
    cfg.StallTimeout = stall_;
    cfg.Version = "0.7.0";
    cfg.Logger = logs.Logger();
    logs.Hide("request");  // one per measurement request; the tests look for the others
    api = New(cfg);

    http::ServerConfig scfg;
    scfg.handler = api;
    scfg.read_header_timeout = 10 * base::kSecond;
    scfg.idle_timeout = 120 * base::kSecond;
    scfg.max_header_bytes = 32768;
    scfg.io = std::make_shared<http::IoPool>(2);
    scfg.error_log = [](std::string_view) {};
    server = std::make_unique<http::Server>(scfg);
    auto ln = http::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln.ok()) << ln.error().Text();
    port = ln->Port();
    serving = std::thread([this, l = std::move(*ln)]() mutable { server->Serve(std::move(l)); });
  }

  void TearDown() override {
    server->Close();
    serving.join();
    server.reset();
  }

  std::string token() {
    token::Claims c;
    c.V = 1;
    c.Kid = key.Kid();
    c.Host = kHost;
    c.Exp = base::Time::Now().Unix() + 600;
    return key.Mint(c);
  }
  std::string request(const std::string& method, const std::string& target,
                      const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: " + kHost + "\r\n" + extra + "\r\n";
  }

  std::vector<bj::object> records(std::string_view msg) {
    std::vector<bj::object> out;
    for (auto& r : logs.Records()) {
      if (r.at("msg").as_string() == msg) out.push_back(r);
    }
    return out;
  }

  base::Duration stall_ = kStall;  // set before SetUp runs
  testkit::FakeClock limiter_clock;
  testkit::LogCapture logs;
  token::testkit::SigningKey key = token::testkit::SigningKey::Generate("loop-1");
  std::shared_ptr<Server> api;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  uint16_t port = 0;
};

TEST_F(LoopbackTest, TransfersOnOnePersistentConnection) {
  Conn c(port);
  ASSERT_TRUE(c.connected());
  const std::string tok = token();

  // A download: the payload, then its beginning again.
  ASSERT_TRUE(c.Send(request("GET", "/v1/" + tok + "/__down?bytes=5000000")));
  auto h = c.ReadHead();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->header.Get("Content-Length"), "5000000");
  EXPECT_EQ(h->header.Get("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(h->header.Get("Server-Timing").starts_with("cfRequestDuration;dur="));
  EXPECT_EQ(h->header.Get("Access-Control-Allow-Origin"), "*");
  std::string body = c.ReadBody(*h);
  ASSERT_EQ(body.size(), 5000000u);
  const Payload& payload = api->payload();
  EXPECT_EQ(0, std::memcmp(body.data(), payload.data(), kPayloadSize));
  EXPECT_EQ(0, std::memcmp(body.data() + kPayloadSize, payload.data(), 5000000 - kPayloadSize));

  // An upload with a declared length.
  ASSERT_TRUE(c.Send(request("POST", "/v1/" + tok + "/__up", "Content-Length: 1000000\r\n") +
                     std::string(1000000, 'u')));
  h = c.ReadHead();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(c.ReadBody(*h), R"({"bytes":1000000})");

  // A chunked upload.
  ASSERT_TRUE(c.Send(request("POST", "/v1/" + tok + "/__up", "Transfer-Encoding: chunked\r\n") +
                     "5\r\nhello\r\n186a0\r\n" + std::string(100000, 'x') + "\r\n0\r\n\r\n"));
  h = c.ReadHead();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(c.ReadBody(*h), R"({"bytes":100005})");

  // No deadline of the transfers is left on the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kStall / base::kMillisecond));
  ASSERT_TRUE(c.Send(request("HEAD", "/health")));
  h = c.ReadHead();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(c.ReadBody(*h, /*head_request=*/true), "");
  ASSERT_TRUE(c.Send(request("GET", "/health")));
  h = c.ReadHead();
  ASSERT_TRUE(h);
  EXPECT_EQ(
      c.ReadBody(*h),
      R"({"service":"tarvelo","version":"0.7.0","account_bound":false,"keys_status":"current"})");
  EXPECT_TRUE(logs.Records().empty());
}

TEST_F(LoopbackTest, UndeclaredUploadAboveTheLimit) {
  Conn c(port);
  std::string req = request("POST", "/v1/" + token() + "/__up", "Transfer-Encoding: chunked\r\n");
  for (int i = 0; i < 5; i++) req += "40000\r\n" + std::string(0x40000, 'b') + "\r\n";
  req += "0\r\n\r\n";
  c.Send(req);  // the server may stop reading early
  auto h = c.ReadHead();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 413);
  EXPECT_EQ(c.ReadBody(*h), R"({"error":"body above limit of 1000000"})");
}

TEST_F(LoopbackTest, StalledUploadIsAbortedAndLogged) {
  Conn c(port);
  ASSERT_TRUE(c.Send(request("POST", "/v1/" + token() + "/__up", "Content-Length: 100000\r\n") +
                     std::string(1000, 's')));
  // The client sends nothing more; the server gives up after the stall time.
  auto h = c.ReadHead();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 400);
  EXPECT_EQ(c.ReadBody(*h), R"({"error":"incomplete body"})");
  auto aborted = records("upload aborted");
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(aborted[0].at("client").as_string(), "127.0.0.1/32");
  EXPECT_EQ(aborted[0].at("received").as_int64(), 1000);
  EXPECT_NE(std::string(aborted[0].at("err").as_string()).find("timeout"), std::string::npos)
      << aborted[0].at("err").as_string();
}

// Uploads that pause after part of their body are counted whole once the
// rest comes, however many wait at once.
class SlowUploadTest : public LoopbackTest {
 protected:
  SlowUploadTest() { stall_ = 60 * base::kSecond; }
};

TEST_F(SlowUploadTest, PausedUploadsAreCountedWhole) {
  const std::string tok = token();
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 6; i++) {
    conns.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(
        conns.back()->Send(request("POST", "/v1/" + tok + "/__up", "Content-Length: 1000000\r\n") +
                           std::string(300000, 'u')));
  }
  // Let the server take the first part and wait for the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& c : conns) {
    ASSERT_TRUE(c->Send(std::string(700000, 'u')));
    auto h = c->ReadHead();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(c->ReadBody(*h), R"({"bytes":1000000})");
  }
}

TEST_F(LoopbackTest, StalledDownloadLosesTheConnectionAndStaysCharged) {
  {
    Conn c(port, /*recv_buf=*/4096);
    ASSERT_TRUE(c.Send(request("GET", "/v1/" + token() + "/__down?bytes=100000000")));
    auto h = c.ReadHead();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    // Stop reading for much longer than the stall time.
    std::this_thread::sleep_for(std::chrono::milliseconds(6 * kStall / base::kMillisecond));
    std::string body = c.ReadBody(*h);
    EXPECT_LT(body.size(), 100000000u);
    EXPECT_TRUE(c.Closed());
  }
  EXPECT_TRUE(logs.Records().empty());
  // The whole amount was charged: the budget of 100000000 bytes is spent.
  Conn c(port);
  ASSERT_TRUE(c.Send(request("GET", "/v1/" + token() + "/__down?bytes=1")));
  auto h = c.ReadHead();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 429);
  EXPECT_EQ(c.ReadBody(*h), R"({"error":"transfer budget exhausted"})");
}

// The I/O threads count while another thread reads the totals, as the
// traffic report does; the totals come out exact.
TEST_F(LoopbackTest, TrafficCountedOnTheIOThreadsIsExact) {
  constexpr int kClients = 4, kEach = 20;
  const std::string tok = token();
  const TrafficTotals before = api->traffic().Totals();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      TrafficTotals t = api->traffic().Totals() - before;
      EXPECT_LE(t.requests, 2 * kClients * kEach);
    }
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([&] {
      Conn c(port);
      ASSERT_TRUE(c.connected());
      for (int j = 0; j < kEach; j++) {
        ASSERT_TRUE(c.Send(request("GET", "/v1/" + tok + "/__down?bytes=1000")));
        auto h = c.ReadHead();
        ASSERT_TRUE(h);
        ASSERT_EQ(c.ReadBody(*h).size(), 1000u);
        ASSERT_TRUE(c.Send(request("POST", "/v1/" + tok + "/__up", "Content-Length: 100\r\n") +
                           std::string(100, 'u')));
        h = c.ReadHead();
        ASSERT_TRUE(h);
        ASSERT_EQ(h->status, 200);
        c.ReadBody(*h);
      }
    });
  }
  for (auto& t : clients) t.join();
  // A request is counted when its handler ends, just after its answer: wait
  // (within a bound that only catches a hang) for the last ones.
  TrafficTotals got;
  for (int i = 0; i < 10000; i++) {
    got = api->traffic().Totals() - before;
    if (got.requests == 2 * kClients * kEach) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  reader.join();
  EXPECT_EQ(got.requests, 2 * kClients * kEach);
  EXPECT_EQ(got.downloads, kClients * kEach);
  EXPECT_EQ(got.uploads, kClients * kEach);
  EXPECT_EQ(got.bytes_sent, 1000 * kClients * kEach);
  EXPECT_EQ(got.bytes_received, 100 * kClients * kEach);
}

}  // namespace
}  // namespace api::testing
