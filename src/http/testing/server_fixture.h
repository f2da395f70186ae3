// Test support: a server on 127.0.0.1 with a small handler whose paths
// exercise the server's behaviour, and an error log the test can wait on.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/handler.h"
#include "http/listener.h"
#include "http/server.h"
#include "http/testing/raw_client.h"
#include "testing/ca.h"
#include "tls/context.h"
#include "tls/keypair.h"

namespace http::testing {

// Byte i of every generated body is kPattern[i % kPatternSize].
inline constexpr size_t kPatternSize = 256 * 1024 * 4;
inline const std::vector<char>& Pattern() {
  static const std::vector<char> p = [] {
    std::vector<char> v(kPatternSize);
    uint32_t x = 12345;
    for (auto& c : v) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 24);
    }
    return v;
  }();
  return p;
}

// A TLS context whose certificate is a self-signed one for example.test.
inline base::Result<std::shared_ptr<tls::ServerContext>> SelfSignedContext() {
  auto pair = testkit::SelfSigned("example.test");
  auto cert = tls::X509KeyPair(pair.cert_pem, pair.key_pem);
  if (!cert.ok()) return cert.error();
  tls::ServerConfig tcfg;
  tcfg.certificate = *cert;
  return tls::ServerContext::New(std::move(tcfg));
}

// The n bytes of the pattern from byte offset on.
inline std::string PatternBytes(size_t offset, size_t n) {
  std::string s;
  while (n > 0) {
    size_t at = offset % kPatternSize;
    size_t k = std::min(n, kPatternSize - at);
    s.append(Pattern().data() + at, k);
    n -= k;
    offset += k;
  }
  return s;
}

inline int64_t QueryInt(std::string_view q, std::string_view key, int64_t def) {
  std::string k = std::string(key) + "=";
  size_t p = q.find(k);
  if (p == std::string_view::npos) return def;
  return std::stoll(std::string(q.substr(p + k.size())));
}

// Paths:
//   /hello           "hello"
//   /head            "abcdef" (for HEAD)
//   /big?n=N         N bytes of Pattern() with Content-Length, 256 KiB writes
//   /stream?n=N      N bytes in 1000-byte writes, no Content-Length
//   /short           declares Content-Length 10 and writes "hello"
//   /echo            reads the body; answers "n=<count> err=<error or EOF> body=<first 64 bytes>"
//                    (?wait=1: waits for input with WaitBody before each read;
//                    ?after=MS: waits MS after the body before it answers)
//   /noread          answers "ok" without reading the body
//   /info            "method|path|query|host|content_length|remote"
//   /stall-read?ms=  read deadline ms from now, then reads until an error
//   /stall-write?ms= moves the write deadline ms ahead before each 256 KiB
//                    write of 1 GiB; the outcome goes to write_result
//   /deadlines?ms=   sets both deadlines ms from now and answers "ok"
//   /throw           throws
//   /now?n=N         N bytes of Pattern(), then "!", each through WriteNow, or
//                    through Write when WriteNow takes none; whether it took
//                    each goes to now_took (1 for the first, 2 for "!")
// An /info answer's fields before the client's address, which changes
// from one connection to the next.
inline std::string InfoFields(const Response& r) { return r.body.substr(0, r.body.rfind('|')); }

class TestHandler : public Handler {
 public:
  boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    const std::string& p = r.path;
    auto write = [&](std::string_view s) -> boost::asio::awaitable<IOResult> {
      co_return co_await w.Write(std::span<const char>(s.data(), s.size()));
    };
    if (p == "/hello") {
      co_await write("hello");
    } else if (p == "/head") {
      co_await write("abcdef");
    } else if (p == "/big") {
      int64_t n = QueryInt(r.raw_query, "n", 0);
      w.header().Set("Content-Length", std::to_string(n));
      w.WriteHeader(200);
      int64_t off = 0;
      while (off < n) {
        size_t chunk = static_cast<size_t>(std::min<int64_t>(n - off, 256 * 1024));
        size_t at = static_cast<size_t>(off % kPatternSize);
        IOResult res = co_await w.Write(std::span<const char>(Pattern().data() + at, chunk));
        if (res.err) break;
        off += static_cast<int64_t>(res.n);
      }
    } else if (p == "/short") {
      w.header().Set("Content-Length", "10");
      co_await write("hello");
    } else if (p == "/stream") {
      int64_t n = QueryInt(r.raw_query, "n", 0);
      for (int64_t off = 0; off < n; off += 1000) {
        size_t chunk = static_cast<size_t>(std::min<int64_t>(n - off, 1000));
        IOResult res = co_await w.Write(std::span<const char>(
            Pattern().data() + static_cast<size_t>(off % kPatternSize), chunk));
        if (res.err) break;
      }
    } else if (p == "/echo" || p == "/stall-read") {
      if (p == "/stall-read") {
        w.SetReadDeadline(
            base::Time::Now().Add(QueryInt(r.raw_query, "ms", 100) * base::kMillisecond));
      }
      const bool wait = r.raw_query.find("wait=1") != std::string::npos;
      // skip=1: the body is dropped (Skip), only counted.
      const bool skip = r.raw_query.find("skip=1") != std::string::npos;
      std::vector<char> buf(skip ? 0 : 256 * 1024);
      std::string first;
      int64_t total = 0;
      base::Error err;
      for (;;) {
        if (wait) co_await r.WaitBody();  // its error is what Read returns
        IOResult res;
        if (skip) {
          res = co_await r.Skip(256 * 1024);
        } else {
          res = co_await r.Read(buf);
          first.append(buf.data(), std::min<size_t>(res.n, 64 - first.size()));
        }
        total += static_cast<int64_t>(res.n);
        if (res.err) {
          err = res.err;
          break;
        }
      }
      last_read_err = err;
      if (int64_t after = QueryInt(r.raw_query, "after", 0); after > 0) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(after));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      std::string out = "n=" + std::to_string(total) + " err=" + err.Text() + " body=" + first;
      w.WriteHeader(err == kEOF ? 200 : 400);
      co_await write(out);
    } else if (p == "/noread") {
      co_await write("ok");
    } else if (p == "/info") {
      co_await write(r.method + "|" + r.path + "|" + r.raw_query + "|" + r.host + "|" +
                     std::to_string(r.content_length) + "|" + r.remote_addr);
    } else if (p == "/stall-write") {
      int64_t ms = QueryInt(r.raw_query, "ms", 100);
      w.header().Set("Content-Length", std::to_string(int64_t{1} << 30));
      base::Error err;
      for (int64_t off = 0; off < (int64_t{1} << 30);) {
        w.SetWriteDeadline(base::Time::Now().Add(ms * base::kMillisecond));
        IOResult res = co_await w.Write(std::span<const char>(
            Pattern().data() + static_cast<size_t>(off % kPatternSize), 256 * 1024));
        off += static_cast<int64_t>(res.n);
        if (res.err) {
          err = res.err;
          break;
        }
      }
      w.SetWriteDeadline(base::Time());
      write_result.set_value(err);
    } else if (p == "/deadlines") {
      base::Time t = base::Time::Now().Add(QueryInt(r.raw_query, "ms", 10) * base::kMillisecond);
      w.SetReadDeadline(t);
      w.SetWriteDeadline(t);
      co_await write("ok");
    } else if (p == "/throw") {
      throw std::runtime_error("boom");
    } else if (p == "/now") {
      const auto n = static_cast<size_t>(QueryInt(r.raw_query, "n", 0));
      const std::span<const char> parts[] = {{Pattern().data(), n}, {"!", 1}};
      int took = 0;
      for (int i = 0; i < 2; i++) {
        if (w.WriteNow(parts[i])) {
          took |= 1 << i;
        } else {
          co_await w.Write(parts[i]);
        }
      }
      now_took = took;
    } else {
      w.WriteHeader(404);
      co_await write("not found");
    }
  }

  std::promise<base::Error> write_result;
  std::atomic<int> now_took{-1};
  base::Error last_read_err;
};

// A server on an ephemeral port of 127.0.0.1, serving in a thread of its own.
class ServerFixture : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  // Starts serving on addr; `tls` serves TLS with config.tls.
  void Start(ServerConfig config = {}, bool tls = false, const char* addr = "127.0.0.1:0") {
    if (!config.handler) config.handler = handler_;
    if (config.read_header_timeout.count() == 0)
      config.read_header_timeout = std::chrono::seconds(10);
    if (config.max_header_bytes == size_t{1} << 20) config.max_header_bytes = 32768;
    config.error_log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.emplace_back(line);
      log_cv_.notify_all();
    };
    server_ = std::make_unique<Server>(std::move(config));
    auto ln = Listen(addr);
    ASSERT_TRUE(ln.ok()) << ln.error().Text();
    port_ = ln->Port();
    serving_ = std::async(std::launch::async, [this, tls, l = std::move(*ln)]() mutable {
      return tls ? server_->ServeTLS(std::move(l)) : server_->Serve(std::move(l));
    });
  }

  void Stop() {
    if (!server_) return;
    server_->Close();
    if (serving_.valid()) serve_err_ = serving_.get();
    server_.reset();
  }

  // Waits up to 10 s for an error log line containing `part`.
  bool WaitForLog(const std::string& part, size_t count = 1) {
    std::unique_lock<std::mutex> lock(log_mu_);
    return log_cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t n = 0;
      for (const auto& l : log_) n += l.find(part) != std::string::npos;
      return n >= count;
    });
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }

  std::unique_ptr<TestClient> Dial() { return TestClient::Dial(port_); }

  // Sends a byte on fd every 10 ms (bytes that would keep a lingering
  // connection open) for at most 2 s, or until the server holds no open
  // connection; the connections open then.
  int64_t OpenWhileBytesKeepComing(int fd) {
    Server::ConnectionCounts counts = server_->TakeConnectionCounts();
    for (int i = 0; i < 200 && counts.open != 0; i++) {
      ::send(fd, "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      counts = server_->TakeConnectionCounts();
    }
    return counts.open;
  }

  std::shared_ptr<TestHandler> handler_ = std::make_shared<TestHandler>();
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::future<base::Error> serving_;
  base::Error serve_err_;
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> log_;
};

}  // namespace http::testing
