#include "http/request_head.h"

#include <gtest/gtest.h>

#include <string>

#include "http/testing/beast_head.h"

namespace http {
namespace {

using testing::BeastHead;
using testing::QuickHeadOf;

constexpr size_t kLimit = 1 << 20;

// Heads the quick parse takes: Beast's parser reads each the same way.
TEST(QuickHeadTest, TakesCommonHeadsAsBeastDoes) {
  const std::string token(230, 'a');
  const char* heads[] = {
      "GET /v1/T/__down?bytes=0 HTTP/1.1\r\nHost: a.example\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
      "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\nbody bytes",
      "POST /up HTTP/1.1\r\nHost: a\r\ncontent-length: 0\r\n\r\n",
      "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 999999999999999999\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost:a\r\nX-Empty:\r\nX-Spaces: \t a b \t \r\nX-Tab:\tv\r\n\r\n",
      "GET /?q=%20&x=\"{}\" HTTP/1.1\r\nhOsT: a\r\nAccept: */*;q=0.8, text/html\r\n\r\nGET / "
      "HTTP/1.1\r\n",
  };
  for (std::string head : heads) {
    SCOPED_TRACE(head);
    auto quick = QuickHeadOf(head, kLimit);
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(quick, BeastHead(head, kLimit));
  }
  // The common head of the benchmarks, with a long token.
  std::string head = "GET /v1/" + token + "/__down?bytes=0 HTTP/1.1\r\nHost: a\r\n\r\n";
  auto quick = QuickHeadOf(head, kLimit);
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick, BeastHead(head, kLimit));
  EXPECT_EQ(quick->size, head.size());
  // Many fields, in order.
  std::string many = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 100; i++)
    many += "X-" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
  many += "\r\n";
  ASSERT_TRUE(QuickHeadOf(many, kLimit).has_value());
  EXPECT_EQ(QuickHeadOf(many, kLimit), BeastHead(many, kLimit));
  // A head exactly at the limit is taken, one byte more is not.
  EXPECT_TRUE(QuickHeadOf(head, head.size()).has_value());
  EXPECT_FALSE(QuickHeadOf(head, head.size() - 1).has_value());
}

// Heads it leaves to Beast's parser: incomplete, malformed, or of a kind it
// does not take. Nothing of them may be taken.
TEST(QuickHeadTest, DeclinesTheRest) {
  const char* heads[] = {
      "",
      "GET / HTTP/1.1\r\nHost: a\r\n",      // incomplete
      "GET / HTTP/1.1\r\nHost: a\r\n\r",    // incomplete
      "GET / HTTP/1.1\nHost: a\n\n",        // bare line feeds
      "GET / HTTP/2.0\r\nHost: a\r\n\r\n",  // another version
      "GET / http/1.1\r\nHost: a\r\n\r\n",
      "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n",  // a space in the target
      "GET  / HTTP/1.1\r\nHost: a\r\n\r\n",    // an empty target
      "G(T / HTTP/1.1\r\nHost: a\r\n\r\n",     // not a token
      "GET /\x7f HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n",               // beyond ASCII
      "GET / HTTP/1.1\r\nHost: a\r\nX-Folded: a\r\n b\r\n\r\n",  // obs-fold
      "GET / HTTP/1.1\r\n Host: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
      "GET / HTTP/1.1\r\n: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost a\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Bad: a\x01 b\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Bad: a\rb\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Utf8: \xc3\xa9\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\ntransfer-encoding: gzip\r\n\r\n",
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",
      "GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: close, upgrade\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 05\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5,5\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1000000000000000000\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n",
  };
  for (std::string head : heads) {
    SCOPED_TRACE(head);
    EXPECT_FALSE(QuickHeadOf(head, kLimit).has_value());
  }
}

}  // namespace
}  // namespace http
