/*
 * Runs the issuer against a scripted manager, a fake clock and captured logs, and checks its
 * state, its log records and which handshakes get through. Fixture ties these together: a test
 * queues answers on the manager, builds an issuer, drives it with Run or runOnce, then reads the
 * records and the manager's call count. The fake clock moves only the countdown in the refusal
 * text, while the wait between attempts runs in real time. Tests of that wait therefore use a 1ms
 * delay, or cut a 30 minute one short from another thread.
 */
#include "acmecert/issuer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/rfc3339.h"
#include "testing/ca.h"
#include "testing/clock.h"
#include "testing/log_capture.h"

namespace acmecert {
namespace {

namespace bj = boost::json;

constexpr char kDomain[] = "speed.example.com";

using testkit::FakeClock;
using testkit::LogCapture;

// Boost.JSON objects iterate in insertion order, so comparing this list checks the order of the
// fields as well as their names.
std::vector<std::string> keys(const bj::object& o) {
  std::vector<std::string> k;
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}

// A missing key makes at() throw, which fails the test instead of yielding an empty string.
std::string str(const bj::object& o, const char* key) { return std::string(o.at(key).as_string()); }

// The certificate manager's callback, scripted per call.
class FakeManager {
 public:
  using Answer = std::function<base::Result<tls::CertificatePtr>(const tls::ClientHello&)>;
  tls::GetCertificateFunc Fn() {
    // The callback captures this, so the manager must outlive every issuer built on it. Tests
    // declare the issuer after the Fixture, which destroys the issuer first.
    return [this](const tls::ClientHello& hello) {
      Answer a;
      {
        std::lock_guard lock(mu_);
        hellos_.push_back(hello);
        // Queued answers are used up in order, one per call; once they are gone, the fallback
        // answers each further call.
        if (!script_.empty()) {
          a = script_.front();
          script_.erase(script_.begin());
        } else {
          a = fallback_;
        }
      }
      // Called on a copy after mu_ is released, so an answer may take its time or use the manager
      // itself without deadlock.
      return a(hello);
    };
  }
  void Then(Answer a) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(a));
  }
  void Otherwise(Answer a) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(a);
  }
  std::vector<tls::ClientHello> Hellos() {
    std::lock_guard lock(mu_);
    return hellos_;
  }
  // Counts the issuer's own attempts and forwarded handshakes alike, so one attempt followed by
  // one forwarded handshake gives 2.
  size_t Calls() { return Hellos().size(); }

 private:
  std::mutex mu_;
  std::vector<Answer> script_;
  // An unplanned call gets an error with a text of its own, so it shows up in the test's output
  // rather than as an empty function call.
  Answer fallback_ = [](const tls::ClientHello&) -> base::Result<tls::CertificatePtr> {
    return base::Error::New("acme: no answer scripted");
  };
  std::vector<tls::ClientHello> hellos_;
};

FakeManager::Answer fails(std::string text) {
  return [text](const tls::ClientHello&) -> base::Result<tls::CertificatePtr> {
    return base::Error::New(text);
  };
}

FakeManager::Answer gives(tls::Certificate cert) {
  // Built once and shared: every call of the answer returns the same certificate object.
  auto ptr = std::make_shared<const tls::Certificate>(std::move(cert));
  return [ptr](const tls::ClientHello&) -> base::Result<tls::CertificatePtr> { return ptr; };
}

// A transport that answers with one authorization whose challenge failed.
class CAAnswer : public http::Transport {
 public:
  explicit CAAnswer(std::string detail) : detail_(std::move(detail)) {}
  base::Result<http::ClientResponse> RoundTrip(const base::ContextPtr&,
                                               const http::ClientRequest&) override {
    http::ClientResponse r;
    r.status = 200;
    r.header.Set("Content-Type", "application/json");
    // detail_ is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
    // With "connection refused" the recorder's reason reads "http-01: connection refused", as
    // FailureRecord expects.
    r.body = R"({"challenges":[{"type":"http-01","status":"invalid","error":{"detail":")" +
             detail_ + R"("}}]})";
    return r;
  }

 private:
  std::string detail_;
};

// One exchange in which the certificate authority reports a failed challenge.
void reportFailure(CAErrors& errs) {
  // A failed ASSERT leaves only this helper, not the test that called it. The reason stays in errs
  // until someone takes it.
  ASSERT_TRUE(errs.RoundTrip(base::Context::Background(), http::ClientRequest{}).ok());
}

struct Fixture {
  FakeClock clock;
  LogCapture logs;
  FakeManager manager;
  std::shared_ptr<CAErrors> ca_errors =
      std::make_shared<CAErrors>(std::make_shared<CAAnswer>("connection refused"));

  // GetCertificateAsync is left unset, so asynchronous handshakes take the path that falls back to
  // the blocking callback. The issuer uses the fixture's members and must not outlive it.
  std::shared_ptr<Issuer> issuer(int port = 443) {
    Config cfg;
    cfg.Domain = kDomain;
    cfg.HTTPSPort = port;
    cfg.GetCertificate = manager.Fn();
    cfg.CAErrors = ca_errors;
    cfg.RetryAfter = 30 * base::kMinute;
    cfg.Logger = logs.Logger();
    cfg.Now = clock.Fn();
    return New(cfg);
  }
  // One attempt: Run with a context that has already ended.
  static void runOnce(Issuer& issuer) {
    auto ctx = base::Context::Background();
    // Run makes its attempt before it checks the context, and a failed attempt's wait then ends at
    // once because the context is already stopped. The issuer is left ready or failed, with no
    // loop running.
    ctx->Stop();
    issuer.Run(ctx);
  }
};

tls::ClientHello helloFor(std::string name, std::vector<std::string> alpn = {}) {
  tls::ClientHello h;
  h.server_name = std::move(name);
  h.alpn_protocols = std::move(alpn);
  return h;
}

TEST(IssuerTest, ReadyWithParsedLeafOrDER) {
  const int64_t not_after = 1775001600;  // 2026-04-01T00:00:00Z
  tls::Certificate parsed;
  parsed.leaf_not_after = base::Time::FromUnix(not_after);
  tls::Certificate der;
  // The second certificate ends 999 seconds later, so the logged time shows that the first of the
  // chain was read.
  der.chain_der = {testkit::SelfSignedDER(kDomain, not_after),
                   testkit::SelfSignedDER(kDomain, not_after + 999)};
  // Each certificate gets its own Fixture, which keeps the record and call counts at those of a
  // single attempt.
  for (const tls::Certificate& cert : {parsed, der}) {
    Fixture f;
    f.manager.Then(gives(cert));
    auto issuer = f.issuer();
    issuer->Run(base::Context::Background());  // returns once ready
    EXPECT_EQ(issuer->state(), Issuer::kReady);

    auto records = f.logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(str(records[0], "level"), "INFO");
    EXPECT_EQ(str(records[0], "msg"), "certificate ready");
    EXPECT_EQ(keys(records[0]),
              (std::vector<std::string>{"time", "level", "msg", "domain", "not_after"}));
    EXPECT_EQ(str(records[0], "domain"), kDomain);
    auto logged = base::ParseRFC3339(str(records[0], "not_after"));
    ASSERT_TRUE(logged.ok());
    EXPECT_EQ(logged->Unix(), not_after);

    // The attempt's hello selects the ECDSA P-256 certificate of the domain.
    auto hellos = f.manager.Hellos();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].server_name, kDomain);
    EXPECT_EQ(hellos[0].signature_schemes, std::vector<uint16_t>{0x0403});
    EXPECT_EQ(hellos[0].supported_curves, std::vector<uint16_t>{23});
    EXPECT_EQ(hellos[0].cipher_suites, std::vector<uint16_t>{0xC02B});
    EXPECT_TRUE(hellos[0].alpn_protocols.empty());

    // From now on handshakes go straight to the manager.
    f.manager.Otherwise(gives(cert));
    // Goes past the 30 minute retry delay to show that the ready state does not lapse with time.
    f.clock.Advance(40 * base::kMinute);
    EXPECT_TRUE(issuer->GetCertificate(helloFor(kDomain)).ok());
    // One call from the attempt and one from the handshake.
    EXPECT_EQ(f.manager.Calls(), 2u);
  }
}

TEST(IssuerTest, FailureRecord) {
  struct Case {
    const char* name;
    FakeManager::Answer answer;
    bool ca_reports;
    int port;
    std::string want_err;
    std::string want_needs;
  };
  const std::string needs443 =
      "port 80 or 443 of speed.example.com must reach this program from the internet";
  const std::string needs444 =
      "port 80 of speed.example.com must reach this program from the internet: Let's Encrypt "
      "validates only on port 80 or 443, and HTTPS is on port 444";
  // A certificate with an empty chain and a null pointer reach the same error text by different
  // routes: the first through expiry, the second through attempt's own null check. The port 444
  // case also covers the longer text about the needed port.
  const std::vector<Case> cases = {
      {"manager error", fails("acme: authorization failed"), false, 443,
       "acme: authorization failed", needs443},
      {"reasons replace the manager's error", fails("acme: authorization failed"), true, 444,
       "http-01: connection refused", needs444},
      {"empty certificate", gives(tls::Certificate{}), false, 443, "empty certificate", needs443},
      {"no certificate at all",
       [](const tls::ClientHello&) -> base::Result<tls::CertificatePtr> {
         return tls::CertificatePtr();
       },
       false, 443, "empty certificate", needs443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    CAErrors* errs = f.ca_errors.get();
    bool report = c.ca_reports;
    FakeManager::Answer answer = c.answer;
    f.manager.Then([errs, report, answer](const tls::ClientHello& h) {
      // The reason has to arrive during the manager's call: attempt throws away whatever was
      // recorded before it, and collects again once the call has returned.
      if (report) errs->RoundTrip(base::Context::Background(), http::ClientRequest{});
      return answer(h);
    });
    auto issuer = f.issuer(c.port);
    Fixture::runOnce(*issuer);
    EXPECT_EQ(issuer->state(), Issuer::kFailed);
    auto records = f.logs.Records();
    ASSERT_EQ(records.size(), 1u);
    const bj::object& r = records[0];
    EXPECT_EQ(keys(r), (std::vector<std::string>{"time", "level", "msg", "domain", "err",
                                                 "https_port", "needs", "retry_in"}));
    EXPECT_EQ(str(r, "level"), "ERROR");
    EXPECT_EQ(str(r, "msg"), "certificate not issued");
    EXPECT_EQ(str(r, "domain"), kDomain);
    EXPECT_EQ(str(r, "err"), c.want_err);
    EXPECT_EQ(r.at("https_port").as_int64(), c.port);
    EXPECT_EQ(str(r, "needs"), c.want_needs);
    EXPECT_EQ(str(r, "retry_in"), "30m0s");
    EXPECT_EQ(errs->take(), "");  // the issuer consumed the reasons
  }
}

TEST(IssuerTest, UnparsableLeafFails) {
  Fixture f;
  tls::Certificate garbage;
  // The chain is not empty, so expiry gets past its own check and the error comes from the X.509
  // parser. Only its prefix is compared below.
  garbage.chain_der = {"not a certificate"};
  f.manager.Then(gives(garbage));
  auto issuer = f.issuer();
  Fixture::runOnce(*issuer);
  EXPECT_EQ(issuer->state(), Issuer::kFailed);
  auto records = f.logs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(str(records[0], "err").starts_with("x509: ")) << str(records[0], "err");
}

TEST(IssuerTest, StaleReasonsAreNotAttributedToTheAttempt) {
  Fixture f;
  // Recorded before Run starts, so the attempt must drop it and log the manager's own error.
  reportFailure(*f.ca_errors);
  f.manager.Then(fails("acme: rate limited"));
  auto issuer = f.issuer();
  Fixture::runOnce(*issuer);
  auto records = f.logs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(str(records[0], "err"), "acme: rate limited");
}

TEST(IssuerTest, RefusalTextCountsDownToTheNextAttempt) {
  struct Case {
    base::Duration after_failure;
    std::string want_left;
  };
  // The delay is 30 minutes, or 1800s, and the fake clock stands still unless advanced. After
  // 18.4s there are 1781.6s left, which round to 1782s, or 29m42s. Past the due time the remainder
  // turns negative and is printed as such, since the refusal lasts until the next attempt starts,
  // whatever the clock says.
  const std::vector<Case> cases = {
      {18 * base::kSecond, "29m42s"},
      {base::Duration(0), "30m0s"},
      {18 * base::kSecond + 400 * base::kMillisecond, "29m42s"},
      {17 * base::kSecond + 500 * base::kMillisecond, "29m43s"},  // 29m42.5s: half rounds up
      {30 * base::kMinute, "0s"},
      {30 * base::kMinute + 2 * base::kSecond, "-2s"},
      {30 * base::kMinute + 2500 * base::kMillisecond, "-3s"},  // half away from zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_left);
    Fixture f;
    // Kept in a variable so that base::Is can look for this same error inside the refusal, which
    // proves that it was wrapped and not just copied as text.
    const base::Error manager_err = base::Error::New("acme: order failed");
    f.manager.Then([manager_err](const tls::ClientHello&) -> base::Result<tls::CertificatePtr> {
      return manager_err;
    });
    auto issuer = f.issuer();
    Fixture::runOnce(*issuer);
    f.clock.Advance(c.after_failure);
    auto res = issuer->GetCertificate(helloFor(kDomain));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Text(), "certificate for speed.example.com not issued, next attempt in " +
                                      c.want_left + ": acme: order failed");
    EXPECT_TRUE(base::Is(res.error(), manager_err));
    EXPECT_EQ(f.manager.Calls(), 1u);  // the handshake never reached the manager
  }
}

TEST(IssuerTest, WhichHandshakesAreRefusedAfterAFailure) {
  struct Case {
    std::string name;
    std::vector<std::string> alpn;
    bool refused;
  };
  // The name is compared without regard to case and after removing one trailing dot:
  // "speed.example.com.." keeps a dot and does not match, and "." becomes empty. The validation
  // protocol is let through only when offered alone; together with "h2" the handshake counts as an
  // ordinary one and is refused.
  const std::vector<Case> cases = {
      {"speed.example.com", {}, true},
      {"SPEED.Example.Com", {}, true},
      {"speed.example.com.", {}, true},
      {"Speed.Example.COM.", {"h2", "http/1.1"}, true},
      {"speed.example.com..", {}, false},
      {"speed.example.com", {"acme-tls/1"}, false},
      {"speed.example.com", {"acme-tls/1", "h2"}, true},
      {"other.example.com", {}, false},
      {"", {}, false},
      {".", {}, false},
  };
  Fixture f;
  f.manager.Then(fails("acme: order failed"));
  // Answers the handshakes that get through, with a text that cannot be mistaken for the refusal.
  f.manager.Otherwise(fails("acme: host not allowed"));
  auto issuer = f.issuer();
  // No loop runs after this, so the issuer stays failed and one fixture can serve all cases.
  Fixture::runOnce(*issuer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.alpn.size()));
    // The blocking and the asynchronous callback decide alike.
    for (bool async : {false, true}) {
      SCOPED_TRACE(async ? "async" : "blocking");
      // The manager's count keeps growing over the cases, so each check compares against the count
      // just before its own handshake.
      size_t before = f.manager.Calls();
      // Stays in place if the callback is never run, and then matches neither expected text.
      base::Result<tls::CertificatePtr> res = base::Error::New("not answered");
      if (async) {
        // Capturing res by reference works because both paths taken here, the refusal and the
        // blocking fallback, call done before GetCertificateAsync returns.
        issuer->GetCertificateAsync(helloFor(c.name, c.alpn),
                                    [&](base::Result<tls::CertificatePtr> r) { res = r; });
      } else {
        res = issuer->GetCertificate(helloFor(c.name, c.alpn));
      }
      ASSERT_FALSE(res.ok());
      if (c.refused) {
        EXPECT_TRUE(res.error().Text().starts_with("certificate for speed.example.com not issued"));
        EXPECT_EQ(f.manager.Calls(), before);
      } else {
        EXPECT_EQ(res.error().Text(), "acme: host not allowed");
        ASSERT_EQ(f.manager.Calls(), before + 1);
        EXPECT_EQ(f.manager.Hellos().back().server_name, c.name);  // passed on unchanged
        EXPECT_EQ(f.manager.Hellos().back().alpn_protocols, c.alpn);
      }
    }
  }
}

TEST(IssuerTest, HandshakesReachTheManagerWhileIssuing) {
  Fixture f;
  tls::Certificate cert;
  cert.leaf_not_after = base::Time::FromUnix(1775001600);
  f.manager.Otherwise(gives(cert));
  auto issuer = f.issuer();
  // Run is never called: a new issuer starts out issuing, and handshakes already pass through to
  // the manager.
  EXPECT_EQ(issuer->state(), Issuer::kIssuing);
  auto res = issuer->GetCertificate(helloFor(kDomain));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ((*res)->leaf_not_after, cert.leaf_not_after);
}

TEST(IssuerTest, RetriesUntilACertificateIsObtained) {
  Fixture f;
  f.manager.Then(fails("acme: first"));
  f.manager.Then(fails("acme: second"));
  tls::Certificate cert;
  cert.leaf_not_after = base::Time::FromUnix(1775001600);
  f.manager.Then(gives(cert));
  Config cfg;
  cfg.Domain = kDomain;
  cfg.GetCertificate = f.manager.Fn();
  // Short enough to wait out for real, so two failures cost about 2ms before the third attempt
  // succeeds.
  cfg.RetryAfter = base::kMillisecond;
  cfg.Logger = f.logs.Logger();
  auto issuer = New(cfg);  // no CAErrors recorder, system clock
  // The context is never stopped, so a return from Run means that a certificate was obtained.
  issuer->Run(base::Context::Background());
  EXPECT_EQ(issuer->state(), Issuer::kReady);
  auto records = f.logs.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(str(records[0], "err"), "acme: first");
  EXPECT_EQ(str(records[0], "retry_in"), "1ms");
  EXPECT_EQ(str(records[1], "err"), "acme: second");
  EXPECT_EQ(str(records[2], "msg"), "certificate ready");
  EXPECT_EQ(f.manager.Calls(), 3u);
}

TEST(IssuerTest, RunEndsWithTheContext) {
  Fixture f;
  f.manager.Otherwise(fails("acme: down"));
  auto issuer = f.issuer();  // retries after 30 minutes
  auto ctx = base::Context::Background();
  std::thread run([&] { issuer->Run(ctx); });
  while (f.logs.Records().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The record appears after the state is set but perhaps before Run begins to wait. Either way
  // Run ends, because the wait checks the context before it sleeps.
  ctx->Stop();
  run.join();
  EXPECT_EQ(f.manager.Calls(), 1u);
  EXPECT_EQ(issuer->state(), Issuer::kFailed);  // handshakes keep being refused
  EXPECT_FALSE(issuer->GetCertificate(helloFor(kDomain)).ok());
  // Still 1: the refused handshake did not reach the manager, and no second attempt was made.
  EXPECT_EQ(f.manager.Calls(), 1u);
}

TEST(IssuerTest, RetryNowCutsTheWaitOnlyAfterAFailure) {
  Fixture f;
  f.manager.Then(fails("acme: down"));
  tls::Certificate cert;
  cert.leaf_not_after = base::Time::FromUnix(1775001600);
  f.manager.Then(gives(cert));
  auto issuer = f.issuer();          // retries after 30 minutes
  // A request turned down here leaves no flag behind that could cut a later wait short.
  EXPECT_FALSE(issuer->RetryNow());  // nothing has failed yet
  auto ctx = base::Context::Background();
  std::thread run([&] { issuer->Run(ctx); });
  while (f.logs.Records().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Run may not be waiting yet; the request is remembered and ends the wait as soon as it starts.
  EXPECT_TRUE(issuer->RetryNow());
  run.join();  // the second attempt succeeds long before the 30 minutes
  EXPECT_EQ(issuer->state(), Issuer::kReady);
  // The failed attempt and the one that RetryNow brought forward.
  EXPECT_EQ(f.manager.Calls(), 2u);
  EXPECT_FALSE(issuer->RetryNow());
  // Shows that Run returned because of the certificate and not because its context had ended.
  EXPECT_FALSE(ctx->Stopped());
}

}  // namespace
}  // namespace acmecert
