// Automatic-certificate mode with a certificate authority that misbehaves,
// against the running binary: a directory server that hangs, answers
// garbage, or answers 500. Start-up is not held up, the redirect server
// answers all along, handshakes end instead of piling up, and SIGTERM ends
// the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/curl.h"
#include "e2e/instance.h"
#include "e2e/stress.h"
#include "http/testing/server.h"
#include "testing/ca.h"
#include "token/testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Curl;
using e2e::Reply;
using std::chrono::seconds;

constexpr char kDomain[] = "speed.test";

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(CertificateAuthorityFaultTest, MisbehavingDirectory) {
  e2e::TempDir dir;
  testkit::TestCA ca;
  const std::string ca_file = ca.WriteCertFile(dir.path());
  const testkit::KeyPair pair = ca.Issue({"127.0.0.1"});
  struct Case {
    std::string name;
    http::testing::TestHandler handler;
    bool hangs;
  };
  const std::vector<Case> cases = {
      {"hangs",
       [](const http::testing::TestRequest&, http::testing::TestConn& c) {
         c.WaitClosed(std::chrono::seconds(120));
       },
       true},
      {"answers garbage",
       [](const http::testing::TestRequest&, http::testing::TestConn& c) {
         c.Respond(200, "{{{ not a directory");
       },
       false},
      {"answers 500",
       [](const http::testing::TestRequest&, http::testing::TestConn& c) {
         http::Header h;
         h.Set("Content-Type", "application/problem+json");
         c.Respond(500, R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"down"})",
                   h);
       },
       false},
  };

  struct Running {
    std::unique_ptr<http::testing::TestServer> ca;
    std::unique_ptr<e2e::Instance> t;
    Clock::time_point started;
    double start_s = 0;
  };
  std::vector<Running> running;
  const std::string key = token::testkit::SigningKey::Generate("dev").KeyLine();
  for (const auto& c : cases) {
    Running r;
    r.ca = http::testing::TestServer::Start(c.handler, &pair);
    r.started = Clock::now();
    r.t =
        e2e::Instance::Start({"--domain", kDomain, "--https-listen", "127.0.0.1:0", "--http-listen",
                              "127.0.0.1:0", "--acme-directory", r.ca->URL() + "/directory",
                              "--cert-cache-dir", dir.path() + "/" + std::to_string(running.size()),
                              "--keys-url", "off", "--public-key", key},
                             {{"HOME", dir.path()}, {"SSL_CERT_FILE", ca_file}}, 2);
    // Not held up by the authority: both servers listen.
    ASSERT_TRUE(r.t) << c.name;
    r.start_s = secondsSince(r.started);
    running.push_back(std::move(r));
  }

  boost::json::object figures;
  size_t redirects = 0, clean_exits = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    e2e::Instance& t = *running[i].t;
    const std::string https = std::to_string(t.port(0));
    const std::string http = "http://127.0.0.1:" + std::to_string(t.port(1));
    auto handshake = [&](const std::string& name) {
      return Curl({"-k", "--max-time", "20", "--resolve", name + ":" + https + ":127.0.0.1",
                   "https://" + name + ":" + https + "/health"});
    };
    auto redirect = [&] {
      Reply r = Curl({"-H", "Host: speed.test", http + "/x?y=1"});
      EXPECT_EQ(r.status, 302) << r.Describe();
      EXPECT_EQ(r.Field("Location"), "https://speed.test/x?y=1");
      return r.status == 302;
    };
    // The redirect server answers while the first attempt is under way.
    redirects += redirect();

    // Handshakes for the domain, more than the threads that run certificate
    // callbacks, while the attempt runs or after it failed, and one for
    // another name: the server ends each within its handshake time limit
    // (10 s), before the client's own limit (20 s; curl's exit status 28)
    // runs out.
    constexpr int kCurlTimedOut = 28;
    std::vector<std::thread> clients;
    std::vector<double> took(6);
    std::vector<int> codes(6);
    const auto shakes = Clock::now();
    for (size_t k = 0; k < took.size(); k++) {
      clients.emplace_back([&, k] {
        auto t0 = Clock::now();
        Reply r = handshake(kDomain);
        codes[k] = r.status == 0 ? r.exit_code : -r.status;  // no certificate, no answer
        took[k] = secondsSince(t0);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto other_start = Clock::now();
    Reply other = handshake("other.test");
    const double other_s = secondsSince(other_start);
    EXPECT_NE(other.exit_code, 0);
    EXPECT_NE(other.exit_code, kCurlTimedOut) << other.err;
    redirects += redirect();
    for (auto& c : clients) c.join();
    const double shakes_s = secondsSince(shakes);
    for (int code : codes) {
      EXPECT_GT(code, 0);
      EXPECT_NE(code, kCurlTimedOut);
    }

    std::string err;
    if (!cases[i].hangs) {
      auto rec = t.process().WaitForLog("certificate not issued", seconds(60));
      ASSERT_TRUE(rec) << t.process().Stdout();
      err = e2e::Str(*rec, "err");
      EXPECT_NE(err, "");
      EXPECT_EQ(e2e::Str(*rec, "level"), "ERROR");
    } else {
      // The authority got the directory request and holds it.
      EXPECT_GE(running[i].ca->Requests().size(), 1u);
    }
    redirects += redirect();

    const auto stop = Clock::now();
    auto st = t.Stop();
    EXPECT_EQ(st, e2e::Exited(0)) << t.process().Stderr();
    clean_exits += st == e2e::Exited(0);
    boost::json::object f;
    f["start_s"] = running[i].start_s;
    f["handshakes_max_s"] = *std::max_element(took.begin(), took.end());
    f["handshakes_all_s"] = shakes_s;
    f["other_name_refused_s"] = other_s;
    f["stop_s"] = secondsSince(stop);
    f["err"] = err;
    figures[cases[i].name] = f;
  }

  e2e::Figures("certificate authority misbehaving (automatic certificates)")
      .Add("faults", cases.size())
      .Add("redirects_answered", redirects)
      .Add("redirects", 3 * cases.size())
      .Add("clean_exits", clean_exits)
      .Add("cases", figures)
      .Write();
}

}  // namespace
