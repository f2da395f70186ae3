// Bulk transfers. One to or from a fast peer shares its I/O thread: a small
// request on another connection of the same context is served after the
// transfer has moved about a MiB more, not after the whole transfer, and
// clients that connect meanwhile are taken in together, not one per turn of
// the transfer. A large file body leaves through a corked socket, uncorked
// when the response ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "http/server.h"
#include "http/testing/raw_client.h"
#include "http/testing/server_fixture.h"

namespace http {
namespace {

using testing::TestClient;

int64_t queryInt(std::string_view q, std::string_view key) {
  std::string k = std::string(key) + "=";
  size_t p = q.find(k);
  return p == std::string_view::npos ? 0 : std::stoll(std::string(q.substr(p + k.size())));
}

constexpr int64_t kTransfer = int64_t{100} << 20;
constexpr size_t kStep = 256 * 1024;

// TCP_CORK of this process's socket connected to the peer "ip:port" (the
// server's end of a test connection); -1 when there is none.
int corkOfConnectionFrom(const std::string& peer) {
  for (int fd = 0; fd < 4096; fd++) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) {
      continue;
    }
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    if (std::string(ip) + ":" + std::to_string(ntohs(a.sin_port)) != peer) continue;
    int on = 0;
    len = sizeof on;
    if (getsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, &len) != 0) return -1;
    return on;
  }
  return -1;
}

// Paths:
//   /file?n=N   N bytes from a 1 MiB memory file, kStep per WriteFile call;
//               notes the socket's cork after the first call
//   /cork       answers the socket's cork, "0" or "1"
//   /sink       reads the body, kStep per read, and answers "ok"
//   /hello      notes how far the bulk transfer was when it ran
//   /block      holds the I/O thread until `release` is set (at most 10 s)
class BulkHandler : public Handler {
 public:
  BulkHandler() {
    fd_ = memfd_create("bulk", MFD_CLOEXEC);
    std::vector<char> data(kFileSize, 'x');
    if (fd_ >= 0 && ::write(fd_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      close(fd_);
      fd_ = -1;
    }
    data_ = std::move(data);
  }
  ~BulkHandler() override {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.path == "/file") {
      int64_t n = queryInt(r.raw_query, "n");
      w.header().Set("Content-Length", std::to_string(n));
      w.WriteHeader(200);
      for (int64_t off = 0; off < n;) {
        size_t k = static_cast<size_t>(std::min<int64_t>(n - off, kStep));
        size_t at = static_cast<size_t>(off % kFileSize);
        k = std::min(k, kFileSize - at);
        IOResult res =
            co_await w.WriteFile(fd_, static_cast<int64_t>(at), std::span(data_.data() + at, k));
        if (off == 0) cork_in_body = corkOfConnectionFrom(r.remote_addr);
        off += static_cast<int64_t>(res.n);
        moved += res.n;
        if (res.err) break;
      }
    } else if (r.path == "/sink") {
      // Lets the client run ahead first, so that the reads below find a
      // backlog of input and need not wait for it.
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
      while (client_sent.load() < backlog) {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
      std::vector<char> buf(kStep);
      for (;;) {
        IOResult res = co_await r.Read(buf);
        moved += res.n;
        if (res.err) break;
      }
      co_await w.Write(std::string_view("ok"));
    } else if (r.path == "/cork") {
      co_await w.Write(std::to_string(corkOfConnectionFrom(r.remote_addr)));
    } else if (r.path == "/hello") {
      seen = moved.load();
      co_await w.Write(std::string_view("hello"));
    } else if (r.path == "/block") {
      blocking = true;
      for (int i = 0; i < 10000 && !release.load(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      co_await w.Write(std::string_view("released"));
    }
  }

  std::atomic<uint64_t> moved{0};       // bytes of the bulk transfer so far
  std::atomic<uint64_t> seen{0};        // moved when /hello last ran
  std::atomic<int64_t> client_sent{0};  // body bytes an uploading client sent
  int64_t backlog = 0;                  // /sink reads once client_sent reaches it
  std::atomic<int> cork_in_body{-1};    // the cork after /file's first write
  std::atomic<bool> blocking{false};    // /block holds the thread
  std::atomic<bool> release{false};     // ... until this is set

 private:
  static constexpr size_t kFileSize = 1 << 20;
  int fd_ = -1;
  std::vector<char> data_;
};

class FairnessTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // Serves on 127.0.0.1 with a pool of one context, plain or over TLS.
  void startOnOneContext(bool tls) {
    ServerConfig cfg;
    cfg.handler = bulk_;
    cfg.io = std::make_shared<IoPool>(1);
    cfg.read_header_timeout = 10 * base::kSecond;
    cfg.error_log = [](std::string_view) {};
    if (tls) {
      auto ctx = testing::SelfSignedContext();
      ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
      cfg.tls = *ctx;
    }
    server_ = std::make_unique<Server>(std::move(cfg));
    auto ln = Listen("127.0.0.1:0");
    ASSERT_TRUE(ln.ok()) << ln.error().Text();
    port_ = ln->Port();
    // Accepted sockets inherit a large receive buffer: an uploading client
    // need not wait for the server either.
    int rcvbuf = 64 << 20;
    if (setsockopt(ln->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
      setsockopt(ln->fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    // What the buffer holds for sure: a quarter of what the kernel granted
    // (it reports twice the size, half of which is for its bookkeeping).
    socklen_t len = sizeof rcvbuf;
    getsockopt(ln->fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
    bulk_->backlog = std::min<int64_t>(rcvbuf / 4, 24 << 20);
    serving_ = std::async(std::launch::async, [this, tls, l = std::move(*ln)]() mutable {
      return tls ? server_->ServeTLS(std::move(l)) : server_->Serve(std::move(l));
    });
  }
  void stop() {
    if (!server_) return;
    server_->Close();
    if (serving_.valid()) serving_.get();
    server_.reset();
  }
  // rcvbuf: see TestClient::Dial.
  std::unique_ptr<TestClient> dial(bool tls, int rcvbuf = 0) {
    return tls ? TestClient::DialTLS(port_, {"http/1.1"}, "example.test", 0, rcvbuf)
               : TestClient::Dial(port_, 10, rcvbuf);
  }

  std::shared_ptr<BulkHandler> bulk_ = std::make_shared<BulkHandler>();
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::future<base::Error> serving_;
};

TEST_F(FairnessTest, SmallRequestWaitsForAboutAMiBOfABulkTransfer) {
  ASSERT_TRUE(bulk_->ok());
  struct Case {
    const char* name;
    bool tls;
    bool upload;
  };
  const Case cases[] = {
      {"plain download (sendfile)", false, false},
      {"TLS download", true, false},
      {"plain upload", false, true},
      {"TLS upload", true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    startOnOneContext(tc.tls);
    bulk_->moved = 0;
    bulk_->client_sent = 0;
    auto small = dial(tc.tls);
    ASSERT_TRUE(small);
    auto bulk = dial(tc.tls, 64 << 20);
    ASSERT_TRUE(bulk);

    // The bulk transfer runs in a thread of its own, as fast as the
    // loopback takes it.
    std::atomic<bool> bulk_ok{false};
    std::thread peer([&] {
      if (tc.upload) {
        std::string chunk(kStep, 'u');
        bool ok = bulk->Send("POST /sink HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                             std::to_string(kTransfer) + "\r\n\r\n");
        for (int64_t sent = 0; ok && sent < kTransfer; sent += static_cast<int64_t>(kStep)) {
          ok = bulk->Send(chunk);
          bulk_->client_sent += static_cast<int64_t>(kStep);
        }
        auto r = ok ? bulk->ReadResponse() : std::nullopt;
        bulk_ok = r && r->body == "ok";
      } else {
        auto h =
            bulk->Send("GET /file?n=" + std::to_string(kTransfer) + " HTTP/1.1\r\nHost: a\r\n\r\n")
                ? bulk->ReadHeaderBlock()
                : std::nullopt;
        // Read and drop: a reader that keeps up with the server.
        std::vector<char> sink(1 << 20);
        int64_t got = 0;
        while (h && got < kTransfer) {
          ssize_t n = bulk->Recv(sink.data(), sink.size());
          if (n <= 0) break;
          got += n;
        }
        bulk_ok = got == kTransfer;
      }
    });
    // Once the transfer is under way, each small request is answered after
    // it has moved at most a few MiB more.
    for (int i = 0; i < 2000 && bulk_->moved.load() < (8u << 20); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uint64_t worst = 0;
    int answered = 0;
    for (int i = 0; i < 5; i++) {
      uint64_t before = bulk_->moved.load();
      if (before >= static_cast<uint64_t>(kTransfer) - (16u << 20)) break;
      ASSERT_TRUE(small->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
      auto r = small->ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "hello");
      worst = std::max(worst, bulk_->seen.load() - before);
      answered++;
    }
    peer.join();
    EXPECT_TRUE(bulk_ok.load());
    EXPECT_GT(answered, 0);
    // A turn moves about 1 MiB; the small request waits for the turn under
    // way and at most one more.
    EXPECT_LE(worst, 3u << 20) << "bytes moved while a small request waited";
    stop();
  }
}

// Clients that connect while a bulk transfer keeps the accepting thread busy
// are all taken in at its next turn: the accept loop's wait ends behind the
// transfer's turn, and taking one connection per wait held new clients back
// by one turn each (1,000 clients arriving at a busy server took 20 s to be
// accepted). The clients connect while the thread is held, so that all of
// them wait in the listen queue when it goes on.
TEST_F(FairnessTest, ClientsConnectingDuringABulkTransferAreTakenInTogether) {
  ASSERT_TRUE(bulk_->ok());
  constexpr int kClients = 40;
  startOnOneContext(false);
  auto holder = dial(false);
  ASSERT_TRUE(holder);
  auto bulk = dial(false, 64 << 20);
  ASSERT_TRUE(bulk);
  // A download that lasts until its reader stops.
  std::atomic<bool> stop_reading{false};
  std::thread peer([&] {
    if (!bulk->Send("GET /file?n=" + std::to_string(int64_t{1} << 40) +
                    " HTTP/1.1\r\nHost: a\r\n\r\n")) {
      return;
    }
    std::vector<char> sink(1 << 20);
    while (!stop_reading.load() && bulk->Recv(sink.data(), sink.size()) > 0) {
    }
  });
  for (int i = 0; i < 2000 && bulk_->moved.load() < (8u << 20); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(bulk_->moved.load(), 8u << 20);

  ASSERT_TRUE(holder->Send("GET /block HTTP/1.1\r\nHost: a\r\n\r\n"));
  for (int i = 0; i < 5000 && !bulk_->blocking.load(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(bulk_->blocking.load());
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kClients; i++) {
    clients.push_back(dial(false));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(clients.back()->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  const uint64_t before = bulk_->moved.load();
  bulk_->release = true;
  auto released = holder->ReadResponse();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body, "released");
  for (auto& c : clients) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
  }
  const uint64_t moved_meanwhile = bulk_->seen.load() - before;
  stop_reading = true;
  peer.join();
  // Taken in together, the clients are served within two or three turns of
  // the transfer (each of 256 KiB here); one connection per turn made it
  // kClients turns, 10 MiB.
  EXPECT_LE(moved_meanwhile, 6u << 20)
      << "bytes the transfer moved before the last of " << kClients << " new clients was served";
  stop();
}

TEST_F(FairnessTest, ALargeBodyLeavesCorkedAndTheResponseEndUncorks) {
  ASSERT_TRUE(bulk_->ok());
  struct Case {
    int64_t size;
    int cork_in_body;  // a body below SocketStream::kCorkFrom is sent at once
  } cases[] = {{3 << 20, 1}, {1000, 0}, {(1 << 20) + 7, 1}};
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain (sendfile)");
    startOnOneContext(tls);
    auto c = dial(tls);
    ASSERT_TRUE(c);
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.size);
      bulk_->cork_in_body = -1;
      ASSERT_TRUE(
          c->Send("GET /file?n=" + std::to_string(tc.size) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
      auto r = c->ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(static_cast<int64_t>(r->body.size()), tc.size);
      EXPECT_EQ(bulk_->cork_in_body.load(), tc.cork_in_body);
      // The response has ended: what follows on the connection is not held.
      ASSERT_TRUE(c->Send("GET /cork HTTP/1.1\r\nHost: a\r\n\r\n"));
      auto probe = c->ReadResponse();
      ASSERT_TRUE(probe);
      EXPECT_EQ(probe->body, "0");
    }
    stop();
  }
}

}  // namespace
}  // namespace http
