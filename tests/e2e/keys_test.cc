// The signing keys against the running binary: the key set fetched from a
// local key set server, the cache file it leaves, a restart from that cache
// while the server is gone, an expired cache, and the key set URLs that
// start-up refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "base/rfc3339.h"
#include "base/time.h"
#include "build_config.h"
#include "e2e/curl.h"
#include "e2e/instance.h"
#include "e2e/process.h"
#include "http/testing/server.h"
#include "testing/ports.h"
#include "token/testing.h"

namespace {

using e2e::Curl;
using e2e::Reply;

constexpr char kDomain[] = "speed.test";

// The id is the part of the key line before its first colon: "k1:abc" would give "k1". A line
// without a colon comes back whole, because substr takes npos as "to the end".
std::string bootstrapKid() {
  std::string line = build_config::kBootstrapKeyLine;
  return line.substr(0, line.find(':'));
}

// The error_code overload of parse does not throw. Bad text records a test failure and yields a
// JSON null, so callers check is_object() before they use at().
boost::json::value json(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  return v;
}

// Gives the expected key_ids the type of the logged field, so that one comparison checks count,
// order and content.
boost::json::array strings(std::vector<std::string> items) {
  boost::json::array a;
  for (auto& s : items) a.emplace_back(s);
  return a;
}

// One key, one temporary directory and one URL serve a whole test. url_ must be set before
// start(), by startKeyServer() or by hand. Instances started one after the other share
// cache_dir(), which is how a restart finds the file of the run before it.
class KeySetTest : public ::testing::Test {
 protected:
  KeySetTest() : key_(token::testkit::SigningKey::Generate("published-1")) {}

  // A plain-HTTP key set server on 127.0.0.1 (allowed as local) serving the
  // published key set at /jwks.json.
  void startKeyServer() {
    document_ = token::testkit::KeySetDocument({key_});
    // The handler owns a copy of the document, so it never reads the fixture's members while it
    // answers.
    keys_ = http::testing::TestServer::Start(
        [doc = document_](const http::testing::TestRequest& r, http::testing::TestConn& c) {
          // A fetch succeeds only if the program asks for exactly this path.
          if (r.target != "/jwks.json") {
            c.Respond(404, "");
            return;
          }
          http::Header h;
          h.Set("Content-Type", "application/json");
          c.Respond(200, doc, h);
        });
    // Kept as a string, so it stays usable after the server stops, and a restart gets the same URL
    // that the cache file records.
    url_ = keys_->URL() + "/jwks.json";
  }

  // No --public-key is passed, so the bootstrap key is the only one a start without a cache can
  // list.
  std::unique_ptr<e2e::Instance> start() {
    return e2e::Instance::Start({"--domain", kDomain, "--behind-proxy", "--listen", "127.0.0.1:0",
                                 "--keys-url", url_, "--cert-cache-dir", cache_dir()},
                                {{"HOME", dir_.path()}});
  }

  std::string cache_dir() const { return dir_.path() + "/cache"; }
  std::string cache_file() const { return cache_dir() + "/signing_keys.json"; }

  // Probes whether key_ is trusted: the token is freshly minted and valid for 600 seconds, so the
  // status turns on the state of the keys. Kid has to match the id given in the constructor.
  Reply download(const e2e::Instance& t) {
    std::string tok = key_.Mint({.V = 1,
                                 .Kid = "published-1",
                                 .Host = kDomain,
                                 .Exp = std::time(nullptr) + 600,
                                 .Account = ""});
    return Curl({t.URL() + "/v1/" + tok + "/__down?bytes=10"});
  }

  // A body that is no JSON object gives "", which matches no expected status and so fails the
  // caller's comparison as well.
  std::string health(const e2e::Instance& t) {
    Reply r = Curl({t.URL() + "/health"});
    EXPECT_EQ(r.status, 200) << r.Describe();
    auto v = json(r.body);
    return v.is_object() ? std::string(v.at("keys_status").as_string()) : "";
  }

  e2e::TempDir dir_;
  token::testkit::SigningKey key_;
  std::string document_;
  std::unique_ptr<http::testing::TestServer> keys_;
  std::string url_;
};

TEST_F(KeySetTest, FetchedCachedAndUsedAfterARestart) {
  startKeyServer();
  {
    auto t = start();
    ASSERT_TRUE(t);
    auto fetched = t->process().WaitForLog("signing keys fetched");
    ASSERT_TRUE(fetched) << t->process().Stdout();
    std::vector<std::string> messages = e2e::Messages(t->process());
    // Index of the first such message, or messages.size() if there is none. The expected order
    // gives rising indexes such as 0, 1, 2, 3; a missing "starting" would get the largest index
    // and fail the first comparison.
    auto at = [&](const std::string& m) {
      return std::find(messages.begin(), messages.end(), m) - messages.begin();
    };
    EXPECT_LT(at("starting"), at("signing keys"));
    EXPECT_LT(at("signing keys"), at("listening"));
    EXPECT_LT(at("listening"), at("signing keys fetched"));

    auto start_rec = e2e::Records(t->process(), "signing keys");
    ASSERT_EQ(start_rec.size(), 1u);
    EXPECT_EQ(e2e::Str(start_rec[0], "keys_url"), url_);
    EXPECT_EQ(e2e::Str(start_rec[0], "source"), "built-in");
    EXPECT_EQ(e2e::Str(start_rec[0], "cache_file"), cache_file());
    // This record is written before the fetch, with no cache on disk yet, so it cannot list the
    // published key.
    EXPECT_EQ(start_rec[0].at("key_ids"), strings({bootstrapKid()}));
    EXPECT_EQ(e2e::Str(*fetched, "keys_url"), url_);
    EXPECT_EQ(fetched->at("keys").to_number<int64_t>(), 1);
    EXPECT_EQ(fetched->at("key_ids"), strings({"published-1"}));

    // One GET with the program's User-Agent.
    auto requests = keys_->Requests();
    // Fatal on a mismatch, since requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header.Get("User-Agent"),
              "tarvelo/" + std::string(build_config::kVersion) + " (+speed.test)");

    // The cache file holds the fetched document; it is written right after
    // the record.
    for (int i = 0; i < 100 && !std::filesystem::exists(cache_file()); i++) {
      // At most 100 waits of 50 ms, 5 seconds in all. If the file still does not exist, the checks
      // below fail.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto cache = json(e2e::ReadFile(cache_file()));
    ASSERT_TRUE(cache.is_object());
    EXPECT_EQ(cache.at("url"), boost::json::value(url_));
    // Parsed values are compared, so whitespace and the order of object members do not matter.
    EXPECT_EQ(cache.at("jwks"), json(document_));
    std::string fetched_at(cache.at("fetched_at").as_string());
    // RFC 3339 also allows numeric offsets, so parsing alone would not show that the time is
    // written in UTC.
    EXPECT_TRUE(fetched_at.ends_with("Z")) << fetched_at;
    EXPECT_TRUE(base::ParseRFC3339(fetched_at).ok()) << fetched_at;

    // The published key signs valid tokens now.
    EXPECT_EQ(download(*t).status, 200);
    EXPECT_EQ(health(*t), "current");
    EXPECT_EQ(t->Stop(), e2e::Exited(0));
  }

  // The key set server is gone: a restart trusts the cached keys.
  keys_->Stop();
  // Same URL and cache directory as the first run; only the server is missing.
  auto t = start();
  ASSERT_TRUE(t);
  auto start_rec = e2e::Records(t->process(), "signing keys");
  ASSERT_EQ(start_rec.size(), 1u);
  EXPECT_EQ(e2e::Str(start_rec[0], "source"), "cache");
  EXPECT_NE(e2e::Str(start_rec[0], "fetched_at"), "");
  EXPECT_EQ(start_rec[0].at("key_ids"), strings({"published-1"}));
  auto warn = t->process().WaitForLog("signing keys not fetched");
  ASSERT_TRUE(warn);
  // The DEBUG record is below the default level; the first WARN says what
  // is used and what is needed.
  EXPECT_EQ(e2e::Str(*warn, "level"), "WARN");
  // Keys loaded from the cache count as fetched, although this process has fetched none itself.
  EXPECT_EQ(e2e::Str(*warn, "using"), "last fetched");
  // Only the host comes from url_; HTTPS and port 443 are fixed words here, as the test's own URL
  // is plain HTTP on another port.
  EXPECT_EQ(e2e::Str(*warn, "needs"), "outbound HTTPS (port 443) to 127.0.0.1");
  EXPECT_EQ(e2e::Str(*warn, "retry_in"), "5m0s");
  EXPECT_EQ(download(*t).status, 200);
  EXPECT_EQ(health(*t), "unreachable");
  EXPECT_EQ(t->Stop(), e2e::Exited(0));
}

TEST_F(KeySetTest, ExpiredCacheRefusesMeasurements) {
  // A cache written eight days ago for a key set server that is not there.
  url_ = "http://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/jwks.json";
  // No instance has run yet to create the directory, and ofstream does not create one.
  std::filesystem::create_directories(cache_dir());
  base::Time eight_days_ago = base::Time::Now().Add(-8 * 24 * base::kHour);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the program starts. Its url equals the --keys-url passed by start().
  std::ofstream(cache_file()) << R"({"url":")" << url_ << R"(","fetched_at":")"
                              << base::FormatRFC3339Utc(eight_days_ago) << R"(","jwks":)"
                              << token::testkit::KeySetDocument({key_}) << "}";
  // Expired keys do not prevent the start: the program still listens and answers, as the requests
  // below show.
  auto t = start();
  ASSERT_TRUE(t);
  std::vector<std::string> messages = e2e::Messages(t->process());
  // Guards the indexes 1 and 2 below.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[1], "signing keys");
  EXPECT_EQ(messages[2], "signing keys expired");
  auto expired = e2e::Records(t->process(), "signing keys expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(e2e::Str(expired[0], "level"), "ERROR");
  EXPECT_EQ(e2e::Str(expired[0], "effect"),
            "measurement requests get HTTP 503 until a fetch succeeds");

  // The token is signed by a key in the cached set, so the 503 comes from the age of the set; an
  // untrusted key would be a different case.
  Reply r = download(*t);
  EXPECT_EQ(r.status, 503) << r.Describe();
  EXPECT_EQ(r.body, R"({"error":"signing keys expired"})");
  EXPECT_EQ(health(*t), "expired");
  // The preflight is answered even though the keys are expired and "x" is no valid token.
  Reply pre = Curl({"-X", "OPTIONS", t->URL() + "/v1/x/__down"});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(t->Stop(), e2e::Exited(0));
}

TEST(KeySetURLTest, RefusedAfterTheStartingRecord) {
  const std::string key = token::testkit::SigningKey::Generate("dev").KeyLine();
  // In turn: no scheme at all, plain HTTP to a remote host, a local name in capitals, which shows
  // that the exception for localhost is case-sensitive, and a scheme other than HTTP.
  for (const std::string url :
       {"OFF", "http://example.com/jwks.json", "http://LOCALHOST/jwks.json", "ftp://x/y"}) {
    SCOPED_TRACE(url);
    e2e::TempDir dir;
    e2e::Outcome o =
        e2e::Run({"--domain", kDomain, "--behind-proxy", "--listen", "127.0.0.1:0", "--keys-url",
                  url, "--public-key", key, "--cert-cache-dir", dir.path()},
                 {{"HOME", dir.path()}});
    // The whole of stderr is compared, so a second message would fail too. The URL is expected in
    // quoted form.
    EXPECT_EQ(o.err, "tarvelo: --keys-url: " + base::Quote(url) +
                         ": want an https:// URL (http:// only for localhost)\n");
    EXPECT_EQ(o.status, e2e::Exited(1));
    // "starting" alone: no key set, no listener.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
    // With the count of one line above, this proves that the only record is "starting".
    EXPECT_NE(o.out.find("\"msg\":\"starting\""), std::string::npos) << o.out;
  }
}

}  // namespace
