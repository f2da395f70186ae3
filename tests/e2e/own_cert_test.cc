// Own-certificate mode against the running binary: HTTPS on "--https-listen"
// with the certificate and key of two PEM files, verified by curl against the
// tests' certificate authority.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/certificates.h"
#include "e2e/curl.h"
#include "e2e/instance.h"
#include "e2e/process.h"
#include "e2e/raw_conn.h"
#include "token/testing.h"

namespace {

using e2e::Curl;
using e2e::Reply;

constexpr char kDomain[] = "speed.test";

class OwnCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = e2e::Instance::Start(
        e2e::BaseArgs(dir_, kDomain, key_,
                      {"--cert", own_.cert, "--key", own_.key, "--https-listen", "127.0.0.1:0"}),
        {{"HOME", dir_.path()}});
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(), e2e::Exited(0));
    }
  }

  // curl verifying the server against the tests' authority, with the
  // domain resolved to the listener.
  Reply curl(std::vector<std::string> args, const std::string& path) {
    const std::string p = std::to_string(server_->port());
    std::vector<std::string> all = {"--cacert", ca_file_, "--resolve",
                                    std::string(kDomain) + ":" + p + ":127.0.0.1"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("https://" + std::string(kDomain) + ":" + p + path);
    return Curl(all);
  }

  std::string mint() { return e2e::Mint(key_, kDomain); }

  e2e::OwnCertificate own_{{"localhost", kDomain}};
  const e2e::TempDir& dir_ = own_.dir;
  const std::string& ca_file_ = own_.ca_file;
  const token::testkit::SigningKey& key_ = e2e::TestKey("e2e-own");
  std::unique_ptr<e2e::Instance> server_;
};

TEST_F(OwnCertificateTest, ServesHTTPSWithTheGivenCertificate) {
  // A client that offers HTTP/2 and HTTP/1.1 gets HTTP/1.1; one that offers
  // only HTTP/1.1 too.
  for (const char* offer : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(offer);
    Reply r = curl({offer}, "/health");
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_TRUE(r.body.starts_with(R"({"service":"tarvelo")")) << r.body;
  }
  // Transfers over TLS.
  const std::string t = mint();
  Reply down = curl({}, "/v1/" + t + "/__down?bytes=5000000");
  EXPECT_EQ(down.status, 200) << down.Describe();
  ASSERT_EQ(down.body.size(), 5000000u);
  EXPECT_EQ(down.body.compare(4194304, 805696, down.body, 0, 805696), 0);
  std::ofstream(dir_.path() + "/up") << std::string(3000000, 'u');
  Reply up = curl({"--data-binary", "@" + dir_.path() + "/up"}, "/v1/" + t + "/__up");
  EXPECT_EQ(up.status, 200) << up.Describe();
  EXPECT_EQ(up.body, R"({"bytes":3000000})");
  // The certificate is that of the files: a client that does not trust the
  // authority refuses it.
  Reply untrusted = Curl(
      {"--resolve", std::string(kDomain) + ":" + std::to_string(server_->port()) + ":127.0.0.1",
       "https://" + std::string(kDomain) + ":" + std::to_string(server_->port()) + "/health"});
  EXPECT_NE(untrusted.exit_code, 0);
}

TEST_F(OwnCertificateTest, FailedHandshakesBecomeInfoRecords) {
  // A client that gives up in the middle of its hello.
  {
    auto c = e2e::RawConn::Dial(server_->port());
    ASSERT_TRUE(c);
    c->Send(std::string("\x16\x03\x01\x02\x00\x01", 6));
  }
  auto line = server_->process().WaitForLine([](std::string_view l) {
    return l.find("http: TLS handshake error from 127.0.0.1:") != std::string_view::npos;
  });
  ASSERT_TRUE(line);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*line, ec);
  ASSERT_FALSE(ec) << *line;
  const boost::json::object& rec = v.as_object();
  EXPECT_EQ(e2e::Str(rec, "level"), "INFO");
  EXPECT_EQ(rec.size(), 3u) << *line;  // time, level, msg: no attributes
  EXPECT_FALSE(e2e::Str(rec, "msg").ends_with("\n"));
}

}  // namespace
