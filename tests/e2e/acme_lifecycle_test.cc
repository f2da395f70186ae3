// Automatic-certificate mode through the life of a deployment, against the
// running binary and Pebble: handshakes that pile up during the first
// issuance, a certificate authority that is down when the certificate
// expires, and one that has forgotten the account.
//
// The process talks to Pebble through a recording proxy in this test (HTTPS
// with a test CA that the process trusts through SSL_CERT_FILE), which can
// hold a request back, answer 502 as if the CA were down, be pointed at
// another Pebble, and counts the new-order requests. It forwards the Host
// field unchanged, so Pebble's URLs name the proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acme/chain.h"
#include "acme/testing/loopback.h"
#include "acme/testing/pebble_fixture.h"
#include "base/context.h"
#include "base/json.h"
#include "e2e/instance.h"
#include "http/client.h"
#include "http/testing/server.h"
#include "testing/ca.h"
#include "testing/ports.h"
#include "token/testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using http::testing::TestConn;
using http::testing::TestRequest;

// "https://127.0.0.1:PORT" of a URL "https://127.0.0.1:PORT/path".
std::string origin(const std::string& url) {
  size_t slash = url.find('/', url.find("://") + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// The path of a URL.
std::string pathOf(const std::string& url) {
  size_t slash = url.find('/', url.find("://") + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

class RecordingProxy {
 public:
  explicit RecordingProxy(const std::string& dir) {
    ca_file_ = ca_.WriteCertFile(dir);
    pair_ = ca_.Issue({"127.0.0.1"});
    server_ = http::testing::TestServer::Start(
        [this](const TestRequest& r, TestConn& c) { serve(r, c); }, &pair_);
  }
  ~RecordingProxy() { server_->Stop(); }

  std::string DirectoryURL() const { return server_->URL() + "/dir"; }
  const std::string& ca_file() const { return ca_file_; }

  // Forwards to this CA's directory origin from now on.
  void PointAt(const std::string& directory_url) {
    std::lock_guard<std::mutex> lock(mu_);
    upstream_ = origin(directory_url);
  }
  // Down: every request is answered 502 without reaching the CA.
  void SetDown(bool down) {
    std::lock_guard<std::mutex> lock(mu_);
    down_ = down;
  }
  // Called (on the connection's thread) before the first new-order request
  // is forwarded.
  void BeforeFirstOrder(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    before_order_ = std::move(hook);
  }
  // New-order requests seen (forwarded or not).
  int NewOrders() const { return new_orders_.load(); }
  void ResetCounts() { new_orders_ = 0; }

 private:
  void serve(const TestRequest& r, TestConn& c) {
    std::string upstream;
    bool down;
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      upstream = upstream_;
      down = down_;
      if (r.method == "POST" && !new_order_path_.empty() && r.target == new_order_path_) {
        ++new_orders_;
        hook = std::move(before_order_);
        before_order_ = nullptr;
      }
    }
    if (hook) hook();
    if (down) {
      c.Respond(502, "certificate authority down");
      return;
    }
    http::ClientRequest req;
    req.method = r.method;
    req.url = upstream + r.target;
    req.body = r.body;
    for (const auto& f : r.header.Fields()) {
      if (http::NameEquals(f.name, "Content-Length") || http::NameEquals(f.name, "Connection")) {
        continue;
      }
      req.header.Add(f.name, f.value);
    }
    http::Client client;
    client.timeout = std::chrono::seconds(20);
    auto resp = client.Do(base::Context::Background(), std::move(req));
    if (!resp.ok()) {
      c.Respond(502, resp.error().Text());
      return;
    }
    if (r.target == "/dir" && resp->status == 200) {
      auto dir = base::json::Parse(resp->body);
      if (dir.ok() && dir->is_object()) {
        if (const auto* v = dir->as_object().if_contains("newOrder"); v && v->is_string()) {
          std::lock_guard<std::mutex> lock(mu_);
          new_order_path_ = pathOf(std::string(v->as_string()));
        }
      }
    }
    http::Header h;
    for (const auto& f : resp->header.Fields()) {
      if (http::NameEquals(f.name, "Content-Length") || http::NameEquals(f.name, "Connection") ||
          http::NameEquals(f.name, "Transfer-Encoding")) {
        continue;
      }
      h.Add(f.name, f.value);
    }
    c.Respond(resp->status, resp->body, h);
  }

  testkit::TestCA ca_;
  testkit::KeyPair pair_;
  std::string ca_file_;
  std::unique_ptr<http::testing::TestServer> server_;
  mutable std::mutex mu_;
  std::string upstream_;
  bool down_ = false;
  std::string new_order_path_;
  std::function<void()> before_order_;
  std::atomic<int> new_orders_{0};
};

class CertificateLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!acme::testing::PebbleInstalled()) GTEST_SKIP() << "pebble is not installed";
    proxy_ = std::make_unique<RecordingProxy>(dir_.path());
  }
  void TearDown() override {
    if (pebble_) pebble_->Stop();
  }

  void startPebble(acme::testing::PebbleOptions opts) {
    if (pebble_) {
      opts.tls_port = pebble_->tls_port();
      pebble_->Stop();
      pebble_.reset();
    }
    auto p = acme::testing::Pebble::Start(opts);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    pebble_ = std::move(*p);
    proxy_->PointAt(pebble_->DirectoryURL());
  }

  // The process with HTTPS on Pebble's TLS-ALPN-01 port and its HTTP port
  // where Pebble never looks (HTTP-01 cannot succeed).
  std::unique_ptr<e2e::Instance> start(const std::string& domain) {
    return e2e::Instance::Start(e2e::AcmeArgs(domain, proxy_->DirectoryURL(), pebble_->tls_port(),
                                              testkit::FreePort(), dir_.path() + "/certs"),
                                {{"HOME", dir_.path()}, {"SSL_CERT_FILE", proxy_->ca_file()}}, 2);
  }

  base::Result<acme::testing::HandshakeResult> handshake(const std::string& domain) {
    return acme::testing::Handshake(pebble_->tls_port(), domain, {"http/1.1"});
  }

  e2e::TempDir dir_;
  std::unique_ptr<RecordingProxy> proxy_;
  std::unique_ptr<acme::testing::Pebble> pebble_;
};

// Fifty handshakes for the domain wait while the first order is under way
// (the order is held back until all of them have sent their hello); the
// CA's TLS-ALPN-01 validation still gets through, the certificate comes in
// that first attempt, and the waiting handshakes get it.
TEST_F(CertificateLifecycleTest, HandshakesWaitingDuringTheFirstIssuanceDoNotPreventIt) {
  startPebble({});
  constexpr int kHandshakes = 50;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  proxy_->BeforeFirstOrder([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kHandshakes; });
  });
  const std::string domain = "crowd.example.test";
  auto t = start(domain);
  ASSERT_TRUE(t);

  std::vector<std::thread> clients;
  std::vector<base::Result<acme::testing::HandshakeResult>> results(kHandshakes,
                                                                    base::Error::New("not run"));
  for (int i = 0; i < kHandshakes; ++i) {
    clients.emplace_back([&, i] {
      {
        std::lock_guard<std::mutex> lock(mu);
        ++started;
      }
      cv.notify_all();
      results[i] = handshake(domain);
    });
  }
  for (auto& c : clients) c.join();

  auto ready = t->process().WaitForLog("certificate ready");
  ASSERT_TRUE(ready) << t->process().Stdout();
  EXPECT_TRUE(e2e::Records(t->process(), "certificate not issued").empty())
      << t->process().Stdout();
  EXPECT_EQ(e2e::Records(t->process(), "certificate obtained").size(), 1u);
  EXPECT_EQ(proxy_->NewOrders(), 1);

  auto cached = acme::ParsePEMChain(e2e::ReadFile(dir_.path() + "/certs/" + domain + ".pem"));
  ASSERT_TRUE(cached.ok()) << cached.error().Text();
  int served = 0;
  for (const auto& r : results) {
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (r.ok() && r->leaf_der == cached->front()) ++served;
  }
  EXPECT_EQ(served, kHandshakes);
  EXPECT_EQ(t->Stop(), e2e::Exited(0));
}

// Pebble issues 15-second certificates; the CA goes down right after the
// first. The renewal fails, the certificate expires (one ERROR), and 200
// handshakes over 30 s are each refused within the handshake limit while
// the CA is asked for at most 2 new orders.
TEST_F(CertificateLifecycleTest, AnExpiredCertificateWithTheCADownAsksTheCARarely) {
  startPebble({.cert_validity_seconds = 15});
  const std::string domain = "expired.example.test";
  auto t = start(domain);
  ASSERT_TRUE(t);
  auto ready = t->process().WaitForLog("certificate ready");
  ASSERT_TRUE(ready) << t->process().Stdout();
  proxy_->SetDown(true);
  proxy_->ResetCounts();

  auto expired = t->process().WaitForLog("certificate expired");
  ASSERT_TRUE(expired) << t->process().Stdout();
  EXPECT_EQ(e2e::Str(*expired, "level"), "ERROR");
  EXPECT_EQ(e2e::Str(*expired, "domain"), domain);
  EXPECT_EQ(e2e::Str(*expired, "not_after"), e2e::Str(*ready, "not_after"));
  EXPECT_FALSE(e2e::Str(*expired, "err").empty());

  constexpr int kHandshakes = 200;
  int refused = 0;
  double slowest = 0;
  const auto begin = Clock::now();
  for (int i = 0; i < kHandshakes; ++i) {
    auto at = begin + std::chrono::milliseconds(150 * i);
    std::this_thread::sleep_until(at);
    auto t0 = Clock::now();
    auto r = handshake(domain);
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    slowest = std::max(slowest, took);
    if (!r.ok()) ++refused;
    // A hang bound: the handshake limit.
    EXPECT_LT(took, 10.0) << "handshake " << i;
  }
  std::printf("expired: %d handshakes refused, slowest %.2f s, %d new orders\n", refused, slowest,
              proxy_->NewOrders());
  EXPECT_EQ(refused, kHandshakes);
  EXPECT_LE(proxy_->NewOrders(), 2);
  EXPECT_EQ(e2e::Records(t->process(), "certificate expired").size(), 1u);
  EXPECT_EQ(t->Stop(), e2e::Exited(0));
}

// Pebble is started again with a fresh state while the process runs: the
// account is gone. The renewal of the 30-second certificate registers the
// account key again and obtains the new certificate in that same attempt.
TEST_F(CertificateLifecycleTest, AForgottenAccountIsRegisteredAgain) {
  startPebble({.cert_validity_seconds = 30});
  const std::string domain = "forgotten.example.test";
  auto t = start(domain);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->process().WaitForLog("certificate ready")) << t->process().Stdout();
  startPebble({.cert_validity_seconds = 30});

  ASSERT_TRUE(t->process().WaitForLog("account registered again", std::chrono::seconds(60)))
      << t->process().Stdout();
  ASSERT_TRUE(e2e::WaitForLogs(t->process(), "certificate obtained", 2, std::chrono::seconds(60)))
      << t->process().Stdout();
  EXPECT_TRUE(e2e::Records(t->process(), "certificate renewal failed").empty())
      << t->process().Stdout();

  // The new certificate comes from the new Pebble.
  auto r = handshake(domain);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(pebble_->VerifyChain({r->leaf_der}));
  EXPECT_EQ(t->Stop(), e2e::Exited(0));
}

}  // namespace
