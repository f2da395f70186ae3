// Automatic-certificate mode against a real ACME CA: Pebble on loopback (see
// acme/testing/pebble_fixture.h), whose validation connects to 127.0.0.1 on
// its TLS-ALPN-01 and HTTP-01 ports whatever the name. The process listens
// on those ports, or on others where a validation must not reach it, and
// trusts Pebble's API through SSL_CERT_FILE; curl verifies the served chain
// against Pebble's root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "acme/testing/pebble_fixture.h"
#include "base/rfc3339.h"
#include "base/time.h"
#include "e2e/curl.h"
#include "e2e/instance.h"
#include "e2e/process.h"
#include "testing/ports.h"
#include "token/testing.h"

namespace {

using e2e::Curl;
using e2e::Reply;

std::string port(uint16_t p) { return std::to_string(p); }

class AutomaticCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!acme::testing::PebbleInstalled()) GTEST_SKIP() << "pebble is not installed";
    auto p = acme::testing::Pebble::Start({});
    ASSERT_TRUE(p.ok()) << p.error().Text();
    pebble_ = std::move(*p);
    // Pebble's files go with it; the root is needed after it has stopped.
    root_ = dir_.path() + "/pebble-root.pem";
    std::filesystem::copy_file(pebble_->root_pem(), root_);
  }
  void TearDown() override {
    if (pebble_) pebble_->Stop();
  }

  std::unique_ptr<e2e::Instance> start(const std::string& domain, uint16_t https_port,
                                       uint16_t http_port) {
    const char* trust = std::getenv("SSL_CERT_FILE");  // set by Pebble::Start
    return e2e::Instance::Start(
        e2e::AcmeArgs(domain, pebble_->DirectoryURL(), https_port, http_port, cache_dir()),
        {{"HOME", dir_.path()}, {"SSL_CERT_FILE", trust ? trust : ""}}, 2);
  }

  // GET path over HTTPS with the domain resolved to the listener, verified
  // against Pebble's root.
  Reply get(const std::string& domain, uint16_t https_port, const std::string& path) {
    return Curl({"--cacert", root_, "--resolve", domain + ":" + port(https_port) + ":127.0.0.1",
                 "https://" + domain + ":" + port(https_port) + path});
  }

  // Waits for "certificate ready" and checks it.
  void expectReady(e2e::Instance& t, const std::string& domain) {
    auto ready = t.process().WaitForLog("certificate ready");
    ASSERT_TRUE(ready) << t.process().Stdout();
    EXPECT_EQ(e2e::Str(*ready, "domain"), domain);
    auto not_after = base::ParseRFC3339(e2e::Str(*ready, "not_after"));
    ASSERT_TRUE(not_after.ok()) << e2e::Str(*ready, "not_after");
    EXPECT_TRUE(not_after->After(base::Time::Now()));
    EXPECT_TRUE(e2e::Records(t.process(), "certificate not issued").empty());
  }

  void expectServes(const std::string& domain, uint16_t https_port) {
    Reply r = get(domain, https_port, "/health");
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_TRUE(r.body.starts_with(R"({"service":"tarvelo")")) << r.body;
  }

  std::string cache_dir() const { return dir_.path() + "/certs"; }

  e2e::TempDir dir_;
  std::string root_;
  std::unique_ptr<acme::testing::Pebble> pebble_;
};

// HTTPS on Pebble's TLS-ALPN-01 port, HTTP elsewhere: only TLS-ALPN-01 can
// succeed. A restart then serves the cached certificate with Pebble gone.
TEST_F(AutomaticCertificateTest, TLSALPN01AtStartThenFromTheCacheWithoutTheCA) {
  const std::string domain = "alpn.example.test";
  {
    auto t = start(domain, pebble_->tls_port(), testkit::FreePort());
    ASSERT_TRUE(t);
    expectReady(*t, domain);
    expectServes(domain, pebble_->tls_port());
    EXPECT_EQ(t->Stop(), e2e::Exited(0));
  }
  struct stat st {};
  ASSERT_EQ(stat(cache_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  pebble_->Stop();
  const uint16_t https_port = testkit::FreePort();
  auto t = start(domain, https_port, testkit::FreePort());
  ASSERT_TRUE(t);
  expectReady(*t, domain);
  expectServes(domain, https_port);
  EXPECT_EQ(t->Stop(), e2e::Exited(0));
}

// HTTPS where validation cannot reach it, HTTP on Pebble's HTTP-01 port.
TEST_F(AutomaticCertificateTest, HTTP01WhenTLSALPN01CannotReach) {
  const std::string domain = "http.example.test";
  const uint16_t https_port = testkit::FreePort();
  auto t = start(domain, https_port, pebble_->http_port());
  ASSERT_TRUE(t);
  expectReady(*t, domain);
  expectServes(domain, https_port);
  // A name the certificate is not for is refused by the host policy.
  Reply other = Curl({"-k", "--resolve", "other.example.test:" + port(https_port) + ":127.0.0.1",
                      "https://other.example.test:" + port(https_port) + "/health"});
  EXPECT_NE(other.exit_code, 0);
  EXPECT_EQ(t->Stop(), e2e::Exited(0));
}

// Neither validation reaches the process: the CA's reasons are logged, and
// handshakes for the domain are refused with them until the next attempt.
TEST_F(AutomaticCertificateTest, NotIssuedWhenNeitherValidationReaches) {
  const std::string domain = "unreachable.example.test";
  const uint16_t https_port = testkit::FreePort();
  auto t = start(domain, https_port, testkit::FreePort());
  ASSERT_TRUE(t);
  auto failed = t->process().WaitForLog("certificate not issued");
  ASSERT_TRUE(failed) << t->process().Stdout();
  EXPECT_EQ(e2e::Str(*failed, "level"), "ERROR");
  EXPECT_EQ(e2e::Str(*failed, "domain"), domain);
  const std::string err = e2e::Str(*failed, "err");
  // The authority's reasons, each "TYPE: DETAIL", in place of the manager's
  // own error.
  // The manager's error would name the problem types ("urn:ietf:...").
  EXPECT_TRUE(std::regex_match(err, std::regex("tls-alpn-01: [^;]+; http-01: [^;]+"))) << err;
  EXPECT_EQ(err.find("urn:ietf:params:acme:error:"), std::string::npos) << err;
  EXPECT_EQ(err.find("acme: no certificate"), std::string::npos) << err;
  EXPECT_EQ(failed->at("https_port").to_number<int64_t>(), int64_t{https_port});
  EXPECT_EQ(e2e::Str(*failed, "needs"),
            "port 80 of " + domain +
                " must reach this program from the internet: Let's Encrypt validates only on "
                "port 80 or 443, and HTTPS is on port " +
                port(https_port));
  EXPECT_EQ(e2e::Str(*failed, "retry_in"), "30m0s");
  auto keys = std::vector<std::string>();
  for (const auto& [k, v] : *failed) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "domain", "err", "https_port",
                                            "needs", "retry_in"}));

  Reply r = get(domain, https_port, "/health");
  EXPECT_NE(r.exit_code, 0);
  auto refused = t->process().WaitForLine([](std::string_view line) {
    return line.find("http: TLS handshake error from 127.0.0.1:") != std::string_view::npos;
  });
  ASSERT_TRUE(refused);
  EXPECT_TRUE(std::regex_search(
      *refused, std::regex("certificate for unreachable\\.example\\.test not issued, next attempt "
                           "in (30m0s|29m[0-9]+s): tls-alpn-01: ")))
      << *refused;
  EXPECT_EQ(t->Stop(), e2e::Exited(0));
}

}  // namespace
