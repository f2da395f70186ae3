/*
 * Runs http::Client over real connections to small servers that each test starts for itself. A
 * handler lambda decides the answer per request target, either with a ready-made response or with
 * raw bytes, and the test then compares the client's result or exact error text. No client sets a
 * transport, so the default libcurl one is what runs. Some tests also read the server's list of
 * received requests, which shows what was sent or that nothing was. The HTTPS fixture swaps the
 * trust store through the environment around its test.
 */
#include "http/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "http/testing/server.h"
#include "testing/ca.h"

namespace http {
namespace {

using testing::TestConn;
using testing::TestRequest;
using testing::TestServer;

base::ContextPtr bg() { return base::Context::Background(); }

ClientRequest get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

TEST(ClientTest, ReadsStatusHeaderAndBody) {
  auto srv = TestServer::Start([](const TestRequest& r, TestConn& c) {
    if (r.target == "/ok") {
      Header h;
      h.Add("X-Test", "one");
      h.Add("X-Test", "two");
      c.Respond(200, "hello", h);
    } else if (r.target == "/missing") {
      c.Respond(404, "");
    } else if (r.target == "/no-reason") {
      // Written raw so that the status line carries no reason phrase; the expected "204 No
      // Content" shows that the client supplies the standard one.
      c.Write("HTTP/1.1 204\r\nConnection: close\r\n\r\n");
    } else if (r.target == "/own-reason") {
      // A reason phrase sent by the server is kept, even where it differs from the standard text
      // for the code.
      c.Write("HTTP/1.1 500 Kaputt\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  });
  const struct {
    std::string path;
    int status;
    std::string status_text;
    std::string body;
  } cases[] = {
      {"/ok", 200, "200 OK", "hello"},
      {"/missing", 404, "404 Not Found", ""},
      {"/no-reason", 204, "204 No Content", ""},
      {"/own-reason", 500, "500 Kaputt", ""},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.Do(bg(), get(srv->URL() + c.path));
    // The 404 and 500 cases must pass here too: a status of any kind is a result, and errors are
    // kept for failed exchanges.
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->status_text, c.status_text);
    EXPECT_EQ(r->body, c.body);
    EXPECT_FALSE(r->truncated);
    EXPECT_TRUE(r->body_err.ok());
    EXPECT_EQ(r->url, srv->URL() + c.path);
  }
  auto r = client.Do(bg(), get(srv->URL() + "/ok"));
  ASSERT_TRUE(r.ok());
  // Looked up in lower case although sent as X-Test: names match without regard to case, and
  // repeated fields stay separate and in order.
  auto values = r->header.Values("x-test");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], "one");
  EXPECT_EQ(values[1], "two");
}

TEST(ClientTest, SendsOnlyTheRequestsFields) {
  auto srv = TestServer::Start([](const TestRequest&, TestConn& c) { c.Respond(200, "ok"); });
  Client client;
  ClientRequest req = get(srv->URL() + "/k");
  req.header.Set("User-Agent", "tarvelo/0.7.0 (+speed.example.com)");
  req.header.Set("Accept", "application/json");
  ASSERT_TRUE(client.Do(bg(), req).ok());
  ClientRequest post = get(srv->URL() + "/p");
  post.method = "POST";
  post.body = "{}";
  ASSERT_TRUE(client.Do(bg(), post).ok());

  auto seen = srv->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "tarvelo/0.7.0 (+speed.example.com)");
  // One value, not two: the caller's Accept replaces the one libcurl sends by default instead of
  // joining it.
  EXPECT_EQ(seen[0].header.Values("Accept").size(), 1u);
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "{}");
  // libcurl adds a form Content-Type to a POST and an Accept of its own unless told not to. These
  // checks fail if such defaults reach the server.
  EXPECT_FALSE(seen[1].header.Has("Content-Type"));
  EXPECT_FALSE(seen[1].header.Has("Accept"));
  EXPECT_FALSE(seen[1].header.Has("Expect"));
}

// A server whose /r/N redirects to /r/N-1 (with the given code) and /r/0
// answers 200.
std::unique_ptr<TestServer> redirectServer(int code) {
  return TestServer::Start([code](const TestRequest& r, TestConn& c) {
    // Skips the three characters of "/r/", so "/r/5" gives 5. Targets must have that form, as
    // std::stoi throws on text without a number.
    int n = std::stoi(r.target.substr(3));
    if (n == 0) {
      // Echoes the method and body of the last request, so a test can tell whether the redirects
      // preserved them.
      c.Respond(200, r.method + ":" + r.body);
      return;
    }
    Header h;
    // Alternates the two forms of Location. Odd n sends an absolute path (/r/3 gives "/r/2"), even
    // n a relative one (/r/2 gives "1", which resolves to /r/1), so a chain covers both.
    h.Set("Location", n % 2 ? "/r/" + std::to_string(n - 1) : std::to_string(n - 1));
    c.Respond(code, "moved", h);
  });
}

TEST(ClientTest, FollowsRedirectsAndShowsEveryHop) {
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    auto srv = redirectServer(code);
    std::vector<std::pair<std::string, size_t>> hops;
    Client client;
    client.check_redirect = [&](const ClientRequest& next, const std::vector<ClientRequest>& via) {
      // The hook sees the resolved URL and the count of requests already made. From /r/3 that is
      // /r/2 with 1, /r/1 with 2 and /r/0 with 3.
      hops.emplace_back(next.url, via.size());
      EXPECT_EQ(via.front().url, srv->URL() + "/r/3");
      return base::Error();
    };
    ClientRequest req = get(srv->URL() + "/r/3");
    req.method = "POST";
    req.body = "data";
    req.header.Set("Content-Type", "text/plain");
    auto r = client.Do(bg(), req);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->url, srv->URL() + "/r/0");
    // 307 and 308 repeat the request as it was; after 301, 302 and 303 the POST becomes a GET
    // without a body.
    const bool keeps = code == 307 || code == 308;
    EXPECT_EQ(r->body, keeps ? "POST:data" : "GET:");
    std::vector<std::pair<std::string, size_t>> want = {
        {srv->URL() + "/r/2", 1}, {srv->URL() + "/r/1", 2}, {srv->URL() + "/r/0", 3}};
    EXPECT_EQ(hops, want);
  }
}

TEST(ClientTest, RefusedRedirectNamesTheLocation) {
  auto srv = redirectServer(302);
  Client client;
  client.check_redirect = [](const ClientRequest&, const std::vector<ClientRequest>& via) {
    return via.size() >= 2 ? base::Error::New("no more") : base::Error();
  };
  auto r = client.Do(bg(), get(srv->URL() + "/r/5"));
  ASSERT_FALSE(r.ok());
  // The hop to /r/4 has one request behind it and passes; the next has two and is refused. The
  // error quotes the Location as /r/4 sent it, the relative "3", not the resolved URL.
  EXPECT_EQ(r.error().Text(), "Get \"3\": no more");

  // Without a hook: at most ten requests, so the tenth redirect is refused.
  Client plain;
  EXPECT_TRUE(plain.Do(bg(), get(srv->URL() + "/r/9")).ok());
  auto refused = plain.Do(bg(), get(srv->URL() + "/r/10"));
  ASSERT_FALSE(refused.ok());
  // /r/9 needs exactly ten requests and passes. From /r/10 the tenth request is /r/1, whose odd
  // number makes the quoted Location an absolute path.
  EXPECT_EQ(refused.error().Text(), "Get \"/r/0\": stopped after 10 redirects");
}

TEST(ClientTest, TimeLimitCoversHeadersAndBody) {
  auto srv = TestServer::Start([](const TestRequest& r, TestConn& c) {
    if (r.target == "/slow-body") {
      // Promises 100 bytes but sends 4, so the header is complete and the time limit strikes while
      // the body is being read.
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    }
    c.WaitClosed();
  });
  Client client;
  client.timeout = std::chrono::milliseconds(300);

  auto r = client.Do(bg(), get(srv->URL() + "/hang"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(r.error().Text(),
            "Get \"" + srv->URL() +
                "/hang\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                "headers)");

  auto b = client.Do(bg(), get(srv->URL() + "/slow-body"));
  // Once the header has arrived the result stays ok: the part received is kept, and the timeout
  // moves to body_err with a different wording.
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->body, "part");
  EXPECT_TRUE(base::Is(b->body_err, ErrDeadlineExceeded()));
  EXPECT_EQ(b->body_err.Text(),
            "context deadline exceeded (Client.Timeout or context cancellation while reading "
            "body)");
}

TEST(ClientTest, EndingTheContextAbortsTheExchange) {
  std::atomic<bool> closed{false};
  auto srv = TestServer::Start([&](const TestRequest&, TestConn& c) {
    if (c.WaitClosed()) closed = true;
  });
  auto ctx = bg();
  std::thread stopper([ctx] {
    // Leaves time for the request to reach the handler; otherwise the handler would have no
    // connection to see closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx->Stop();
  });
  Client client;  // no time limit: only the context can end this
  auto r = client.Do(ctx, get(srv->URL() + "/hang"));
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable thread terminates the process.
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrCanceled()));
  EXPECT_EQ(r.error().Text(), "Get \"" + srv->URL() + "/hang\": context canceled");
  // The handler runs on the server's side and may notice the closed connection only after Do has
  // returned, so the server is stopped before the flag is read.
  srv->Stop();
  EXPECT_TRUE(closed.load());

  // A context that has already ended sends nothing.
  auto srv2 = TestServer::Start([](const TestRequest&, TestConn& c) { c.Respond(200, ""); });
  auto ended = bg();
  ended->Stop();
  auto r2 = client.Do(ended, get(srv2->URL() + "/"));
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(base::Is(r2.error(), ErrCanceled()));
  EXPECT_TRUE(srv2->Requests().empty());
}

TEST(ClientTest, BodyLimitStopsTheTransfer) {
  auto srv = TestServer::Start([](const TestRequest& r, TestConn& c) {
    if (r.target == "/small") {
      c.Respond(200, std::string(999, 'a'));
      return;
    }
    // An endless chunked body.
    if (!c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    // The chunk size line is hexadecimal: "1000" announces the 0x1000 (4096) bytes that follow.
    std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
    // Ends only when a write fails, so the handler relies on the client dropping the connection at
    // its limit.
    while (c.Write(chunk)) {
    }
  });
  Client client;
  ClientRequest req = get(srv->URL() + "/endless");
  // 16 chunks of 4096 bytes plus one, so the limit falls inside the 17th chunk and the client must
  // cut it to get the exact size.
  req.body_limit = 65537;
  auto r = client.Do(bg(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body.size(), 65537u);
  EXPECT_TRUE(r->truncated);
  EXPECT_TRUE(r->body_err.ok()) << r->body_err.Text();

  req.url = srv->URL() + "/small";
  // One more than the 999 bytes sent: a body that ends below the limit is not marked truncated.
  req.body_limit = 1000;
  r = client.Do(bg(), req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body.size(), 999u);
  EXPECT_FALSE(r->truncated);
}

TEST(ClientTest, RefusesBadRequestsAndUnreachableServers) {
  Client client;
  auto scheme = client.Do(bg(), get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error().Text(),
            "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

  // A port nobody listens on: take one from a server that is gone.
  std::string url;
  {
    auto srv = TestServer::Start([](const TestRequest&, TestConn&) {});
    url = srv->URL() + "/";
  }
  auto refused = client.Do(bg(), get(url));
  ASSERT_FALSE(refused.ok());
  // rfind from position 0 tests for a prefix. The cause after it comes from the transport and is
  // left open.
  EXPECT_EQ(refused.error().Text().rfind("Get \"" + url + "\": ", 0), 0u) << refused.error().Text();
}

// Makes a freshly created CA the trusted one by pointing SSL_CERT_FILE at its certificate. The
// variable belongs to the whole process, so the earlier state is put back afterwards.
class HTTPSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvelo-client-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const char* old = std::getenv("SSL_CERT_FILE");
    // Copied at once, since the setenv below may invalidate the pointer from getenv.
    if (old != nullptr) old_ = old;
    // Kept apart from old_ so that a variable set to an empty text is restored as such and not
    // unset.
    had_old_ = old != nullptr;
    ::setenv("SSL_CERT_FILE", ca_.WriteCertFile(dir_.string()).c_str(), 1);
  }
  void TearDown() override {
    if (had_old_) {
      ::setenv("SSL_CERT_FILE", old_.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    std::filesystem::remove_all(dir_);
  }
  testkit::TestCA ca_;
  std::filesystem::path dir_;
  std::string old_;
  bool had_old_ = false;
};

TEST_F(HTTPSTest, VerifiesTheCertificateAndName) {
  testkit::KeyPair good = ca_.Issue({"localhost", "127.0.0.1"});
  auto srv =
      TestServer::Start([](const TestRequest&, TestConn& c) { c.Respond(200, "secret"); }, &good);
  Client client;
  auto r = client.Do(bg(), get(srv->URL() + "/"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "secret");

  // A certificate for another name.
  testkit::KeyPair other_name = ca_.Issue({"elsewhere.example"});
  auto wrong =
      TestServer::Start([](const TestRequest&, TestConn& c) { c.Respond(200, ""); }, &other_name);
  auto r2 = client.Do(bg(), get(wrong->URL() + "/"));
  ASSERT_FALSE(r2.ok());
  // Only a fragment is compared, as the full message is the TLS layer's own.
  EXPECT_NE(r2.error().Text().find("host name"), std::string::npos) << r2.error().Text();

  // A certificate from a CA nobody trusts.
  testkit::TestCA stranger;
  // Issued for an address the good certificate also names, so that the unknown issuer is the
  // reason for refusal.
  testkit::KeyPair untrusted = stranger.Issue({"127.0.0.1"});
  auto rogue =
      TestServer::Start([](const TestRequest&, TestConn& c) { c.Respond(200, ""); }, &untrusted);
  auto r3 = client.Do(bg(), get(rogue->URL() + "/"));
  ASSERT_FALSE(r3.ok());
  EXPECT_NE(r3.error().Text().find("certificate"), std::string::npos) << r3.error().Text();
  EXPECT_EQ(r3.error().Text().rfind("Get \"" + rogue->URL() + "/\": ", 0), 0u);
  // Both handshakes failed before any HTTP request went out, so the servers have recorded none.
  EXPECT_TRUE(wrong->Requests().empty());
  EXPECT_TRUE(rogue->Requests().empty());
}

}  // namespace
}  // namespace http
