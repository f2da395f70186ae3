// Fetching: the URL check, the redirect policy, and what a fetch makes of the
// answers of real key set servers on loopback.
#include <thread>

#include "base/quote.h"
#include "keyset/test_fixture.h"

namespace keyset {
namespace {

TEST(CheckURLTest, AcceptsHTTPSAndLocalHTTP) {
  const char* accepted[] = {
      "https://speedtest.example.net/.well-known/jwks.json",
      "HTTPS://Keys.Example.NET:8443/k",
      "http://localhost/keys",
      "http://localhost:8080/keys",
      "http://keys.localhost/k",
      "http://127.0.0.1/k",
      "http://127.9.8.7:81/k",
      "http://[::1]/k",
      "http://[::1]:8080/k",
  };
  for (const char* url : accepted) {
    EXPECT_TRUE(checkURL(url).ok()) << url;
  }
  // Every entry here gets through the URL parser and fails on scheme or host, which is why one
  // fixed message fits them all.
  const char* refused[] = {
      "http://speedtest.example.net/k",
      "http://LOCALHOST/k",
      "http://localhost.example/k",
      "http://128.0.0.1/k",
      "http://[::2]/k",
      "ftp://localhost/k",
      "/just/a/path",
      "https:///nohost",
      "https://",
      "off",
      "OFF",
  };
  for (const char* url : refused) {
    auto r = checkURL(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().Text(),
              base::Quote(url) + ": want an https:// URL (http:// only for localhost)");
  }
  // A text that is no URL at all: the parser's own error.
  auto bad = checkURL("https://a b/");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "parse \"https://a b/\": invalid character \" \" in host name");
}

// The near misses mark the edges: the suffix must include its dot, a trailing dot is not stripped,
// letter case counts, and "::" is the unspecified address, not loopback.
TEST(IsLocalTest, LoopbackAndLocalhostNames) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},    {"a.localhost", true}, {".localhost", true}, {"127.0.0.1", true},
      {"127.255.0.9", true},  {"::1", true},         {"LOCALHOST", false}, {"a.LocalHost", false},
      {"xlocalhost", false},  {"localhost.", false}, {"10.0.0.1", false},  {"::", false},
      {"example.com", false}, {"", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(isLocal(host), want) << host;
}

TEST(NoDowngradeTest, LimitsRequestsAndRefusesPlainHTTPAfterHTTPS) {
  // Only the URL is filled in, as the policy reads nothing else of a request.
  auto req = [](std::string url) {
    http::ClientRequest r;
    r.url = std::move(url);
    return r;
  };
  std::vector<http::ClientRequest> via = {req("https://a/1")};
  EXPECT_TRUE(noDowngrade(req("https://b/2"), via).ok());
  EXPECT_EQ(noDowngrade(req("http://a/2"), via).Text(), "redirect away from HTTPS");
  while (via.size() < 4) via.push_back(req("https://a/x"));
  // Four requests are behind, so this is the fifth and last one allowed. One more entry in via
  // makes the next the sixth, and its https URL leaves the limit as the only ground for refusal.
  EXPECT_TRUE(noDowngrade(req("https://a/5"), via).ok());
  via.push_back(req("https://a/5"));
  EXPECT_EQ(noDowngrade(req("https://a/6"), via).Text(), "stopped after 5 redirects");

  // A chain that starts on local plain HTTP may go anywhere.
  std::vector<http::ClientRequest> plain = {req("http://localhost/k")};
  EXPECT_TRUE(noDowngrade(req("https://elsewhere/k"), plain).ok());
  EXPECT_TRUE(noDowngrade(req("http://elsewhere/k"), plain).ok());
}

// What one fetch makes of each answer: the DEBUG record's err, or success.
class FetchTest : public KeysetTest {
 protected:
  // Runs one Refresh against url and returns the err of its DEBUG record, or
  // "" when the fetch succeeded.
  std::string FetchError(const std::string& url) {
    Config cfg = MakeConfig(url);
    // Without a cache file nothing carries over from one call to the next, and every set starts
    // with no fetched keys.
    cfg.CacheFile.clear();
    auto set = MakeSet(cfg);
    // Drops what building the set logged, so that records[0] below is the DEBUG record, which
    // Refresh writes before any WARN.
    TakeRecords();
    set->Refresh(base::Context::Background());
    auto records = TakeRecords();
    // A new set counts its age from its construction and is "unreachable" until a fetch succeeds,
    // so "current" here means that this one did.
    if (set->Status() == kCurrent) return "";
    EXPECT_FALSE(records.empty());
    // An ASSERT cannot be used in a function that returns a value, so the empty case is recorded
    // above and left by hand.
    if (records.empty()) return "?";
    auto v = base::json::Parse(records[0]);
    return std::string(v->as_object().at("err").as_string());
  }
};

TEST_F(FetchTest, AnswersOfAPlainKeySetServer) {
  const std::string good = Doc({pub_a_});
  // Trailing spaces are legal JSON whitespace, so padding changes the size but not the keys: exact
  // has 65536 bytes, over has 65537.
  std::string exact = good + std::string(kMaxDocument - good.size(), ' ');
  std::string over = exact + " ";
  // Returning true means the handler dealt with the request; false leaves it to the server, which
  // answers /nothing with 404. The comma expressions drop the result of Respond and return true.
  KeyServer srv(nullptr, [&](const http::testing::TestRequest& r, http::testing::TestConn& c) {
    const std::string& t = r.target;
    if (t == "/good") return c.Respond(200, good), true;
    if (t == "/204") return c.Respond(204, ""), true;
    if (t == "/304") return c.Respond(304, ""), true;
    // The body is a valid key set, so only the status can make this fetch fail.
    if (t == "/500") return c.Respond(500, good), true;
    if (t == "/exact") return c.Respond(200, exact), true;
    if (t == "/over") return c.Respond(200, over), true;
    if (t == "/rsa")
      return c.Respond(200, R"({"keys":[{"kty":"RSA","kid":"r","n":"AQAB"}]})"), true;
    if (t == "/html") return c.Respond(200, "<html>maintenance</html>"), true;
    if (t == "/endless") {
      if (!c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return true;
      // Each chunk carries 0x4000 = 16384 spaces. Four reach the limit of 65536 and the fifth
      // passes it, so the client must stop reading by itself; the loop runs until a write fails.
      std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
      while (c.Write(chunk)) {
      }
      return true;
    }
    if (t == "/hang") return c.WaitClosed(), true;
    if (t == "/partial") {
      // Promises 1000 bytes and sends 9, so the header arrives in time and the time limit strikes
      // while the body is being read. For /hang it strikes before any header.
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"keys\":[");
      c.WaitClosed();
      return true;
    }
    if (t.rfind("/r/", 0) == 0) {
      // /r/n takes n redirects to reach /good. /r/4 makes 5 requests and succeeds; /r/5 would need
      // a sixth, and its error quotes the refused Location as the server sent it.
      int n = std::stoi(t.substr(3));
      http::Header h;
      h.Set("Location", n == 1 ? "/good" : "/r/" + std::to_string(n - 1));
      c.Respond(302, "", h);
      return true;
    }
    return false;
  });
  const std::string base = srv.URL("");
  const struct {
    std::string path;
    std::string err;  // "" for success
  } cases[] = {
      {"/good", ""},
      {"/204", base + "/204 answered 204 No Content"},
      {"/304", base + "/304 answered 304 Not Modified"},
      {"/500", base + "/500 answered 500 Internal Server Error"},
      {"/nothing", base + "/nothing answered 404 Not Found"},
      {"/exact", ""},
      {"/over", base + "/over: key set over 65536 bytes"},
      {"/endless", base + "/endless: key set over 65536 bytes"},
      {"/rsa", base + "/rsa: no usable Ed25519 key in the set"},
      {"/r/4", ""},
      {"/r/5", "Get \"/good\": stopped after 5 redirects"},
      {"/hang", "Get \"" + base +
                    "/hang\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                    "headers)"},
      {"/partial", "reading " + base +
                       "/partial: context deadline exceeded (Client.Timeout or context "
                       "cancellation while reading body)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FetchError(base + c.path), c.err);
  }
  // Not JSON: the parser's error after the URL.
  std::string html = FetchError(base + "/html");
  // Only the start is compared, since the rest is the JSON parser's own wording.
  EXPECT_EQ(html.rfind(base + "/html: key set: ", 0), 0u) << html;

  // Every request asked for JSON with the configured User-Agent.
  for (const auto& r : srv.server().Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header.Get("User-Agent"), "tarvelo/0.7.0 (+speed.example.com)");
    EXPECT_EQ(r.header.Get("Accept"), "application/json");
  }
}

class FetchHTTPSTest : public FetchTest {
 protected:
  void SetUp() override {
    FetchTest::SetUp();
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    const char* old = std::getenv("SSL_CERT_FILE");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("SSL_CERT_FILE", ca_.WriteCertFile(dir_).c_str(), 1);
  }
  void TearDown() override {
    // Unset and set to an empty text are different states, so had_old_ decides between restoring
    // and removing the variable.
    if (had_old_) {
      ::setenv("SSL_CERT_FILE", old_.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    FetchTest::TearDown();
  }
  testkit::TestCA ca_;
  bool had_old_ = false;
  std::string old_;
};

TEST_F(FetchHTTPSTest, FetchesOverHTTPSAndNeverRedirectsToPlainHTTP) {
  testkit::KeyPair cert = ca_.Issue({"localhost", "127.0.0.1"});
  KeyServer plain;
  plain.Serve(200, Doc({pub_a_}));
  // The handler refers to tls inside its own initialiser. That works because the reference is used
  // only once a request arrives, after construction.
  KeyServer tls(&cert, [&](const http::testing::TestRequest& r, http::testing::TestConn& c) {
    http::Header h;
    if (r.target == "/down") {
      h.Set("Location", plain.URL());
    } else if (r.target == "/down-same-host") {
      // Host and port stay the same and only the scheme changes, which shows that the scheme alone
      // decides.
      h.Set("Location", "http://127.0.0.1:" + std::to_string(tls.server().Port()) + "/keys");
    } else if (r.target.rfind("/r/", 0) == 0) {
      int n = std::stoi(r.target.substr(3));
      h.Set("Location", n == 1 ? "/keys" : "/r/" + std::to_string(n - 1));
    } else {
      return false;
    }
    c.Respond(301, "", h);
    return true;
  });
  tls.Serve(200, Doc({pub_b_}));

  EXPECT_EQ(FetchError(tls.URL()), "");
  EXPECT_EQ(FetchError(tls.URL("/r/4")), "");
  EXPECT_EQ(FetchError(tls.URL("/down")),
            "Get " + base::Quote(plain.URL()) + ": redirect away from HTTPS");
  EXPECT_EQ(FetchError(tls.URL("/down-same-host")),
            "Get \"http://127.0.0.1:" + std::to_string(tls.server().Port()) +
                "/keys\": redirect away from HTTPS");
  // The policy is asked before a redirect is followed, so the plain server never sees a request.
  EXPECT_TRUE(plain.server().Requests().empty());

  // A server whose certificate this host does not trust.
  testkit::TestCA stranger;
  // The certificate names the right address, which leaves its issuer as the reason for the
  // failure.
  testkit::KeyPair rogue_cert = stranger.Issue({"127.0.0.1"});
  KeyServer rogue(&rogue_cert);
  rogue.Serve(200, Doc({pub_a_}));
  std::string err = FetchError(rogue.URL());
  EXPECT_EQ(err.rfind("Get " + base::Quote(rogue.URL()) + ": ", 0), 0u) << err;
  // The connection fails during the TLS handshake, before any HTTP request is sent.
  EXPECT_TRUE(rogue.server().Requests().empty());
}

TEST_F(FetchTest, EndingTheContextEndsAFetchAtOnce) {
  // Atomic because the handler sets it while the test runs on another thread.
  std::atomic<bool> peer_closed{false};
  KeyServer srv(nullptr, [&](const http::testing::TestRequest&, http::testing::TestConn& c) {
    if (c.WaitClosed()) peer_closed = true;
    return true;
  });
  // No time limit to speak of: only the end of the context can stop this.
  knobs_.fetch_timeout = std::chrono::hours(1);
  auto set = MakeSet(MakeConfig(srv.URL()));
  TakeRecords();
  auto ctx = base::Context::Background();
  std::thread run([&] { set->Run(ctx); });
  while (srv.server().Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Stopped only after the server has seen the request, so the cancellation hits a fetch waiting
  // for its answer, not one that has yet to start.
  ctx->Stop();
  // Returns only if Run does: the cancelled fetch fails, and waitForNext then finds the context
  // stopped and ends the loop.
  run.join();
  auto records = TakeRecords();
  // The first failure logs twice: the DEBUG record of every failure, then the WARN for the change
  // to "unreachable".
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], R"({"level":"DEBUG","msg":"signing keys not fetched","keys_url":)" +
                            Q(srv.URL()) + R"(,"err":"Get \")" + srv.URL() +
                            R"(\": context canceled"})");
  EXPECT_EQ(set->Status(), kUnreachable);
  srv.server().Stop();
  EXPECT_TRUE(peer_closed.load());
}

}  // namespace
}  // namespace keyset
