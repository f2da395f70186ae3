#include "http/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "http/server_core.h"
#include "http/testing/server_fixture.h"

namespace http {
namespace {

using testing::PatternBytes;
using testing::Response;
using testing::ServerFixture;
using testing::TestClient;

class ServerTest : public ServerFixture {};

TEST_F(ServerTest, KeepAliveSequentialAndPipelined) {
  Start();
  auto c = Dial();
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->Get("Content-Length"), "5");
    EXPECT_TRUE(r->Has("Date"));
    EXPECT_FALSE(r->Has("Connection"));
  }
  // Two requests in one packet, answered in order.
  ASSERT_TRUE(c->Send(
      "GET /info?x=1 HTTP/1.1\r\nHost: h1\r\n\r\nGET /info?y=2 HTTP/1.1\r\nHost: h2\r\n\r\n"));
  auto r1 = c->ReadResponse();
  auto r2 = c->ReadResponse();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(testing::InfoFields(*r1), "GET|/info|x=1|h1|0");
  EXPECT_EQ(testing::InfoFields(*r2), "GET|/info|y=2|h2|0");
  EXPECT_EQ(r1->body.substr(r1->body.rfind('|') + 1).rfind("127.0.0.1:", 0), 0u);
  // A header larger than what a waiting connection reads at first, with a
  // request behind it in the same packet; then a request in two parts, the
  // second one late: each is read whole and answered in order.
  ASSERT_TRUE(c->Send("GET /info?z=3 HTTP/1.1\r\nHost: h3\r\nX-Pad: " + std::string(5000, 'p') +
                      "\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r3 = c->ReadResponse();
  auto r4 = c->ReadResponse();
  ASSERT_TRUE(r3 && r4);
  EXPECT_EQ(testing::InfoFields(*r3), "GET|/info|z=3|h3|0");
  EXPECT_EQ(r4->body, "hello");
  ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(c->Send("st: a\r\n\r\n"));
  auto r5 = c->ReadResponse();
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->body, "hello");
  // A request with the end of the input right behind it (a client that
  // shuts its side after sending, as nc does): answered, then closed at once
  // rather than after the idle timeout.
  ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  c->ShutdownWrite();
  auto r6 = c->ReadResponse();
  ASSERT_TRUE(r6);
  EXPECT_EQ(r6->body, "hello");
  EXPECT_TRUE(c->WaitClosed());
}

// The peer's address as the handler sees it, for both families on a
// listener of both: exactly the client's own address and port.
TEST_F(ServerTest, PeerAddressOfEitherFamily) {
  Start({}, false, ":0");
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto c = TestClient::DialHost(host, port_);
    ASSERT_TRUE(c) << host;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ASSERT_EQ(getsockname(c->fd(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
    const uint16_t port =
        ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    const std::string want = ss.ss_family == AF_INET6 ? "[::1]:" + std::to_string(port)
                                                      : "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(c->Send("GET /info HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->body.substr(r->body.rfind('|') + 1), want);
  }
}

TEST_F(ServerTest, FramingOfResponses) {
  Start();
  auto c = Dial();
  ASSERT_TRUE(c);
  // A long body without a length goes chunked.
  ASSERT_TRUE(c->Send("GET /stream?n=10000 HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r->Has("Content-Length"));
  EXPECT_EQ(r->body, PatternBytes(0, 10000));
  // A declared length is kept; the body arrives intact.
  ASSERT_TRUE(c->Send("GET /big?n=1000000 HTTP/1.1\r\nHost: a\r\n\r\n"));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Content-Length"), "1000000");
  EXPECT_EQ(r->body, PatternBytes(0, 1000000));
  // The connection still serves.
  ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");

  // A body shorter than the handler declared: the head keeps the length,
  // and only the end of the connection can tell the client.
  auto s = Dial();
  ASSERT_TRUE(s->Send("GET /short HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::optional<std::string> head = s->ReadHeaderBlock();
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("Content-Length: 10\r\n"), std::string::npos) << *head;
  std::string rest;
  EXPECT_TRUE(s->ReadToEnd(&rest));
  EXPECT_EQ(rest, "hello");

  // HTTP/1.0: no chunking; the end of the connection ends the body.
  auto c10 = Dial();
  ASSERT_TRUE(c10->Send("GET /stream?n=10000 HTTP/1.0\r\n\r\n"));
  r = c10->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Has("Transfer-Encoding"));
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_EQ(r->body, PatternBytes(0, 10000));
  // HTTP/1.0 with keep-alive.
  auto k10 = Dial();
  ASSERT_TRUE(k10->Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = k10->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Connection"), "keep-alive");
  ASSERT_TRUE(k10->Send("GET /hello HTTP/1.0\r\n\r\n"));
  r = k10->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(k10->WaitClosed());
  // "Connection: close" from the client.
  auto cc = Dial();
  ASSERT_TRUE(cc->Send("GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  r = cc->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(cc->WaitClosed());
}

// A small body that the handler hands over without a coroutine goes out
// with the head, as one that it writes; a larger one, or one after the head
// has gone, is left to Write.
TEST_F(ServerTest, SmallBodiesWrittenWithoutWaiting) {
  Start();
  struct Case {
    const char* request;
    int took;  // 1: the body, 2: the "!" after it
    const char* length;
    size_t body;  // bytes of the pattern before the "!"; SIZE_MAX: no body (HEAD)
  };
  const Case cases[] = {
      {"GET /now?n=10", 3, "11", 10},
      {"GET /now?n=4095", 3, "4096", 4095},
      {"GET /now?n=5000", 0, "", 5000},  // chunked
      {"HEAD /now?n=10", 3, "11", SIZE_MAX},
  };
  auto c = Dial();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    const bool head = k.body == SIZE_MAX;
    ASSERT_TRUE(c->Send(std::string(k.request) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = c->ReadResponse(head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(handler_->now_took.exchange(-1), k.took);
    EXPECT_EQ(r->Get("Content-Length"), k.length);
    EXPECT_EQ(r->Has("Transfer-Encoding"), *k.length == '\0');
    EXPECT_EQ(r->body, head ? "" : PatternBytes(0, k.body) + "!");
  }
}

TEST_F(ServerTest, HeadHasNoBody) {
  Start();
  auto c = Dial();
  ASSERT_TRUE(c->Send("HEAD /head HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = c->ReadResponse(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Get("Content-Length"), "6");
  ASSERT_TRUE(c->Send("HEAD /big?n=5000000 HTTP/1.1\r\nHost: a\r\n\r\n"));
  r = c->ReadResponse(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Content-Length"), "5000000");
  // Had any body bytes been sent, this response would be garbled.
  ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, PathDecodingAndTargets) {
  Start();
  struct Case {
    const char* target;
    const char* want;  // method|path|query|host|content_length
  };
  const Case cases[] = {
      {"/info", "GET|/info||a|0"},
      {"/inf%6F?q=%20x&y", "GET|/info|q=%20x&y|a|0"},
      {"/info?", "GET|/info||a|0"},
      {"http://other.example:8080/info?z", "GET|/info|z|other.example:8080|0"},
  };
  auto c = Dial();
  for (const auto& tc : cases) {
    ASSERT_TRUE(c->Send(std::string("GET ") + tc.target + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << tc.target;
    EXPECT_EQ(testing::InfoFields(*r), tc.want) << tc.target;
  }
  ASSERT_TRUE(c->Send("GET /a%2Fb%20c HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);  // the decoded path "/a/b c" is not a route
}

TEST_F(ServerTest, MalformedRequestsAreRefused) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"bad escape", "GET /x%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"truncated escape", "GET /x%4 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"garbage line", "NONSENSE\r\n\r\n", 400},
      {"bad field", "GET / HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", 400},
      {"huge length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551615\r\n\r\n", 400},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"relative target", "GET info HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"HTTP/3", "GET / HTTP/3.0\r\nHost: a\r\n\r\n", 505},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", 505},
      // Lines the parser stops at the version of, although the version is
      // not what is wrong with them.
      {"space in target", "GET /v1/T/__down?bytes= 5 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"two spaces after method", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"trailing space", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", 400},
      {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", 400},
      {"long version", "GET / HTTP/11.1\r\nHost: a\r\n\r\n", 400},
      {"no version", "GET /\r\nHost: a\r\n\r\n", 400},
      {"tab in target", "GET /a\tb HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"unknown expectation", "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: magic\r\n\r\n", 417},
  };
  for (const auto& tc : cases) {
    auto c = Dial();
    ASSERT_TRUE(c->Send(tc.request)) << tc.name;
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->Get("Connection"), "close") << tc.name;
    EXPECT_TRUE(c->WaitClosed()) << tc.name;
  }
  // The server keeps serving.
  auto c = Dial();
  ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, OversizedHeaderGets431) {
  Start();
  auto c = Dial();
  std::string req =
      "GET /hello HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(40000, 'x') + "\r\n\r\n";
  ASSERT_TRUE(c->Send(req));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(c->WaitClosed());
  // Just under the limit is fine.
  auto ok = Dial();
  ASSERT_TRUE(
      ok->Send("GET /hello HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(30000, 'x') + "\r\n\r\n"));
  r = ok->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, ExpectContinue) {
  Start();
  // A handler that reads the body makes the server send 100 Continue first.
  auto c = Dial();
  ASSERT_TRUE(c->Send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c->ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c->Send("hello"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "n=5 err=EOF body=hello");
  // So does one that first waits for input.
  ASSERT_TRUE(
      c->Send("POST /echo?wait=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: "
              "100-continue\r\n\r\n"));
  interim = c->ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c->Send("hello"));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "n=5 err=EOF body=hello");
  // A handler that never reads: no 100 Continue, and the connection closes
  // because the client may still send the body.
  ASSERT_TRUE(c->Send(
      "POST /noread HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());
}

TEST_F(ServerTest, RequestBodies) {
  Start();
  // Reading straight away, waiting for input first (WaitBody) and dropping
  // the bytes (Skip) give the same results, but for the bytes themselves.
  for (const std::string echo : {"/echo", "/echo?wait=1", "/echo?skip=1", "/echo?wait=1&skip=1"}) {
    SCOPED_TRACE(echo);
    const bool skip = echo.find("skip=1") != std::string::npos;
    // What the handler answers: with skip, no bytes after "body=".
    auto want = [&](std::string text) {
      size_t p = text.find(" body=");
      if (skip && p != std::string::npos) text.resize(p + 6);
      return text;
    };
    auto at = [&](std::string req) {
      size_t p = req.find("/echo ");
      if (p != std::string::npos) req.replace(p, 5, echo);
      return req;
    };
    struct Case {
      const char* name;
      std::string request;
      std::string want_prefix;  // of the body
      bool closes;
    };
    const Case cases[] = {
        {"length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world",
         "n=11 err=EOF body=hello world", false},
        {"empty", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
         "n=0 err=EOF body=", false},
        {"chunked",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
         "n=11 err=EOF body=hello world", false},
        {"malformed chunk size",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
         "chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
         "n=0 err=malformed chunked encoding", true},
        {"chunk longer than its size",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
         "chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n",
         "n=2 err=malformed chunked encoding", true},
    };
    for (const auto& tc : cases) {
      auto c = Dial();
      ASSERT_TRUE(c->Send(at(tc.request))) << tc.name;
      auto r = c->ReadResponse();
      ASSERT_TRUE(r) << tc.name;
      const std::string prefix = want(tc.want_prefix);
      EXPECT_EQ(r->body.substr(0, prefix.size()), prefix) << tc.name << ": " << r->body;
      if (tc.closes) {
        EXPECT_TRUE(c->WaitClosed()) << tc.name;
      } else {
        ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n")) << tc.name;
        auto again = c->ReadResponse();
        ASSERT_TRUE(again) << tc.name;
        EXPECT_EQ(again->body, "hello") << tc.name;
      }
    }

    // A large body arrives intact (most of it read straight into the handler's
    // buffer).
    auto c = Dial();
    std::string body = PatternBytes(7, 3'000'000);
    ASSERT_TRUE(c->Send(at("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3000000\r\n\r\n")));
    ASSERT_TRUE(c->Send(body));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want("n=3000000 err=EOF body=" + body.substr(0, 64)));

    // A body shorter than declared: the read fails with "unexpected EOF".
    auto s = Dial();
    ASSERT_TRUE(s->Send(at("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nhello")));
    s->ShutdownWrite();
    r = s->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, want("n=5 err=unexpected EOF body=hello"));
  }
}

TEST_F(ServerTest, UnreadBodyIsDrainedOrTheConnectionCloses) {
  Start();
  auto c = Dial();
  ASSERT_TRUE(c->Send("POST /noread HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" +
                      std::string(1000, 'z')));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Has("Connection"));
  ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");

  // Too much to discard: the response says so and the connection ends.
  auto big = Dial();
  ASSERT_TRUE(big->Send("POST /noread HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\n" +
                        std::string(1000, 'z')));
  r = big->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(big->WaitClosed());

  // A proxy that streams the body goes on sending it after the early answer
  // and reads the answer afterwards: the server discards what keeps coming
  // instead of closing with unread input, whose reset would destroy the
  // answer in the proxy's receive buffer.
  auto proxy = Dial();
  ASSERT_TRUE(proxy->Send("POST /noread HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\n"));
  ASSERT_TRUE(proxy->Send(std::string(8 << 20, 'z')));
  r = proxy->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(proxy->WaitClosed());
}

// A client that asked to close sends nothing more: its connection ends as
// soon as it has its answer, instead of lingering for input. Unless input
// the server has not read is there: closing then would send a reset, so the
// server lingers and the client sees an orderly end.
TEST_F(ServerTest, ClientThatAsksToCloseIsClosedAtOnceUnlessInputIsLeft) {
  Start();
  auto c = Dial();
  ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  // Bytes that keep coming would hold a lingering connection open for
  // seconds; this one is gone while they come. They begin once the server
  // has ended its side of the stream, which it does only after it has
  // looked for unread input (bytes that came before would rightly make it
  // linger).
  char b;
  ASSERT_EQ(c->Recv(&b, 1), 0);
  EXPECT_EQ(OpenWhileBytesKeepComing(c->fd()), 0);

  // The last byte of the body comes with more input behind it, which the
  // server has not read when it has answered.
  auto left = Dial();
  ASSERT_TRUE(left->Send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhell"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(left->Send("o" + std::string(1000, 'z')));
  r = left->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "n=5 err=EOF body=hello");
  EXPECT_EQ(left->Recv(&b, 1), 0) << "the connection ended with a reset";
}

TEST_F(ServerTest, HeaderAndIdleTimeouts) {
  ServerConfig cfg;
  cfg.read_header_timeout = std::chrono::milliseconds(200);
  cfg.idle_timeout = std::chrono::milliseconds(200);
  Start(cfg);
  // Half a request line and nothing more.
  auto slow = Dial();
  ASSERT_TRUE(slow->Send("GET /hello HTTP/1.1\r\n"));
  EXPECT_TRUE(slow->WaitClosed());
  // Connected, silent.
  auto silent = Dial();
  EXPECT_TRUE(silent->WaitClosed());
  // One request, then idle.
  auto idle = Dial();
  ASSERT_TRUE(idle->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(idle->ReadResponse());
  EXPECT_TRUE(idle->WaitClosed());
  // Timeouts leave no diagnostics.
  EXPECT_TRUE(Log().empty());
}

TEST_F(ServerTest, HandlerDeadlineFailsStalledRead) {
  Start();
  auto c = Dial();
  ASSERT_TRUE(c->Send(
      "POST /stall-read?ms=100 HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("n=10 err=read tcp 127.0.0.1:"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(": i/o timeout"), std::string::npos) << r->body;
  EXPECT_TRUE(base::Is(handler_->last_read_err, kDeadlineExceeded));
  EXPECT_TRUE(c->WaitClosed());
}

TEST_F(ServerTest, HandlerDeadlineFailsStalledWrite) {
  Start();
  auto result = handler_->write_result.get_future();
  auto c = Dial();
  ASSERT_TRUE(c->Send("GET /stall-write?ms=100 HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(c->ReadHeaderBlock());
  // The client reads nothing more.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  base::Error err = result.get();
  EXPECT_TRUE(base::Is(err, kDeadlineExceeded)) << err.Text();
  EXPECT_NE(err.Text().find("write tcp 127.0.0.1:"), std::string::npos) << err.Text();
  EXPECT_TRUE(c->WaitClosed());
}

TEST_F(ServerTest, DeadlinesDoNotOutliveTheRequest) {
  Start();
  auto c = Dial();
  // Deadlines close enough to pass soon after the answer, and far enough
  // that a slow (sanitized) build still writes the answer before them.
  ASSERT_TRUE(c->Send("GET /deadlines?ms=200 HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // Long after those deadlines, the same connection reads and writes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(c->Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(c->Send("abcd"));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "n=4 err=EOF body=abcd");
}

TEST_F(ServerTest, ShutdownWaitsForActiveTransfer) {
  Start();
  auto idle = Dial();
  ASSERT_TRUE(idle->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(idle->ReadResponse());
  auto c = Dial();
  ASSERT_TRUE(c->Send("GET /big?n=30000000 HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto header = c->ReadHeaderBlock();
  ASSERT_TRUE(header);
  std::string first;
  ASSERT_TRUE(c->ReadExactly(&first, 1000));

  auto shut = std::async(std::launch::async, [this] {
    return server_->Shutdown(base::Time::Now().Add(30 * base::kSecond));
  });
  // The idle connection is closed; the listener stops accepting.
  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_EQ(serving_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(serving_.get(), kServerClosed);
  EXPECT_EQ(shut.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
  // The transfer completes, then Shutdown returns.
  std::string rest;
  ASSERT_TRUE(c->ReadExactly(&rest, 30000000 - 1000));
  EXPECT_EQ(first + rest, PatternBytes(0, 30000000));
  EXPECT_TRUE(shut.get().ok());
  EXPECT_EQ(Dial(), nullptr);
}

TEST_F(ServerTest, ShutdownDeadlineThenClose) {
  Start();
  auto c = Dial();
  ASSERT_TRUE(c->Send("GET /big?n=1000000000 HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(c->ReadHeaderBlock());
  // The client stops reading; the transfer cannot finish.
  base::Error err = server_->Shutdown(base::Time::Now().Add(200 * base::kMillisecond));
  EXPECT_EQ(err, kShutdownTimeout);
  server_->Close();
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(serving_.get(), kServerClosed);
}

TEST_F(ServerTest, CloseDropsEverything) {
  Start();
  auto idle = Dial();
  ASSERT_TRUE(idle->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(idle->ReadResponse());
  auto uploading = Dial();
  ASSERT_TRUE(
      uploading->Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nab"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server_->Close();
  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_TRUE(uploading->WaitClosed());
  EXPECT_EQ(serving_.get(), kServerClosed);
  // Serving again after Close is refused.
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  EXPECT_EQ(server_->Serve(std::move(*ln)), kServerClosed);
}

TEST_F(ServerTest, ConnectionCountsFollowTheOpenConnections) {
  Start();
  auto connect = [&] {
    auto c = Dial();
    EXPECT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(c->ReadResponse());  // accepted and counted by now
    return c;
  };
  auto take = [&] { return server_->TakeConnectionCounts(); };
  auto until_open = [&](int64_t n) {
    Server::ConnectionCounts c = take();
    for (int i = 0; i < 2000 && c.open != n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      c = take();
    }
    return c;
  };
  Server::ConnectionCounts c = take();
  EXPECT_EQ(c.open, 0);
  EXPECT_EQ(c.peak, 0);

  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 3; i++) clients.push_back(connect());
  c = take();
  EXPECT_EQ(c.open, 3);
  EXPECT_EQ(c.peak, 3);

  clients.resize(1);  // two hang up
  // The period began with three open.
  EXPECT_EQ(take().peak, 3);
  EXPECT_EQ(until_open(1).open, 1);
  c = take();
  EXPECT_EQ(c.open, 1);
  EXPECT_EQ(c.peak, 1);

  // Two that come and go between two looks still count in the peak.
  {
    auto a = connect();
    auto b = connect();
  }
  EXPECT_EQ(take().peak, 3);
  EXPECT_EQ(until_open(1).open, 1);
}

TEST_F(ServerTest, HandlerExceptionClosesTheConnection) {
  Start();
  auto c = Dial();
  ASSERT_TRUE(c->Send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(WaitForLog("http: panic serving 127.0.0.1:"));
  EXPECT_TRUE(WaitForLog(": boom"));
}

TEST_F(ServerTest, AcceptFailuresBackOffAndRecover) {
  Start();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Use up every descriptor but one, which the client's socket takes; the
  // server's accept then fails with EMFILE.
  int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (;;) {
    int fd = dup(0);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  ASSERT_FALSE(filler.empty());
  close(filler.back());
  filler.pop_back();
  auto c = Dial();
  bool logged = c && WaitForLog("too many open files; retrying in", 3);

  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(c);
  ASSERT_TRUE(logged);
  bool seen_first = false;
  for (const auto& l : Log()) {
    if (l.find("http: Accept error: accept tcp 127.0.0.1:") == 0 &&
        l.find(": accept4: too many open files; retrying in 5ms") != std::string::npos) {
      seen_first = true;
    }
  }
  EXPECT_TRUE(seen_first);
  // With descriptors back, the waiting connection is accepted and served.
  ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(serving_.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

// Serves core on a loopback listener of its own (plain HTTP); *port is 0
// when there is none.
std::future<base::Error> ServeOnLoopback(ServerCore& core, uint16_t* port) {
  auto ln = Listen("127.0.0.1:0");
  if (!ln.ok()) return {};
  *port = ln->Port();
  return std::async(std::launch::async, [&core, l = std::move(*ln)]() mutable {
    return core.Serve(std::move(l), false);
  });
}

// A connection whose coroutine cannot be started is dropped without a trace:
// the server serves the next one and shuts down without waiting for it.
TEST(ServerCoreTest, ConnectionThatCannotStartLeavesNoEntry) {
  std::mutex mu;
  std::vector<std::string> log;
  ServerConfig cfg;
  cfg.handler = std::make_shared<testing::TestHandler>();
  cfg.read_header_timeout = 10 * base::kSecond;
  cfg.error_log = [&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    log.emplace_back(line);
  };
  auto core = std::make_shared<ServerCore>(cfg);
  std::atomic<int> spawns{0};
  core->SetSpawnHookForTest([&] {
    if (spawns++ == 0) throw std::bad_alloc();
  });
  uint16_t port = 0;
  std::future<base::Error> serving = ServeOnLoopback(*core, &port);
  ASSERT_NE(port, 0);

  auto dropped = TestClient::Dial(port);
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(dropped->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(dropped->WaitClosed());
  auto served = TestClient::Dial(port);
  ASSERT_TRUE(served);
  ASSERT_TRUE(served->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = served->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");

  // Only the idle connection remains, and shutting down closes it.
  base::Error err = core->Shutdown(base::Time::Now().Add(10 * base::kSecond));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(served->WaitClosed());
  EXPECT_EQ(serving.get(), kServerClosed);
  EXPECT_EQ(spawns.load(), 2);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("http: panic serving 127.0.0.1:", 0), 0u) << log[0];
  EXPECT_NE(log[0].find(": std::bad_alloc"), std::string::npos) << log[0];
}

// A connection is made on its own I/O thread. One that has been accepted and
// is still queued behind that thread's work counts as open: Shutdown waits for
// it, and it is closed, not served, once it is made after shutdown began.
TEST(ServerCoreTest, ShutdownWaitsForAConnectionOnItsWayToItsThread) {
  ServerConfig cfg;
  cfg.handler = std::make_shared<testing::TestHandler>();
  cfg.read_header_timeout = 10 * base::kSecond;
  cfg.error_log = [](std::string_view) {};
  // The accept loop takes the first context; the first connection goes to
  // the second, which is busy until `release`.
  cfg.io = std::make_shared<IoPool>(2, cfg.error_log);
  std::promise<void> release;
  std::promise<void> blocked;
  boost::asio::post(cfg.io->context(1), [&, f = release.get_future().share()] {
    blocked.set_value();
    f.wait();
  });
  blocked.get_future().wait();
  bool released = false;
  auto unblock = [&] {
    if (!std::exchange(released, true)) release.set_value();
  };
  std::shared_ptr<void> unblock_on_return(nullptr, [&](void*) { unblock(); });
  auto core = std::make_shared<ServerCore>(cfg);
  uint16_t port = 0;
  std::future<base::Error> serving = ServeOnLoopback(*core, &port);
  ASSERT_NE(port, 0);

  auto c = TestClient::Dial(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Accepted, and counted as open, while its thread is still busy.
  for (int i = 0; i < 2000 && core->TakeConnectionCounts().open == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(core->TakeConnectionCounts().open, 1);
  base::Error err = core->Shutdown(base::Time::Now().Add(200 * base::kMillisecond));
  EXPECT_TRUE(base::Is(err, kShutdownTimeout)) << err.Text();

  unblock();
  err = core->Shutdown(base::Time::Now().Add(10 * base::kSecond));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(serving.get(), kServerClosed);
  core.reset();
}

}  // namespace
}  // namespace http
