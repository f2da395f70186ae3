// The certificate manager against a real ACME CA: Pebble, started for each
// test on free loopback ports. Pebble validates TLS-ALPN-01 on its tls_port
// and HTTP-01 on its http_port of 127.0.0.1, where the tests run the
// program's HTTPS server with the manager's TLS settings and its HTTP server
// with the manager's handler (or nothing).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "acme/chain.h"
#include "acme/key.h"
#include "acme/manager.h"
#include "acme/testing/loopback.h"
#include "acme/testing/pebble_fixture.h"
#include "acme/testing/recording_transport.h"
#include "base/json.h"
#include "testing/temp_dir.h"

namespace acme {
namespace {

namespace fs = std::filesystem;
using testing::Exchange;
using testing::Pebble;
using testing::PebbleOptions;
using testing::RecordingTransport;

// An empty `alpn` makes an ordinary hello; exactly {"acme-tls/1"} makes a validation hello, which
// the manager answers only from a challenge in progress.
tls::ClientHello hello(const std::string& name, std::vector<std::string> alpn = {}) {
  tls::ClientHello h;
  h.server_name = name;
  h.alpn_protocols = std::move(alpn);
  return h;
}

// "type: detail" of every invalid challenge in the JSON answers of the CA,
// each once, read the way a wrapping transport (the CA error capture) reads
// them.
std::vector<std::string> challengeFailures(const std::vector<Exchange>& log) {
  std::vector<std::string> out;
  for (const Exchange& e : log) {
    // Matching by prefix lets a parameter such as "; charset=utf-8" through, while
    // "application/problem+json" answers are left out.
    if (!e.content_type.starts_with("application/json")) continue;
    auto v = base::json::Parse(e.body);
    // Only authorizations carry "challenges"; directory, account and order answers are passed over
    // here.
    if (!v.ok() || !v->is_object() || !v->as_object().contains("challenges")) continue;
    for (const auto& ch : v->as_object().at("challenges").as_array()) {
      const auto& c = ch.as_object();
      if (c.contains("error") && c.at("status") == "invalid") {
        std::string reason = std::string(c.at("type").as_string()) + ": " +
                             std::string(c.at("error").at("detail").as_string());
        // An authorization can be polled again after it failed, so the same reason may come up
        // several times. The first sighting is kept in log order, which lets tests expect
        // tls-alpn-01 at index 0 and http-01 at index 1.
        if (std::find(out.begin(), out.end(), reason) == out.end()) out.push_back(reason);
      }
    }
  }
  return out;
}

// Challenge types that the CA reported valid.
std::set<std::string> validChallenges(const std::vector<Exchange>& log) {
  // A set, so an authorization fetched several times after it became valid still counts once, and
  // a test can compare the whole result with the one type it expects.
  std::set<std::string> out;
  for (const Exchange& e : log) {
    auto v = base::json::Parse(e.body);
    if (!v.ok() || !v->is_object() || !v->as_object().contains("challenges")) continue;
    for (const auto& ch : v->as_object().at("challenges").as_array()) {
      if (ch.as_object().at("status") == "valid") {
        out.insert(std::string(ch.as_object().at("type").as_string()));
      }
    }
  }
  return out;
}

class ManagerPebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records also come from the manager's own threads, hence the lock. The callback holds `this`;
    // the managers are locals of the test bodies, so they are gone before the fixture's members
    // are.
    logger_ = std::make_shared<base::Logger>(base::kDebug, [this](std::string_view rec) {
      std::lock_guard<std::mutex> lock(log_mu_);
      records_.emplace_back(rec);
    });
  }
  void TearDown() override {
    // `pebble_` is null when the test was skipped or Pebble failed to start. After the restart
    // test this is a second Stop on the same object.
    if (pebble_) pebble_->Stop();
  }

  // Starts Pebble (START_PEBBLE skips the test when it is not installed).
  bool startPebble(PebbleOptions opts = {}) {
    // ADD_FAILURE records the failure but does not leave the test, so the false result is what
    // makes START_PEBBLE return from the test body.
    auto p = Pebble::Start(opts);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().Text();
      return false;
    }
    pebble_ = std::move(*p);
    return true;
  }

  // Needs a started Pebble, since the directory URL is read from it. Every config of one test
  // names the same cache directory, so a second manager finds what the first one stored.
  Config config(std::vector<std::string> hosts, std::shared_ptr<http::Transport> transport) {
    Config cfg;
    cfg.directory_url = pebble_->DirectoryURL();
    cfg.cache_dir = cache_dir_;
    cfg.host_policy = IgnorePort(AllowHosts(std::move(hosts)));
    cfg.client.transport = std::move(transport);
    cfg.accept_tos = true;
    cfg.logger = logger_;
    cfg.order_timeout = std::chrono::seconds(30);
    cfg.poll_interval = std::chrono::milliseconds(50);
    return cfg;
  }

  std::shared_ptr<RecordingTransport> recorder() {
    return std::make_shared<RecordingTransport>(http::DefaultTransport());
  }

  // Looks for the complete "msg" pair with its closing quote, so a longer message with the same
  // beginning, or the same words in another field, is not counted.
  int countRecords(std::string_view msg) {
    std::lock_guard<std::mutex> lock(log_mu_);
    int n = 0;
    for (const auto& r : records_) {
      if (r.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) ++n;
    }
    return n;
  }

  std::string allRecords() {
    std::lock_guard<std::mutex> lock(log_mu_);
    std::string s;
    for (const auto& r : records_) s += r;
    return s;
  }

  // The mask keeps the permission bits and drops the file type. If stat fails, the zeroed struct
  // gives mode 0, which matches none of the expected modes.
  static mode_t mode(const std::string& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::unique_ptr<Pebble> pebble_;
  // Must be declared before `cache_dir_`, whose initialiser calls it: members are initialised in
  // the order of their declaration.
  testkit::TempDir tmp_{"acme-pebble-"};
  const std::string cache_dir_ = tmp_.Path("cache");
  base::LoggerPtr logger_;
  std::mutex log_mu_;
  std::vector<std::string> records_;
};

// A macro, because both the skip and the `return` have to leave the test body itself. The variadic
// parameter lets an options initialiser containing commas pass through whole.
#define START_PEBBLE(...)                                 \
  do {                                                    \
    if (!testing::PebbleInstalled())                      \
      GTEST_SKIP() << "pebble is not installed "          \
                      "(scripts/setup-deps installs it)"; \
    if (!startPebble(__VA_ARGS__)) return;                \
  } while (0)

TEST_F(ManagerPebbleTest, ObtainsThroughTLSALPN01AndKeepsItInPrivateFiles) {
  START_PEBBLE();
  const std::string domain = "tls.example.test";
  auto rec = recorder();
  auto mgr = Manager::New(config({domain}, rec));
  // The server has to listen before a certificate is asked for: Pebble connects to this port while
  // GetCertificate is waiting. HTTPHandler is not called, so HTTP-01 stays off and cannot hide a
  // TLS-ALPN-01 failure.
  auto tls_server = testing::LoopbackServer::StartTLS(pebble_->tls_port(), mgr->TLSConfig());
  ASSERT_TRUE(tls_server.ok()) << tls_server.error().Text();

  auto cert = mgr->GetCertificate(hello(domain));
  ASSERT_TRUE(cert.ok()) << cert.error().Text();
  const tls::Certificate& c = **cert;
  ASSERT_EQ(c.chain_der.size(), 2u);  // leaf and Pebble's intermediate
  EXPECT_TRUE(IsP256(c.key.get()));
  auto info = CheckLeaf(c.chain_der, c.key.get(), domain);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(c.leaf_not_after, info->not_after);
  EXPECT_FALSE(pebble_->VerifyChain(c.chain_der)) << pebble_->VerifyChain(c.chain_der).Text();
  EXPECT_EQ(validChallenges(rec->Log()), std::set<std::string>{"tls-alpn-01"});
  EXPECT_EQ(countRecords("certificate obtained"), 1);

  // The certificate is what a browser's handshake gets; the validation
  // certificate is gone once the challenge is over.
  auto hs = testing::Handshake((*tls_server)->port(), domain, {"h2", "http/1.1"});
  ASSERT_TRUE(hs.ok()) << hs.error().Text();
  EXPECT_EQ(hs->leaf_der, c.chain_der[0]);
  // The client and kALPNProtocols both put "h2" first; the loopback server still settles on
  // "http/1.1".
  EXPECT_EQ(hs->alpn, "http/1.1");
  EXPECT_FALSE(mgr->GetCertificate(hello(domain, {"acme-tls/1"})).ok());
  // Upper case and a trailing dot name the same certificate.
  auto again = mgr->GetCertificate(hello("TLS.Example.Test."));
  ASSERT_TRUE(again.ok());
  // Compares pointers, not contents: the second name must yield the very object held in memory,
  // not a copy loaded or ordered again.
  EXPECT_EQ(*again, *cert);

  EXPECT_EQ(mode(cache_dir_), 0700u);
  EXPECT_EQ(mode(cache_dir_ + "/acme_account.key"), 0600u);
  EXPECT_EQ(mode(cache_dir_ + "/" + domain + ".pem"), 0600u);
  // Keys never reach the log.
  EXPECT_EQ(allRecords().find("PRIVATE KEY"), std::string::npos);
}

TEST_F(ManagerPebbleTest, FallsBackToHTTP01WhenTLSALPN01CannotReach) {
  START_PEBBLE();
  const std::string domain = "http.example.test";
  auto rec = recorder();
  auto mgr = Manager::New(config({domain}, rec));
  // Nothing listens on the TLS-ALPN-01 port.
  auto http_server = testing::LoopbackServer::StartHTTP(pebble_->http_port(), mgr->HTTPHandler());
  ASSERT_TRUE(http_server.ok()) << http_server.error().Text();

  auto cert = mgr->GetCertificate(hello(domain));
  ASSERT_TRUE(cert.ok()) << cert.error().Text();
  EXPECT_FALSE(pebble_->VerifyChain((*cert)->chain_der));
  auto failures = challengeFailures(rec->Log());
  // Exactly one failure, the TLS-ALPN-01 one, shows that the fallback order succeeded at its first
  // validation.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("tls-alpn-01: ")) << failures[0];
  EXPECT_EQ(validChallenges(rec->Log()), std::set<std::string>{"http-01"});
}

TEST_F(ManagerPebbleTest, FailsWithTheCAReasonsWhenNeitherValidationReaches) {
  START_PEBBLE();
  const std::string domain = "unreachable.example.test";
  auto rec = recorder();
  auto mgr = Manager::New(config({domain}, rec));
  mgr->HTTPHandler();  // HTTP-01 on, but nothing listens on either port

  auto cert = mgr->GetCertificate(hello(domain));
  ASSERT_FALSE(cert.ok());
  const std::string& text = cert.error().Text();
  EXPECT_TRUE(
      text.starts_with("acme: no certificate for unreachable.example.test: "
                       "tls-alpn-01: urn:ietf:params:acme:error:"))
      << text;
  EXPECT_NE(text.find("; http-01: urn:ietf:params:acme:error:connection: "), std::string::npos)
      << text;

  // A wrapping transport saw both failures with the CA's details, which the
  // manager's error repeats.
  auto failures = challengeFailures(rec->Log());
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_TRUE(failures[0].starts_with("tls-alpn-01: ")) << failures[0];
  EXPECT_TRUE(failures[1].starts_with("http-01: ")) << failures[1];
  for (const auto& f : failures) {
    // Cuts at the first ": ", which ends the challenge type, so a detail with colons of its own
    // stays whole: "http-01: a: b" gives "a: b".
    std::string detail = f.substr(f.find(": ") + 2);
    EXPECT_NE(text.find(detail), std::string::npos) << detail;
  }
  // A failed attempt must leave no certificate entry behind, or a later start would try to load
  // it.
  EXPECT_FALSE(fs::exists(cache_dir_ + "/" + domain + ".pem"));
}

TEST_F(ManagerPebbleTest, RestartServesTheCachedCertificateWithoutTheCA) {
  START_PEBBLE();
  const std::string domain = "cached.example.test";
  // Declared outside the block so that the certificate outlives the first manager and server,
  // which both end with the block.
  tls::CertificatePtr first;
  {
    auto mgr = Manager::New(config({domain}, recorder()));
    auto tls_server = testing::LoopbackServer::StartTLS(pebble_->tls_port(), mgr->TLSConfig());
    ASSERT_TRUE(tls_server.ok());
    auto cert = mgr->GetCertificate(hello(domain));
    ASSERT_TRUE(cert.ok()) << cert.error().Text();
    first = *cert;
  }
  // With the CA down, only the cache can supply the certificate. The Pebble object stays, as
  // config() still reads its directory URL.
  pebble_->Stop();

  auto rec = recorder();
  auto mgr = Manager::New(config({domain}, rec));
  auto cert = mgr->GetCertificate(hello(domain));
  ASSERT_TRUE(cert.ok()) << cert.error().Text();
  EXPECT_EQ((*cert)->chain_der, first->chain_der);
  // EVP_PKEY_eq returns 1 for equal keys, 0 or a negative number otherwise, so the result is
  // compared with 1 rather than taken as true. The keys are compared by value because the second
  // one was read from the file.
  EXPECT_EQ(EVP_PKEY_eq((*cert)->key.get(), first->key.get()), 1);
  EXPECT_EQ((*cert)->leaf_not_after, first->leaf_not_after);
  // Not even the directory may have been fetched.
  EXPECT_TRUE(rec->Log().empty());
}

TEST_F(ManagerPebbleTest, ConcurrentHandshakesShareOneOrder) {
  START_PEBBLE();
  const std::string domain = "busy.example.test";
  auto rec = recorder();
  auto mgr = Manager::New(config({domain}, rec));
  auto tls_server = testing::LoopbackServer::StartTLS(pebble_->tls_port(), mgr->TLSConfig());
  ASSERT_TRUE(tls_server.ok());

  constexpr int kCallers = 8;
  // Holds the threads until all eight are running, so that their calls overlap instead of the
  // later ones finding the certificate in memory.
  std::barrier start(kCallers);
  // Sized beforehand: each thread writes only its own element, so no lock is needed, and the
  // elements are read after the joins.
  std::vector<base::Result<tls::CertificatePtr>> results(kCallers, base::Error());
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = mgr->GetCertificate(hello(domain));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Pointer equality again: every caller received the one shared certificate.
    EXPECT_EQ(*r, *results[0]);
  }

  std::string new_order;
  for (const Exchange& e : rec->Log()) {
    if (e.method == "GET" && e.url == pebble_->DirectoryURL()) {
      // The new-order URL is taken from the recorded directory answer, so the count below does not
      // depend on Pebble's paths.
      base::json::GetString(base::json::Parse(e.body)->as_object(), "newOrder", &new_order);
    }
  }
  ASSERT_FALSE(new_order.empty());
  int orders = 0;
  for (const Exchange& e : rec->Log()) orders += e.method == "POST" && e.url == new_order;
  EXPECT_EQ(orders, 1);
}

TEST_F(ManagerPebbleTest, RetriesRequestsRefusedWithBadNonce) {
  START_PEBBLE(PebbleOptions{.nonce_reject_percent = 50});
  auto rec = recorder();
  auto cfg = config({"n1.example.test", "n2.example.test"}, rec);
  // Pebble refuses each attempt at random: with the default 15 retries, one
  // of the 17 or so requests of the two orders is refused 16 times in a row
  // in about one run of 4,000.
  cfg.max_bad_nonce_retries = 40;
  auto mgr = Manager::New(std::move(cfg));
  auto tls_server = testing::LoopbackServer::StartTLS(pebble_->tls_port(), mgr->TLSConfig());
  ASSERT_TRUE(tls_server.ok());
  for (const char* domain : {"n1.example.test", "n2.example.test"}) {
    auto cert = mgr->GetCertificate(hello(domain));
    ASSERT_TRUE(cert.ok()) << cert.error().Text();
    EXPECT_FALSE(pebble_->VerifyChain((*cert)->chain_der));
  }
  int refused = 0;
  for (const Exchange& e : rec->Log()) {
    refused += e.status == 400 && e.body.find("badNonce") != std::string::npos;
  }
  // Without at least one refusal, the successes above would say nothing about retrying.
  EXPECT_GT(refused, 0);
}

TEST_F(ManagerPebbleTest, RenewsAShortLivedCertificateWhileServingTheOldOne) {
  START_PEBBLE(PebbleOptions{.cert_validity_seconds = 300});
  const std::string domain = "renew.example.test";
  // The manager's clock runs ahead of the real one by `offset`: moving it
  // forward makes the renewal due without waiting.
  std::atomic<int64_t> offset_s{0};
  Config cfg = config({domain}, recorder());
  cfg.now = [&] { return base::Time::Now().Add(std::chrono::seconds(offset_s.load())); };
  // The renewal task sees the moved clock only when it next looks; the default interval of 10
  // minutes would outlast the wait below.
  cfg.renew_check_interval = std::chrono::milliseconds(20);
  auto mgr = Manager::New(std::move(cfg));
  auto tls_server = testing::LoopbackServer::StartTLS(pebble_->tls_port(), mgr->TLSConfig());
  ASSERT_TRUE(tls_server.ok());

  auto first = mgr->GetCertificate(hello(domain));
  ASSERT_TRUE(first.ok()) << first.error().Text();

  // Browsers keep connecting throughout.
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, served{0};
  // Holds the first failure despite its name: it is written only when `failed` was 0. It needs no
  // lock, as it is read after the thread is joined.
  std::string last_failure;
  std::thread visitors([&] {
    while (!stop) {
      auto hs = testing::Handshake((*tls_server)->port(), domain, {"http/1.1"});
      if (!hs.ok() || hs->leaf_der.empty()) {
        if (failed++ == 0) last_failure = hs.ok() ? "no certificate" : hs.error().Text();
      } else {
        ++served;
      }
    }
  });

  // Five-minute certificates are renewed a third of their lifetime ahead.
  offset_s = 250;
  tls::CertificatePtr renewed;
  // Waits up to about 30 s (600 rounds of 50 ms). Until the renewal ends, each call must still
  // succeed with the old certificate.
  for (int i = 0; i < 600 && !renewed; ++i) {
    auto now = mgr->GetCertificate(hello(domain));
    ASSERT_TRUE(now.ok()) << now.error().Text();
    if ((*now)->chain_der != (*first)->chain_der) renewed = *now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Pebble issues by the real clock, so with the offset at 250 s a new certificate is itself due
  // at once and would be renewed again and again. Moving the clock back ends that.
  offset_s = 0;
  stop = true;
  visitors.join();

  ASSERT_TRUE(renewed) << allRecords();
  EXPECT_FALSE(pebble_->VerifyChain(renewed->chain_der));
  // "Not before" rather than "after", since certificate times have a resolution of one second and
  // the two ends may be equal.
  EXPECT_FALSE(renewed->leaf_not_after->Before(*(*first)->leaf_not_after));
  EXPECT_EQ(failed.load(), 0) << last_failure;
  EXPECT_GT(served.load(), 0);
  // At least two, the first certificate and its renewal; more when further renewals ended before
  // the clock was moved back.
  EXPECT_GE(countRecords("certificate obtained"), 2);
  // The cache holds a renewed certificate too.
  auto cached = ParsePEMChain([&] {
    std::ifstream in(cache_dir_ + "/" + domain + ".pem");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(cached.ok());
  // Compared with the first chain and not with `renewed`, because a later renewal may have
  // replaced the file since.
  EXPECT_NE(*cached, (*first)->chain_der);
}

}  // namespace
}  // namespace acme
