// The certificate manager without a CA: host policy, validation hellos, the
// cache, and renewal failures. manager_pebble_test.cc covers the CA.
#include "acme/manager.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>

#include "acme/alpn_cert.h"
#include "acme/chain.h"
#include "acme/key.h"
#include "acme/testing/recording_transport.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "testing/temp_dir.h"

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

// A CA at https://ca/ whose directory and nonces (always "nonce") are
// answered here; every signed request goes to answer, with its payload and
// protected header decoded, and a response of status 200 with JSON content
// to fill in.
class FakeCA : public http::Transport {
 public:
  base::Result<http::ClientResponse> RoundTrip(const base::ContextPtr&,
                                               const http::ClientRequest& req) final {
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
    const auto& obj = jws->as_object();
    answer(req, unbase64url(obj.at("payload").as_string()),
           unbase64url(obj.at("protected").as_string()), resp);
    return resp;
  }

 protected:
  virtual void answer(const http::ClientRequest& req, const std::string& payload,
                      const std::string& header, http::ClientResponse& resp) = 0;
};

// A CA with one pending authorization whose challenge answer fails with a
// server error. Records the payload of every signed request.
class BrokenChallengeCA final : public FakeCA {
 public:
  void answer(const http::ClientRequest& req, const std::string& payload, const std::string&,
              http::ClientResponse& resp) override {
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
  }

  std::function<void()> on_challenge;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> posts;
};

// A CA that forgets accounts: each new-account creates account N (from 1),
// and new-order answers with `order_problems` in turn (the last one again
// when they run out). Records the URL, payload and protected header of
// every signed request.
class ForgetfulCA final : public FakeCA {
 public:
  void answer(const http::ClientRequest& req, const std::string& payload, const std::string& header,
              http::ClientResponse& resp) override {
    std::lock_guard<std::mutex> lock(mu);
    posts.push_back({req.url, payload, header});
    if (req.url == "https://ca/acct") {
      resp.status = 201;
      resp.header.Set("Location", "https://ca/acct/" + std::to_string(++accounts));
      resp.body = R"({"status":"valid"})";
    } else if (req.url == "https://ca/order") {
      std::string type = order_problems.empty() ? "serverInternal" : order_problems.front();
      if (order_problems.size() > 1) order_problems.erase(order_problems.begin());
      resp.status = type == "serverInternal" ? 500 : 403;
      resp.header.Set("Content-Type", "application/problem+json");
      resp.body = R"({"type":"urn:ietf:params:acme:error:)" + type + R"(","detail":"no"})";
    } else {
      resp.status = 404;
    }
  }

  struct Post {
    std::string url, payload, header;
  };
  std::mutex mu;
  std::vector<std::string> order_problems;
  std::vector<Post> posts;
  int accounts = 0;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = std::make_shared<RecordingTransport>(nullptr);  // every exchange fails
    now_ns_ = base::Time::Now().UnixNanos();
  }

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

  // A manager that reaches its CA through `ca`, under `context`.
  std::shared_ptr<Manager> managerOver(std::shared_ptr<http::Transport> ca,
                                       std::shared_ptr<base::Context> context) {
    Config cfg = config();
    cfg.client.transport = std::move(ca);
    cfg.context = std::move(context);
    return Manager::New(cfg);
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

  // Asks for a handshake's certificate; whether done was called before
  // the call returned, and the answer (waited for, bounded, when it was not).
  struct Answer {
    bool at_once = false;
    base::Result<tls::CertificatePtr> result = base::Error::New("no answer within 10 s");
  };
  static Answer askAsync(Manager& mgr, const tls::ClientHello& h) {
    auto p = std::make_shared<std::promise<base::Result<tls::CertificatePtr>>>();
    auto f = p->get_future();
    mgr.GetCertificateAsync(h, [p](base::Result<tls::CertificatePtr> r) { p->set_value(r); });
    Answer a;
    a.at_once = f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready) a.result = f.get();
    return a;
  }

  int countRecords(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    int seen = 0;
    for (const auto& r : records_) seen += r.find(text) != std::string::npos;
    return seen;
  }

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

  testkit::TempDir tmp_{"acme-manager-"};
  const std::string dir_ = tmp_.Path("cache");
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
  auto context = base::Context::Background();
  auto mgr = managerOver(silent, context);
  std::thread stopper([&] {
    while (silent->calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    context->Stop();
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

// While an attempt at the CA is under way for the domain, a handshake for it
// is answered later, and every hello that needs no attempt (a validation
// hello, a refused name) is answered within the call.
TEST_F(ManagerTest, HandshakesAreNeverHeldByTheCA) {
  auto silent = std::make_shared<SilentCA>();
  auto context = base::Context::Background();
  auto mgr = managerOver(silent, context);

  auto pending = std::make_shared<std::promise<base::Result<tls::CertificatePtr>>>();
  auto later = pending->get_future();
  mgr->GetCertificateAsync(
      hello(kDomain), [pending](base::Result<tls::CertificatePtr> r) { pending->set_value(r); });
  EXPECT_NE(later.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  struct Case {
    tls::ClientHello hello;
    std::string err;
  } cases[] = {
      {hello(kDomain, {"acme-tls/1"}),
       "acme: no TLS-ALPN-01 challenge in progress for \"speed.example.com\""},
      {hello("other.example.com"), "acme: host \"other.example.com\" not configured"},
      {hello(""), "acme: missing server name"},
  };
  for (const auto& c : cases) {
    Answer a = askAsync(*mgr, c.hello);
    EXPECT_TRUE(a.at_once) << c.hello.server_name;
    ASSERT_FALSE(a.result.ok());
    EXPECT_EQ(a.result.error().Text(), c.err);
  }

  // The attempt ends with the manager's context; its waiter is answered.
  context->Stop();
  ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(later.get().ok());
}

// After a failed attempt, handshakes are refused with its error, without
// asking the CA, until the back-off has passed: 1 minute, doubling, capped.
// The blocking callback (the issuer's attempts) is not held back.
TEST_F(ManagerTest, HandshakeOrdersBackOffAfterAFailedAttempt) {
  Config cfg = config();
  cfg.order_retry_max = std::chrono::minutes(3);
  auto mgr = Manager::New(cfg);
  struct Step {
    base::Duration advance;
    bool asks_ca;
  } steps[] = {
      {base::Duration(0), true},           // fails: back-off 1 minute
      {std::chrono::seconds(59), false},   // within it
      {std::chrono::seconds(2), true},     // fails: 2 minutes
      {std::chrono::seconds(119), false},  // within it
      {std::chrono::seconds(2), true},     // fails: 3 minutes (the cap)
      {std::chrono::seconds(179), false},  // within it
      {std::chrono::seconds(2), true},     // past it
  };
  std::string first_err;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    advance(steps[i].advance);
    size_t before = rec_->Log().size();
    Answer a = askAsync(*mgr, hello(kDomain));
    ASSERT_FALSE(a.result.ok());
    if (first_err.empty()) first_err = a.result.error().Text();
    EXPECT_TRUE(a.result.error().Text().starts_with("acme: no certificate for speed.example.com: "))
        << a.result.error().Text();
    if (steps[i].asks_ca) {
      EXPECT_GT(rec_->Log().size(), before);
    } else {
      EXPECT_TRUE(a.at_once);
      EXPECT_EQ(rec_->Log().size(), before);
      EXPECT_EQ(a.result.error().Text(), first_err);  // the stored reason
    }
  }
  // Within the back-off.
  size_t before = rec_->Log().size();
  EXPECT_FALSE(mgr->GetCertificate(hello(kDomain)).ok());
  EXPECT_GT(rec_->Log().size(), before);
}

// Once the served certificate has expired, one ERROR names it and the last
// renewal error; it is repeated only after an hour.
TEST_F(ManagerTest, AnExpiredCertificateIsReportedHourly) {
  // Valid from an hour ago for a day: renewed 20 hours on, expired at 24.
  writeCached(base::Time::FromUnixNanos(now_ns_));
  const int64_t not_after = base::Time::FromUnixNanos(now_ns_).Unix() + 24 * 3600;
  auto mgr = Manager::New(config());
  ASSERT_TRUE(mgr->GetCertificate(hello(kDomain)).ok());
  const std::string failed = R"("msg":"certificate renewal failed")";
  const std::string expired = R"("msg":"certificate expired")";

  advance(std::chrono::hours(20));
  ASSERT_TRUE(waitForRecords(failed, 1));
  EXPECT_EQ(countRecords(expired), 0);

  advance(std::chrono::hours(5));  // expired an hour ago
  ASSERT_TRUE(waitForRecords(expired, 1));
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string rec;
    for (const auto& r : records_) {
      if (r.find(expired) != std::string::npos) rec = r;
    }
    auto obj = base::json::Parse(rec);
    ASSERT_TRUE(obj.ok()) << rec;
    const auto& o = obj->as_object();
    EXPECT_EQ(o.at("level").as_string(), "ERROR");
    EXPECT_EQ(o.at("domain").as_string(), kDomain);
    auto t = base::ParseRFC3339(std::string(o.at("not_after").as_string()));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->Unix(), not_after);
    EXPECT_TRUE(std::string(o.at("err").as_string()).starts_with("acme: no certificate for"))
        << rec;
  }

  // Renewals go on failing; the record waits for the hour. Each renewal
  // failure is followed by the check, so after the next failure the check
  // that followed the previous one has run.
  int failures = countRecords(failed);
  advance(std::chrono::minutes(30));
  ASSERT_TRUE(waitForRecords(failed, failures + 1));
  advance(std::chrono::minutes(10));
  ASSERT_TRUE(waitForRecords(failed, failures + 2));
  EXPECT_EQ(countRecords(expired), 1);

  advance(std::chrono::minutes(25));
  ASSERT_TRUE(waitForRecords(expired, 2));
}

// A flight whose thread cannot be started fails at once and leaves nothing
// that later callers would wait on.
TEST_F(ManagerTest, AnAttemptThatCannotStartLeavesNoFlightBehind) {
  Config cfg = config();
  std::atomic<int> starts{0};
  cfg.start_thread = [&](std::function<void()> run) -> std::thread {
    if (starts++ == 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(run));
  };
  cfg.order_timeout = std::chrono::seconds(5);
  auto mgr = Manager::New(cfg);
  auto first = mgr->GetCertificate(hello(kDomain));
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().Text().starts_with(
      "acme: cannot start obtaining the certificate of \"speed.example.com\": "))
      << first.error().Text();
  EXPECT_TRUE(rec_->Log().empty());

  auto second = mgr->GetCertificate(hello(kDomain));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Text().starts_with("acme: no certificate for speed.example.com: "))
      << second.error().Text();
  EXPECT_FALSE(rec_->Log().empty());
}

// When the CA no longer knows the account, the key is registered again once
// (terms agreed as before) and the order repeated with the new account;
// other refusals are not.
TEST_F(ManagerTest, AForgottenAccountIsRegisteredAgainOnce) {
  struct Case {
    std::vector<std::string> order_problems;
    std::vector<std::string> want;  // the signed requests, in order
  } cases[] = {
      {{"accountDoesNotExist", "serverInternal"},
       {"https://ca/acct", "https://ca/order", "https://ca/acct", "https://ca/order"}},
      {{"unauthorized", "serverInternal"},
       {"https://ca/acct", "https://ca/order", "https://ca/acct", "https://ca/order"}},
      {{"accountDoesNotExist"},
       {"https://ca/acct", "https://ca/order", "https://ca/acct", "https://ca/order"}},
      {{"serverInternal"}, {"https://ca/acct", "https://ca/order"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order_problems.front());
    auto ca = std::make_shared<ForgetfulCA>();
    ca->order_problems = c.order_problems;
    Config cfg = config();
    cfg.client.transport = ca;
    cfg.cache_dir.clear();
    auto mgr = Manager::New(cfg);
    auto r = mgr->GetCertificate(hello(kDomain));
    ASSERT_FALSE(r.ok());
    std::lock_guard<std::mutex> lock(ca->mu);
    std::vector<std::string> urls;
    for (const auto& p : ca->posts) urls.push_back(p.url);
    EXPECT_EQ(urls, c.want);
    if (c.want.size() == 4) {
      EXPECT_EQ(ca->posts[2].payload, R"({"termsOfServiceAgreed":true})");
      EXPECT_NE(ca->posts[3].header.find(R"("kid":"https://ca/acct/2")"), std::string::npos)
          << ca->posts[3].header;
    }
  }
}

}  // namespace
}  // namespace acme
