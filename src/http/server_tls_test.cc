#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "http/server.h"
#include "http/testing/server_fixture.h"
#include "testing/ca.h"
#include "tls/context.h"
#include "tls/keypair.h"

namespace http {
namespace {

using testing::PatternBytes;
using testing::ServerFixture;
using testing::TestClient;

class TLSServerTest : public ServerFixture {
 protected:
  void SetUp() override {
    auto pair = testkit::SelfSigned("example.test");
    auto cert = tls::X509KeyPair(pair.cert_pem, pair.key_pem);
    ASSERT_TRUE(cert.ok());
    cert_ = *cert;
  }

  void StartTLS(tls::ServerConfig tcfg, ServerConfig cfg = {}) {
    auto ctx = tls::ServerContext::New(std::move(tcfg));
    ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
    cfg.tls = *ctx;
    Start(std::move(cfg), /*tls=*/true);
  }
  void StartOwnCertificate(ServerConfig cfg = {}) {
    tls::ServerConfig tcfg;
    tcfg.certificate = cert_;
    StartTLS(tcfg, std::move(cfg));
  }

  std::unique_ptr<TestClient> DialTLS(const std::vector<std::string>& alpn,
                                      const std::string& sni = "example.test") {
    return TestClient::DialTLS(port_, alpn, sni);
  }

  tls::CertificatePtr cert_;
};

TEST_F(TLSServerTest, ServesHTTP11WhateverTheClientOffers) {
  StartOwnCertificate();
  struct Case {
    std::vector<std::string> offer;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"http/1.1"}, "http/1.1"},
      {{"h2", "http/1.1"}, "http/1.1"},
  };
  for (const auto& tc : cases) {
    auto c = DialTLS(tc.offer);
    ASSERT_TRUE(c) << tc.want;
    EXPECT_EQ(c->alpn(), tc.want);
    ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
  }
}

// A client whose hello carries an unknown extension of `extra` bytes (as
// large key shares make it long) and goes out in two parts with a pause
// between: the handshake waits for the whole hello and completes, and the
// request on it is answered. The plaintext of the answer, or "" on a failure.
std::string requestAfterAHelloInParts(uint16_t port, size_t extra) {
  auto c = TestClient::Dial(port);
  if (!c) return "";
  const std::string pad(extra, 'p');
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  auto add = [](SSL*, unsigned int, unsigned int, const unsigned char** out, size_t* outlen, X509*,
                size_t, int*, void* arg) {
    const auto* p = static_cast<const std::string*>(arg);
    *out = reinterpret_cast<const unsigned char*>(p->data());
    *outlen = p->size();
    return 1;
  };
  if (extra > 0) {
    SSL_CTX_add_custom_ext(ctx, 0x7a7a, SSL_EXT_CLIENT_HELLO, add, nullptr,
                           const_cast<std::string*>(&pad), nullptr, nullptr);
  }
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  bool first = true;
  auto flush = [&] {
    char* data = nullptr;
    std::string pending(data, static_cast<size_t>(BIO_get_mem_data(out, &data)));
    (void)BIO_reset(out);
    size_t part = first ? pending.size() / 2 : pending.size();
    first = false;
    bool ok = ::send(c->fd(), pending.data(), part, MSG_NOSIGNAL) == static_cast<ssize_t>(part);
    if (part < pending.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ok = ok && ::send(c->fd(), pending.data() + part, pending.size() - part, MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(pending.size() - part);
    }
    return ok;
  };
  auto receive = [&] {
    char buf[16384];
    ssize_t n = ::recv(c->fd(), buf, sizeof buf, 0);
    return n > 0 && BIO_write(in, buf, static_cast<int>(n)) == n;
  };
  std::string answer;
  bool ok = true;
  for (int r; ok && (r = SSL_do_handshake(ssl)) != 1;) {
    ok = SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ && flush() && receive();
  }
  const std::string req = "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  ok = ok && flush() && SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0 && flush();
  while (ok) {
    char buf[4096];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
    } else if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) {
      ok = receive();
    } else {
      break;
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return answer;
}

TEST_F(TLSServerTest, AHelloInPartsIsWaitedForWhateverItsLength) {
  StartOwnCertificate();
  for (size_t extra : {size_t{0}, size_t{6000}, size_t{20000}}) {
    SCOPED_TRACE(extra);
    const std::string answer = requestAfterAHelloInParts(port_, extra);
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
  }
}

TEST_F(TLSServerTest, AClientThatAsksToCloseIsClosedAtOnceUnlessInputIsLeft) {
  StartOwnCertificate();
  auto c = DialTLS({"http/1.1"});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  // Bytes that keep coming would hold a lingering connection open for
  // seconds; this one is gone while they come. They begin once the server
  // has sent its close_notify and ended the stream, which it does only after
  // it has looked for unread input.
  char b;
  ASSERT_EQ(c->Recv(&b, 1), 0) << "no close_notify";
  ASSERT_EQ(::recv(c->fd(), &b, 1, 0), 0);
  EXPECT_EQ(OpenWhileBytesKeepComing(c->fd()), 0);

  // More input behind the request: in the same record (taken in with the
  // body, and so never read as a request), or in a record of its own that
  // comes while the handler waits after the body (and stays in the socket).
  // Either way the client still gets the close_notify and the end of the
  // stream, not a reset.
  for (bool own_record : {false, true}) {
    SCOPED_TRACE(own_record ? "in a record of its own" : "in the body's record");
    auto left = DialTLS({"http/1.1"});
    ASSERT_TRUE(left);
    const std::string head =
        "POST /echo?after=200 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
        "Content-Length: 5\r\n\r\n";
    const std::string more(1000, 'z');
    if (own_record) {
      ASSERT_TRUE(left->Send(head + "hello"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(left->Send(more));
    } else {
      ASSERT_TRUE(left->Send(head + "hello" + more));
    }
    r = left->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "n=5 err=EOF body=hello");
    EXPECT_EQ(left->Recv(&b, 1), 0) << "no close_notify";
    // Behind the close_notify, the end of the stream: a reset would lose
    // whatever of the answer had not reached the client yet.
    EXPECT_EQ(::recv(left->fd(), &b, 1, 0), 0) << "the connection ended with a reset";
  }
}

TEST_F(TLSServerTest, TransfersOnOneConnection) {
  StartOwnCertificate();
  auto c = DialTLS({"http/1.1"});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /big?n=5000000 HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, PatternBytes(0, 5000000));

  ASSERT_TRUE(c->Send("GET /stream?n=70000 HTTP/1.1\r\nHost: a\r\n\r\n"));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->body, PatternBytes(0, 70000));

  std::string body = PatternBytes(3, 3000000);
  ASSERT_TRUE(c->Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3000000\r\n\r\n" + body));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "n=3000000 err=EOF body=" + body.substr(0, 64));
  // Dropped rather than read, the same body is counted whole.
  ASSERT_TRUE(
      c->Send("POST /echo?skip=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3000000\r\n\r\n" + body));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "n=3000000 err=EOF body=");

  ASSERT_TRUE(
      c->Send("HEAD /head HTTP/1.1\r\nHost: a\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  r = c->ReadResponse(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Content-Length"), "6");
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(TLSServerTest, RequestsArriveInAnyPieces) {
  // A waiting TLS connection reads what arrives into a small space of its
  // own, from which OpenSSL takes it before it reads the socket itself.
  StartOwnCertificate();
  auto c = DialTLS({"http/1.1"});
  ASSERT_TRUE(c);
  // A header far larger than that space, with a request behind it.
  ASSERT_TRUE(c->Send("GET /info?z=3 HTTP/1.1\r\nHost: h3\r\nX-Pad: " + std::string(5000, 'p') +
                      "\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(testing::InfoFields(*r), "GET|/info|z=3|h3|0");
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  // A request in two records, the second one late.
  ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(c->Send("st: a\r\n\r\n"));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  // Twenty requests of a record each, sent before any answer is read: more
  // records than the space holds, all answered in order.
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(c->Send("GET /info?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  for (int i = 0; i < 20; i++) {
    r = c->ReadResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(testing::InfoFields(*r), "GET|/info|i=" + std::to_string(i) + "|a|0");
  }
  // The end of the input right behind a request: the request is answered,
  // then the connection closes.
  ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  c->ShutdownWrite();
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(c->WaitClosed());
}

TEST_F(TLSServerTest, DeadlinesOverTLS) {
  StartOwnCertificate();
  auto result = handler_->write_result.get_future();
  auto w = DialTLS({});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Send("GET /stall-write?ms=100 HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(w->ReadHeaderBlock());
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  base::Error err = result.get();
  EXPECT_TRUE(base::Is(err, kDeadlineExceeded)) << err.Text();

  auto r = DialTLS({});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Send(
      "POST /stall-read?ms=100 HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789"));
  auto res = r->ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("n=10 err=read tcp 127.0.0.1:"), std::string::npos) << res->body;
  EXPECT_TRUE(base::Is(handler_->last_read_err, kDeadlineExceeded));
}

TEST_F(TLSServerTest, ValidationProtocolClosesAfterHandshake) {
  tls::ServerConfig tcfg;
  tcfg.get_certificate = [this](const tls::ClientHello&) -> base::Result<tls::CertificatePtr> {
    return cert_;
  };
  tcfg.alpn_protocols = {"h2", "http/1.1", "acme-tls/1"};
  StartTLS(tcfg);
  auto acme = DialTLS({"acme-tls/1"});
  ASSERT_TRUE(acme);
  EXPECT_EQ(acme->alpn(), "acme-tls/1");
  EXPECT_TRUE(acme->WaitClosed());

  auto browser = DialTLS({"acme-tls/1", "h2", "http/1.1"});
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->alpn(), "http/1.1");
  ASSERT_TRUE(browser->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = browser->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(TLSServerTest, CertificateCallbackSeesTheHelloAndItsErrorIsLogged) {
  std::mutex mu;
  std::vector<tls::ClientHello> seen;
  tls::ServerConfig tcfg;
  tcfg.get_certificate = [&](const tls::ClientHello& h) -> base::Result<tls::CertificatePtr> {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(h);
    if (h.server_name != "example.test") {
      return base::Error::New("no certificate for " + h.server_name);
    }
    return cert_;
  };
  StartTLS(tcfg);

  auto ok = DialTLS({"h2", "http/1.1"}, "example.test");
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(ok->ReadResponse());
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].server_name, "example.test");
    EXPECT_EQ(seen[0].alpn_protocols, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_FALSE(seen[0].signature_schemes.empty());
    EXPECT_FALSE(seen[0].supported_curves.empty());
    EXPECT_FALSE(seen[0].cipher_suites.empty());
  }

  EXPECT_FALSE(DialTLS({}, "other.test"));
  ASSERT_TRUE(WaitForLog("no certificate for other.test"));
  bool found = false;
  for (const auto& l : Log()) {
    found = found || (l.starts_with("http: TLS handshake error from 127.0.0.1:") &&
                      l.ends_with(": no certificate for other.test"));
  }
  EXPECT_TRUE(found);
}

TEST_F(TLSServerTest, FailedHandshakes) {
  ServerConfig cfg;
  cfg.read_header_timeout = std::chrono::milliseconds(300);
  StartOwnCertificate(cfg);

  // A client that offers only HTTP/2.
  EXPECT_FALSE(DialTLS({"h2"}));
  EXPECT_TRUE(WaitForLog("tls: client requested unsupported application protocols ([h2])"));

  // A client limited to TLS 1.1.
  EXPECT_FALSE(TestClient::DialTLS(port_, {}, "", TLS1_1_VERSION));
  EXPECT_TRUE(WaitForLog("tls: unsupported protocol"));

  // A client that connects and leaves.
  auto gone = Dial();
  ASSERT_TRUE(gone);
  gone.reset();
  EXPECT_TRUE(WaitForLog(": EOF"));

  // A client that never speaks.
  auto silent = Dial();
  EXPECT_TRUE(silent->WaitClosed());
  EXPECT_TRUE(WaitForLog(": i/o timeout"));

  // Plain HTTP on the TLS port gets a plain answer and no log line.
  size_t before = Log().size();
  auto plain = Dial();
  ASSERT_TRUE(plain->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string all;
  plain->ReadToEnd(&all);
  EXPECT_EQ(all,
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  EXPECT_EQ(Log().size(), before);

  // The server keeps serving.
  auto c = DialTLS({});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(c->ReadResponse());
}

TEST_F(TLSServerTest, ShutdownOverTLS) {
  StartOwnCertificate();
  auto c = DialTLS({});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /big?n=20000000 HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(c->ReadHeaderBlock());
  auto shut = std::async(std::launch::async, [this] {
    return server_->Shutdown(base::Time::Now().Add(30 * base::kSecond));
  });
  std::string body;
  ASSERT_TRUE(c->ReadExactly(&body, 20000000));
  EXPECT_EQ(body, PatternBytes(0, 20000000));
  EXPECT_TRUE(shut.get().ok());
  EXPECT_EQ(serving_.get(), kServerClosed);
}

// An asynchronous certificate source that answers "now.test" at once and
// keeps the answers for every other name until the test gives them.
class PendingCertificates {
 public:
  explicit PendingCertificates(tls::CertificatePtr cert) : cert_(std::move(cert)) {}

  tls::GetCertificateAsyncFunc Func() {
    return [this](const tls::ClientHello& h, tls::CertificateDone done) {
      if (h.server_name == "now.test") return done(cert_);
      std::lock_guard<std::mutex> lock(mu_);
      pending_.push_back(std::move(done));
      cv_.notify_all();
    };
  }
  bool WaitPending(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pending_.size() >= n; });
  }
  // Answers every pending request with the certificate, from another thread.
  void AnswerAll() {
    std::vector<tls::CertificateDone> pending;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending.swap(pending_);
    }
    std::thread([&] {
      for (auto& done : pending) done(cert_);
    }).join();
  }

 private:
  tls::CertificatePtr cert_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<tls::CertificateDone> pending_;
};

// More handshakes wait for their certificate than there are I/O threads,
// and a handshake answered at once is still served: the waits hold no
// thread. Answered later from another thread, the waiting handshakes
// complete and serve requests.
TEST_F(TLSServerTest, HandshakesWaitForAnAsynchronousCertificateWithoutHoldingAThread) {
  PendingCertificates source(cert_);
  tls::ServerConfig tcfg;
  tcfg.get_certificate_async = source.Func();
  StartTLS(tcfg);

  constexpr size_t kWaiting = 8;
  std::vector<std::future<std::unique_ptr<TestClient>>> waiting;
  for (size_t i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::async(std::launch::async, [this] { return DialTLS({}, "later.test"); }));
  }
  ASSERT_TRUE(source.WaitPending(kWaiting));

  auto now = DialTLS({}, "now.test");
  ASSERT_TRUE(now);
  ASSERT_TRUE(now->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = now->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");

  source.AnswerAll();
  for (auto& f : waiting) {
    auto c = f.get();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto rr = c->ReadResponse();
    ASSERT_TRUE(rr);
    EXPECT_EQ(rr->body, "hello");
  }
}

// A certificate that never comes: the handshake fails at its deadline, or
// ends as soon as the server is closed, well before a long deadline. Answers
// that come afterwards are dropped (the sanitizers watch for use after free),
// and until the close the server goes on serving.
TEST_F(TLSServerTest, AWaitForACertificateEndsAtTheDeadlineOrAtClose) {
  struct Case {
    std::string name;
    std::chrono::milliseconds limit;
    bool close;
  } cases[] = {
      {"deadline", std::chrono::milliseconds(300), false},
      {"close", std::chrono::milliseconds(60000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingCertificates source(cert_);
    tls::ServerConfig tcfg;
    tcfg.get_certificate_async = source.Func();
    ServerConfig cfg;
    cfg.read_header_timeout = c.limit;
    StartTLS(tcfg, cfg);

    auto waiting = std::async(std::launch::async, [this] { return DialTLS({}, "later.test"); });
    ASSERT_TRUE(source.WaitPending(1));
    auto now = DialTLS({}, "now.test");
    ASSERT_TRUE(now);
    if (c.close) {
      server_->Close();
      // Every connection has ended: a hang bound, far below the deadline.
      auto ended = std::async(std::launch::async, [this] {
        return server_->Shutdown(base::Time::Now().Add(30 * base::kSecond));
      });
      ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_FALSE(ended.get());
    } else {
      EXPECT_TRUE(WaitForLog(": i/o timeout"));
    }
    EXPECT_FALSE(waiting.get());
    source.AnswerAll();
    Stop();
  }
}

}  // namespace
}  // namespace http
