// Traffic in the log of the running binary: the DEBUG "request" record of
// each measurement request, and the final "traffic" record at shutdown with
// the counts of the transfers and refusals that the process served.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "base/rfc3339.h"
#include "e2e/certificates.h"
#include "e2e/curl.h"
#include "e2e/instance.h"
#include "e2e/process.h"
#include "token/testing.h"

namespace {

using e2e::Curl;
using e2e::Reply;

constexpr char kDomain[] = "speed.test";

const token::testkit::SigningKey& signingKey() { return e2e::TestKey("e2e-traffic"); }

std::string mint() { return e2e::Mint(signingKey(), kDomain); }

TEST(TrafficLogTest, RequestRecordsAndTheFinalTrafficRecord) {
  e2e::TempDir dir;
  auto t = e2e::Instance::Start(
      e2e::ProxyArgs(dir, kDomain, signingKey(),
                     {"--log-level", "debug", "--max-download-bytes", "1000000"}),
      {{"HOME", dir.path()}});
  ASSERT_TRUE(t);
  const std::string tok = mint();
  const std::string xff = "X-Forwarded-For: 203.0.113.9";
  auto url = [&](const std::string& path) { return t->URL() + path; };

  Reply down = Curl({"-H", xff, url("/v1/" + tok + "/__down?bytes=54321")});
  EXPECT_EQ(down.status, 200) << down.Describe();
  Reply up = Curl({"-H", xff, "--data-binary", std::string(777, 'u'), url("/v1/" + tok + "/__up")});
  EXPECT_EQ(up.status, 200) << up.Describe();
  Reply bad = Curl({"-H", xff, url("/v1/" + tok + "x/__down?bytes=1")});
  EXPECT_EQ(bad.status, 401) << bad.Describe();
  Reply big = Curl({"-H", xff, url("/v1/" + tok + "/__down?bytes=1000001")});
  EXPECT_EQ(big.status, 400) << big.Describe();
  EXPECT_EQ(Curl({url("/health")}).status, 200);  // not a measurement

  ASSERT_TRUE(e2e::WaitForLogs(t->process(), "request", 4));
  EXPECT_EQ(t->Stop(), e2e::Exited(0));

  // No record holds the token.
  const std::string out = t->process().Stdout();
  EXPECT_EQ(out.find(tok.substr(0, tok.find('.'))), std::string::npos);

  // Each request's record, in whichever order their ends were logged.
  std::vector<std::string> seen;
  for (const auto& rec : e2e::Records(t->process(), "request")) {
    EXPECT_EQ(e2e::Str(rec, "client"), "203.0.113.9/32");
    seen.push_back(e2e::Str(rec, "method") + " " + std::to_string(rec.at("status").as_int64()) +
                   " " + std::to_string(rec.at("bytes").as_int64()) + " " +
                   e2e::Str(rec, "reason"));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"GET 200 54321 ", "GET 400 0 bytes above limit of 1000000",
                                      "GET 401 0 invalid token", "POST 200 777 "}));

  auto traffic = e2e::Records(t->process(), "traffic");
  ASSERT_EQ(traffic.size(), 1u);  // the interval is 10 minutes: only the final one
  const auto& r = traffic[0];
  EXPECT_EQ(e2e::Str(r, "level"), "INFO");
  EXPECT_TRUE(r.at("final").as_bool());
  EXPECT_EQ(r.at("requests").as_int64(), 4);
  EXPECT_EQ(r.at("downloads").as_int64(), 1);
  EXPECT_EQ(r.at("uploads").as_int64(), 1);
  EXPECT_EQ(r.at("bytes_sent").as_int64(), 54321);
  EXPECT_EQ(r.at("bytes_received").as_int64(), 777);
  EXPECT_EQ(r.at("refused_invalid_token").as_int64(), 1);
  EXPECT_EQ(r.at("refused_bytes_above_limit").as_int64(), 1);
  EXPECT_EQ(r.at("max_in_flight").as_int64(), 1);
  EXPECT_EQ(r.at("clients").as_int64(), 1);
  EXPECT_EQ(r.at("connections").as_int64(), 0);      // written after the servers stopped
  EXPECT_GE(r.at("max_connections").as_int64(), 1);  // curl's, one after the other
  EXPECT_GT(r.at("rss_bytes").as_int64(), 1 << 20);
  EXPECT_EQ(e2e::Str(r, "keys_status"), "current");
  EXPECT_FALSE(r.contains("keys_age"));        // fetching is off
  EXPECT_FALSE(r.contains("cert_not_after"));  // plain HTTP behind the proxy
  EXPECT_FALSE(r.contains("advice"));
  // It is the last record, after "shutting down".
  EXPECT_EQ(e2e::Messages(t->process()).back(), "traffic");
}

// With its own certificate the record carries the certificate's end of
// validity.
TEST(TrafficLogTest, OwnCertificateModeReportsTheCertificatesEnd) {
  e2e::OwnCertificate own({"localhost"});
  const e2e::TempDir& dir = own.dir;
  const std::string& ca_file = own.ca_file;
  auto t = e2e::Instance::Start(
      e2e::BaseArgs(dir, kDomain, signingKey(),
                    {"--cert", own.cert, "--key", own.key, "--https-listen", "127.0.0.1:0"}),
      {{"HOME", dir.path()}});
  ASSERT_TRUE(t);
  const std::string port = std::to_string(t->port());
  Reply down = Curl({"--cacert", ca_file, "--resolve", "localhost:" + port + ":127.0.0.1",
                     "https://localhost:" + port + "/v1/" + mint() + "/__down?bytes=10"});
  EXPECT_EQ(down.status, 200) << down.Describe();
  EXPECT_EQ(t->Stop(), e2e::Exited(0));

  auto traffic = e2e::Records(t->process(), "traffic");
  ASSERT_EQ(traffic.size(), 1u);
  EXPECT_EQ(traffic[0].at("downloads").as_int64(), 1);
  auto not_after = base::ParseRFC3339(e2e::Str(traffic[0], "cert_not_after"));
  ASSERT_TRUE(not_after.ok()) << e2e::Str(traffic[0], "cert_not_after");
  EXPECT_TRUE(not_after->After(base::Time::Now()));
}

}  // namespace
