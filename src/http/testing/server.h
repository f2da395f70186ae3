// A small HTTP/1.1 server on loopback for tests of HTTP clients.
//
// Each connection gets its own thread, reads one request and hands it to the
// handler, which answers with whole responses or raw bytes, may keep the
// connection open without answering, or send an endless body. The connection
// is closed when the handler returns. Stop() (also run by the destructor) ends
// every connection and joins every thread.
//
//   auto srv = TestServer::Start([](const TestRequest& r, TestConn& c) {
//     c.Respond(200, "hello");
//   });
//   client.Do(ctx, {.url = srv->URL() + "/x"});
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/time.h"
#include "http/header.h"
#include "testing/ca.h"

namespace http::testing {

struct TestRequest {
  std::string method;
  std::string target;  // as sent, e.g. "/keys?x=1"
  Header header;
  std::string body;  // read when Content-Length was given
};

class TestConn {
 public:
  // Writes raw bytes; false once the peer or the server has gone.
  bool Write(std::string_view bytes);
  // Writes a whole response with its standard reason phrase, the given
  // fields, Content-Length and "Connection: close".
  bool Respond(int status, std::string_view body, const Header& header = {});
  // Waits until the peer closes the connection (true) or the server stops
  // or d passes (false). Data the peer sends meanwhile is discarded.
  bool WaitClosed(base::Duration d = std::chrono::hours(1));
  bool Stopping() const;

 private:
  friend class TestServer;
  struct Impl;
  explicit TestConn(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

using TestHandler = std::function<void(const TestRequest&, TestConn&)>;

class TestServer {
 public:
  // Listens on host (an IP literal, "127.0.0.1" or "::1") on an ephemeral
  // port; TLS with the given certificate and key when tls is given.
  static std::unique_ptr<TestServer> Start(TestHandler handler,
                                           const testkit::KeyPair* tls = nullptr,
                                           const std::string& host = "127.0.0.1");
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void Stop();
  // "http://127.0.0.1:PORT" or "https://[::1]:PORT", without a final "/".
  std::string URL() const;
  uint16_t Port() const { return port_; }
  // The requests read so far, in order.
  std::vector<TestRequest> Requests() const;

 private:
  struct Conn;
  TestServer() = default;
  void acceptLoop();
  void serve(Conn* c);

  TestHandler handler_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  std::string host_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that wakes the accept loop
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<TestRequest> requests_;
};

}  // namespace http::testing
