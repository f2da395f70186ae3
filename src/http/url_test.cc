/*
 * Table-driven checks of URL parsing, of the error text for malformed input and of resolving
 * references against a base. Inputs go through ParseURL; accepted ones are compared part by part
 * and then as text from String(), so parsing and formatting are checked against each other.
 * SCOPED_TRACE puts the input into the failure message, since a line inside a loop would not tell
 * which row failed.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(URLTest, ParsesParts) {
  struct Case {
    std::string raw, scheme, host, hostname, port, path, query, string;
  };
  // The last column differs from the first only in the upper case row: the scheme comes back as
  // "http", while "LOCALHOST" keeps its letters.
  const Case cases[] = {
      {"https://keys.example.net/.well-known/jwks.json", "https", "keys.example.net",
       "keys.example.net", "", "/.well-known/jwks.json", "",
       "https://keys.example.net/.well-known/jwks.json"},
      {"HTTP://LOCALHOST:8080/a?b=c", "http", "LOCALHOST:8080", "LOCALHOST", "8080", "/a", "b=c",
       "http://LOCALHOST:8080/a?b=c"},
      {"http://[::1]:9/k", "http", "[::1]:9", "::1", "9", "/k", "", "http://[::1]:9/k"},
      {"http://[::1]/k", "http", "[::1]", "::1", "", "/k", "", "http://[::1]/k"},
      {"https://", "https", "", "", "", "", "", "https://"},
      {"/just/a/path", "", "", "", "", "/just/a/path", "", "/just/a/path"},
      {"https://u:p@h/x", "https", "h", "h", "", "/x", "", "https://u:p@h/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    // ASSERT rather than EXPECT, as the lines below read the value and a failed result has none;
    // it ends the test, so later rows do not run.
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->String(), c.string);
  }
}

TEST(URLTest, RefusesMalformed) {
  // An empty second string marks input that must parse. The other texts quote the input in escaped
  // form, so a line feed shows up as a backslash and an "n".
  const std::pair<std::string, std::string> cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h:8x/", "parse \"http://h:8x/\": invalid port \":8x\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"a:b/c", ""},  // a scheme "a" with an opaque part: fine
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    auto u = ParseURL(raw);
    if (want.empty()) {
      EXPECT_TRUE(u.ok());
    } else {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().Text(), want);
    }
  }
}

TEST(URLTest, ResolvesReferences) {
  auto base = ParseURL("https://a.example/b/c/d?q=1");
  ASSERT_TRUE(base.ok());
  // Worked from the base path "/b/c/d": its last segment is dropped, so "e" lands in "/b/c/".
  // "../../../../e" has two steps more than there are directories, and these are dropped at the
  // root. "?r=2" keeps the whole path and replaces only the query.
  const std::pair<std::string, std::string> cases[] = {
      {"e", "https://a.example/b/c/e"},         {"./e/", "https://a.example/b/c/e/"},
      {"../e", "https://a.example/b/e"},        {"../../../../e", "https://a.example/e"},
      {"/x/./y/../z", "https://a.example/x/z"}, {"?r=2", "https://a.example/b/c/d?r=2"},
      {"", "https://a.example/b/c/d?q=1"},      {"//other:8443/p", "https://other:8443/p"},
      {"http://plain/p", "http://plain/p"},     {"HTTP://Plain", "http://Plain"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto u = base->Parse(ref);
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(u->String(), want);
  }
}

}  // namespace
}  // namespace http
