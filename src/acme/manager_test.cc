// The certificate manager without a CA: host policy, validation hellos, the
// cache, and renewal failures. manager_pebble_test.cc covers the CA.
#include "acme/manager.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "acme/alpn_cert.h"
#include "acme/chain.h"
#include "acme/key.h"
#include "acme/testing/recording_transport.h"
#include "base/json.h"

namespace acme {
namespace {

namespace fs = std::filesystem;
using testing::RecordingTransport;

constexpr char kDomain[] = "speed.example.com";

tls::ClientHello hello(const std::string& name, std::vector<std::string> alpn = {}) {
  tls::ClientHello h;
  h.server_name = name;
  h.alpn_protocols = std::move(alpn);
  return h;
}

// A CA that never answers: each exchange waits for its deadline or the end
// of its context.
class SilentCA final : public http::Transport {
 public:
  base::Result<http::ClientResponse> RoundTrip(const base::ContextPtr& ctx,
                                               const http::ClientRequest& req) override {
    ++calls;
    base::Duration wait =
        req.deadline.IsZero() ? std::chrono::hours(1) : req.deadline.Sub(base::Time::Now());
    if (wait.count() > 0 && ctx->SleepFor(wait)) return http::ErrCanceled();
    return http::ErrDeadlineExceeded();
  }
  std::atomic<int> calls{0};
};

std::string unbase64url(std::string_view s) {
  std::string b64(s);
  for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4 != 0) b64 += '=';
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n) - (b64.size() - s.size()));
  return out;
}

// A CA with one pending authorization whose challenge answer fails with a
// server error. Records the payload of every signed request.
class BrokenChallengeCA final : public http::Transport {
 public:
  base::Result<http::ClientResponse> RoundTrip(const base::ContextPtr&,
                                               const http::ClientRequest& req) override {
    http::ClientResponse resp;
    resp.status = 200;
    resp.header.Set("Replay-Nonce", "nonce");
    resp.header.Set("Content-Type", "application/json");
    if (req.method == "GET") {
      resp.body = R"({"newNonce":"https://ca/nonce","newAccount":"https://ca/acct",)"
                  R"("newOrder":"https://ca/order"})";
      return resp;
    }
    if (req.method == "HEAD") return resp;
    auto jws = base::json::Parse(req.body);
    std::string payload = unbase64url(jws->as_object().at("payload").as_string());
    {
      std::lock_guard<std::mutex> lock(mu);
      posts.emplace_back(req.url, payload);
    }
    if (req.url == "https://ca/acct") {
      resp.status = 201;
      resp.header.Set("Location", "https://ca/acct/1");
      resp.body = R"({"status":"valid"})";
    } else if (req.url == "https://ca/order") {
      resp.status = 201;
      resp.header.Set("Location", "https://ca/order/1");
      resp.body = R"({"status":"pending","authorizations":["https://ca/authz/1"],)"
                  R"("finalize":"https://ca/finalize/1"})";
    } else if (req.url == "https://ca/authz/1") {
      resp.body =
          payload.empty()
              ? R"({"status":"pending","identifier":{"type":"dns","value":"speed.example.com"},)"
                R"("challenges":[{"type":"tls-alpn-01","url":"https://ca/chall/1",)"
                R"("token":"tok","status":"pending"}]})"
              : R"({"status":"deactivated"})";
    } else if (req.url == "https://ca/chall/1") {
      if (on_challenge) on_challenge();
      resp.status = 500;
      resp.header.Set("Content-Type", "application/problem+json");
      resp.body = R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"boom"})";
    } else {
      resp.status = 404;
    }
    return resp;
  }

  std::function<void()> on_challenge;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> posts;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() /
            ("acme-manager-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
    rec_ = std::make_shared<RecordingTransport>(nullptr);  // every exchange fails
    now_ns_ = base::Time::Now().UnixNanos();
  }
  void TearDown() override { fs::remove_all(dir_); }

  Config config() {
    Config cfg;
    cfg.directory_url = "https://ca.invalid/dir";
    cfg.cache_dir = dir_;
    cfg.host_policy = IgnorePort(AllowHosts({kDomain}));
    cfg.client.transport = rec_;
    cfg.accept_tos = true;
    cfg.now = [this] { return base::Time::FromUnixNanos(now_ns_.load()); };
    cfg.logger = std::make_shared<base::Logger>(base::kDebug, [this](std::string_view r) {
      std::lock_guard<std::mutex> lock(mu_);
      records_.emplace_back(r);
    });
    cfg.renew_check_interval = std::chrono::milliseconds(10);
    return cfg;
  }

  // Writes a cache entry for kDomain valid from an hour before `at` for a day.
  tls::CertificatePtr writeCached(base::Time at) {
    auto cert = TLSALPN01Certificate(kDomain, "x", at);
    EXPECT_TRUE(cert.ok());
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/" + kDomain + ".pem")
        << *MarshalPrivateKeyPEM((*cert)->key.get()) << EncodePEMChain((*cert)->chain_der);
    return *cert;
  }

  void advance(base::Duration d) { now_ns_ += d.count(); }

  // Waits (bounded) until a record containing `text` has been logged n times.
  bool waitForRecords(const std::string& text, int n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        int seen = 0;
        for (const auto& r : records_) seen += r.find(text) != std::string::npos;
        if (seen >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string dir_;
  std::shared_ptr<RecordingTransport> rec_;
  std::atomic<int64_t> now_ns_;
  std::mutex mu_;
  std::vector<std::string> records_;
};

TEST_F(ManagerTest, RefusesBeforeAskingTheCA) {
  auto mgr = Manager::New(config());
  struct Case {
    tls::ClientHello hello;
    std::string err;
  } cases[] = {
      {hello(""), "acme: missing server name"},
      {hello("other.example.com"), "acme: host \"other.example.com\" not configured"},
      {hello("speed.example.com.."), "acme: host \"speed.example.com.\" not configured"},
      {hello(kDomain, {"acme-tls/1"}),
       "acme: no TLS-ALPN-01 challenge in progress for \"speed.example.com\""},
  };
  for (const auto& c : cases) {
    auto r = mgr->GetCertificate(c.hello);
    ASSERT_FALSE(r.ok()) << c.hello.server_name;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  EXPECT_TRUE(rec_->Log().empty());

  Config no_policy = config();
  no_policy.host_policy = nullptr;
  auto refusing = Manager::New(no_policy);
  EXPECT_FALSE(refusing->GetCertificate(hello(kDomain)).ok());
  EXPECT_TRUE(rec_->Log().empty());
}

TEST_F(ManagerTest, ServesTheCachedCertificateWithoutTheCA) {
  tls::CertificatePtr cached = writeCached(base::Time::FromUnixNanos(now_ns_));
  auto mgr = Manager::New(config());
  for (const char* name : {"speed.example.com", "SPEED.example.COM."}) {
    auto r = mgr->GetCertificate(hello(name, {"h2", "http/1.1"}));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)->chain_der, cached->chain_der);
    EXPECT_EQ(EVP_PKEY_eq((*r)->key.get(), cached->key.get()), 1);
    EXPECT_EQ((*r)->leaf_not_after, cached->leaf_not_after);
  }
  EXPECT_TRUE(rec_->Log().empty());
  auto settings = mgr->TLSConfig();
  EXPECT_EQ(settings.alpn_protocols, (std::vector<std::string>{"h2", "http/1.1", "acme-tls/1"}));
  EXPECT_TRUE(settings.get_certificate(hello(kDomain)).ok());
}

TEST_F(ManagerTest, UnusableCacheEntriesCountAsMissing) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
  } cases[] = {
      {"garbage", [&] { std::ofstream(dir_ + "/" + kDomain + ".pem") << "not a certificate"; }},
      {"expired",
       [&] { writeCached(base::Time::FromUnixNanos(now_ns_).Add(-std::chrono::hours(48))); }},
      {"another name's certificate",
       [&] {
         auto cert = TLSALPN01Certificate("other.example.com", "x", base::Time::Now());
         std::ofstream(dir_ + "/" + kDomain + ".pem")
             << *MarshalPrivateKeyPEM((*cert)->key.get()) << EncodePEMChain((*cert)->chain_der);
       }},
      {"a directory", [&] { fs::create_directories(dir_ + "/" + kDomain + ".pem"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.prepare();
    size_t before = rec_->Log().size();
    auto mgr = Manager::New(config());
    auto r = mgr->GetCertificate(hello(kDomain));
    ASSERT_FALSE(r.ok());
    // The CA was asked for a new certificate, which failed.
    EXPECT_GT(rec_->Log().size(), before);
    EXPECT_TRUE(r.error().Text().starts_with("acme: no certificate for speed.example.com: "))
        << r.error().Text();
  }
}

TEST_F(ManagerTest, FailedRenewalsBackOffWhileTheOldCertificateIsServed) {
  tls::CertificatePtr cached = writeCached(base::Time::FromUnixNanos(now_ns_));
  auto mgr = Manager::New(config());
  ASSERT_TRUE(mgr->GetCertificate(hello(kDomain)).ok());

  // A day's certificate is renewed 25h/3 before its end: 20 hours on, it is due.
  advance(std::chrono::hours(20));
  ASSERT_TRUE(waitForRecords(R"("retry_in":"1m0s")", 1));
  auto served = mgr->GetCertificate(hello(kDomain));
  ASSERT_TRUE(served.ok()) << served.error().Text();
  EXPECT_EQ((*served)->chain_der, cached->chain_der);

  advance(std::chrono::seconds(61));
  ASSERT_TRUE(waitForRecords(R"("retry_in":"2m0s")", 1));
  advance(std::chrono::seconds(121));
  ASSERT_TRUE(waitForRecords(R"("retry_in":"4m0s")", 1));
  EXPECT_TRUE(
      waitForRecords(R"("msg":"certificate renewal failed","domain":"speed.example.com")", 3));
  EXPECT_TRUE(mgr->GetCertificate(hello(kDomain)).ok());
}

TEST_F(ManagerTest, ACachedCertificateAlreadyDueIsRenewedWithoutWaitingForTheNextCheck) {
  // Issued 21 hours ago for a day: past its renewal point, not yet expired.
  writeCached(base::Time::FromUnixNanos(now_ns_).Add(-std::chrono::hours(20)));
  Config cfg = config();
  cfg.renew_check_interval = std::chrono::hours(1);
  auto mgr = Manager::New(cfg);
  ASSERT_TRUE(mgr->GetCertificate(hello(kDomain)).ok());
  EXPECT_TRUE(
      waitForRecords(R"("msg":"certificate renewal failed","domain":"speed.example.com")", 1));
}

TEST_F(ManagerTest, EndingTheContextEndsAWaitOnASilentCA) {
  auto silent = std::make_shared<SilentCA>();
  Config cfg = config();
  cfg.client.transport = silent;
  cfg.context = base::Context::Background();
  auto mgr = Manager::New(cfg);
  std::thread stopper([&] {
    while (silent->calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cfg.context->Stop();
  });
  auto r = mgr->GetCertificate(hello(kDomain));
  stopper.join();
  ASSERT_FALSE(r.ok());
  // Once stopped, the manager refuses to start new orders.
  auto again = mgr->GetCertificate(hello(kDomain));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "acme: certificate manager stopped");
}

TEST_F(ManagerTest, AHandshakeWaitsBoundedForASilentCA) {
  auto silent = std::make_shared<SilentCA>();
  Config cfg = config();
  cfg.client.transport = silent;
  cfg.order_timeout = std::chrono::milliseconds(100);
  cfg.request_timeout = std::chrono::milliseconds(100);
  auto mgr = Manager::New(cfg);
  auto r = mgr->GetCertificate(hello(kDomain));
  ASSERT_FALSE(r.ok());
}

TEST_F(ManagerTest, AnswersTLSALPN01WhileTheChallengeRunsAndDeactivatesWhenGivingUp) {
  auto ca = std::make_shared<BrokenChallengeCA>();
  Config cfg = config();
  cfg.client.transport = ca;
  auto mgr = Manager::New(cfg);
  base::Result<tls::CertificatePtr> validation = base::Error::New("not asked");
  ca->on_challenge = [&] { validation = mgr->GetCertificate(hello(kDomain, {"acme-tls/1"})); };

  auto r = mgr->GetCertificate(hello(kDomain));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "acme: no certificate for speed.example.com: tls-alpn-01: challenge: "
            "urn:ietf:params:acme:error:serverInternal: boom");

  // While the CA was told to validate, the validation certificate was served.
  ASSERT_TRUE(validation.ok()) << validation.error().Text();
  auto info = CheckLeaf((*validation)->chain_der, (*validation)->key.get(), kDomain);
  EXPECT_TRUE(info.ok());
  // Afterwards it is gone, and the pending authorization was deactivated.
  EXPECT_FALSE(mgr->GetCertificate(hello(kDomain, {"acme-tls/1"})).ok());
  std::lock_guard<std::mutex> lock(ca->mu);
  ASSERT_FALSE(ca->posts.empty());
  EXPECT_EQ(ca->posts.back(), std::make_pair(std::string("https://ca/authz/1"),
                                             std::string(R"({"status":"deactivated"})")));
  EXPECT_EQ(ca->posts.front().second, R"({"termsOfServiceAgreed":true})");
}

}  // namespace
}  // namespace acme
