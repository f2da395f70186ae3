#include "http/request_target.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

TEST(RequestTargetTest, AcceptsEachForm) {
  struct Case {
    std::string method, target, path, query, host;
  };
  const std::string long_path = "/" + std::string(64 * 1024, 'a');
  const Case cases[] = {
      // Origin form: the Host header names the host.
      {"GET", "/", "/", "", "hdr"},
      {"GET", "/v1/tok/__down?bytes=0", "/v1/tok/__down", "bytes=0", "hdr"},
      {"GET", "/a?", "/a", "", "hdr"},
      {"GET", "/a?b?c", "/a", "b?c", "hdr"},
      {"GET", "//double", "//double", "", "hdr"},
      // Only the path is decoded; the query stays as sent.
      {"GET", "/%41%2f%2F%20x?q=%41", "/A// x", "q=%41", "hdr"},
      {"GET", "/%00", std::string("/\0", 2), "", "hdr"},
      {"GET", "/%e2%82%ac", "/\xe2\x82\xac", "", "hdr"},
      // Asterisk form.
      {"OPTIONS", "*", "*", "", "hdr"},
      // Absolute form: the authority overrides the Host header, unless empty.
      {"GET", "http://example.net/p?x=1", "/p", "x=1", "example.net"},
      {"GET", "https://[::1]:8443/p", "/p", "", "[::1]:8443"},
      {"GET", "http://example.net", "", "", "example.net"},
      {"GET", "http://example.net?q", "", "q", "example.net"},
      {"GET", "http:///p", "/p", "", "hdr"},
      {"GET", "x://h/%7e", "/~", "", "h"},
      // CONNECT names an authority.
      {"CONNECT", "example.net:443", "", "", "example.net:443"},
      {"CONNECT", "", "", "", ""},
      // Raw spaces are refused with the request line, not here.
      {"GET", "/a b", "/a b", "", "hdr"},
      // Length is bounded by the header limit, not here.
      {"GET", long_path, long_path, "", "hdr"},
  };
  // The form that writes into a caller's target is used with one target for
  // every case, as a connection does: nothing of the case before may stay.
  RequestTarget reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 64));
    auto got = ParseRequestTarget(c.method, c.target, "hdr");
    const RequestTarget* t = std::get_if<RequestTarget>(&got);
    ASSERT_NE(t, nullptr) << std::get<TargetRefusal>(got).status;
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->raw_query, c.query);
    EXPECT_EQ(t->host, c.host);
    std::optional<TargetRefusal> no = ParseRequestTarget(c.method, c.target, "hdr", &reused);
    ASSERT_FALSE(no.has_value()) << no->status;
    EXPECT_EQ(reused.path, c.path);
    EXPECT_EQ(reused.raw_query, c.query);
    EXPECT_EQ(reused.host, c.host);
  }
}

TEST(RequestTargetTest, RefusesMalformedWith400) {
  struct Case {
    std::string method, target;
  };
  const Case cases[] = {
      {"GET", ""},          {"GET", "a"},
      {"GET", " /a"},       {"GET", "example.net:443"},  // an authority only CONNECT may send
      {"GET", "**"},        {"GET", "://h/p"},           // no scheme
      {"GET", "?://h/p"},                                // a "?" before "://" is no scheme
      {"GET", "a/b://h/p"},                              // a "/" before "://" is no scheme
      {"GET", "/%"},        {"GET", "/%4"},
      {"GET", "/%4g"},      {"GET", "/%zz/b"},
      {"GET", "/ok%2"},     {"GET", "http://h/%"},
      {"CONNECT", "/%g0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " [" + c.target + "]");
    auto got = ParseRequestTarget(c.method, c.target, "hdr");
    const TargetRefusal* no = std::get_if<TargetRefusal>(&got);
    ASSERT_NE(no, nullptr);
    EXPECT_EQ(no->status, 400);
    EXPECT_EQ(no->text, "");
    RequestTarget reused{"/before", "q=1", "before"};
    std::optional<TargetRefusal> also = ParseRequestTarget(c.method, c.target, "hdr", &reused);
    ASSERT_TRUE(also.has_value());
    EXPECT_EQ(also->status, 400);
  }
}

TEST(RequestTargetTest, DecodingErrorIgnoresTheQuery) {
  // A bad escape in the query is the handler's business; in the path it is ours.
  auto ok = ParseRequestTarget("GET", "/a?%zz", "hdr");
  ASSERT_TRUE(std::holds_alternative<RequestTarget>(ok));
  EXPECT_EQ(std::get<RequestTarget>(ok).raw_query, "%zz");
  EXPECT_TRUE(std::holds_alternative<TargetRefusal>(ParseRequestTarget("GET", "/%zz?a", "hdr")));
}

}  // namespace
}  // namespace http
