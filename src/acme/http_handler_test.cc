/*
 * Sends requests through Serve to a handler that allows one host and knows one token, and compares
 * the responses with tables of cases. The handler's policy is wrapped in IgnorePort, so on
 * challenge paths a Host with a port must be treated like one without. IgnorePort is also tested
 * alone, around a policy that records the name it receives.
 */
#include "acme/http_handler.h"

#include <gtest/gtest.h>

#include "acme/host_policy.h"
#include "testing/memory_http.h"

namespace acme {
namespace {

using testkit::Serve;

std::shared_ptr<ChallengeHandler> handler() {
  return std::make_shared<ChallengeHandler>(
      IgnorePort(AllowHosts({"speed.example.com"})),
      [](std::string_view token) -> std::optional<std::string> {
        if (token == "tok1") return std::string("tok1.thumb");
        return std::nullopt;
      });
}

TEST(ChallengeHandler, RedirectsAndRefuses) {
  // The other.example row expects a redirect, since the host policy is asked only on challenge
  // paths. A port in Host turns into 443, but a Host without one stays without.
  struct Case {
    std::string method, target, host;
    int status;
    std::string location;  // when 302
    std::string body;      // when not 302
  } cases[] = {
      {"GET", "/x?y=1", "speed.example.com:80", 302, "https://speed.example.com:443/x?y=1", ""},
      {"GET", "/x?y=1", "speed.example.com", 302, "https://speed.example.com/x?y=1", ""},
      {"HEAD", "/", "speed.example.com:8080", 302, "https://speed.example.com:443/", ""},
      {"GET", "/a%20b", "[::1]:80", 302, "https://[::1]:443/a%20b", ""},
      {"GET", "/", "other.example:80", 302, "https://other.example:443/", ""},
      {"POST", "/x", "speed.example.com", 400, "", "Use HTTPS\n"},
      {"PUT", "/", "speed.example.com:80", 400, "", "Use HTTPS\n"},
  };
  auto h = handler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " Host " + c.host);
    auto resp = Serve(*h, c.method, c.target, c.host);
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 302) {
      EXPECT_EQ(resp.header.Get("Location"), c.location);
    } else {
      EXPECT_EQ(resp.body, c.body);
      EXPECT_EQ(resp.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(ChallengeHandler, AnswersChallenges) {
  // On a refused host even the known tok1 gives 403, because the policy is asked before the token
  // is looked up. The message names "other.example" without ":80", as IgnorePort has already
  // removed the port.
  struct Case {
    std::string method, host, token;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "speed.example.com:80", "tok1", 200, "tok1.thumb"},
      {"GET", "speed.example.com", "tok1", 200, "tok1.thumb"},
      {"POST", "speed.example.com", "tok1", 200, "tok1.thumb"},  // any method
      {"GET", "speed.example.com:80", "unknown", 404, ""},
      {"GET", "other.example:80", "tok1", 403, "acme: host \"other.example\" not configured\n"},
      {"GET", "", "tok1", 403, "acme: host \"\" not configured\n"},
  };
  auto h = handler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " Host " + c.host + " token " + c.token);
    auto resp = Serve(*h, c.method, "/.well-known/acme-challenge/" + c.token, c.host);
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(resp.body, c.body);
      EXPECT_EQ(resp.header.Get("Content-Type"), "text/plain");
    } else if (c.status == 403) {
      EXPECT_EQ(resp.body, c.body);
    } else {
      // The wording of the 404 is left open; only an empty body fails.
      EXPECT_FALSE(resp.body.empty());
    }
  }
}

TEST(IgnorePort, AsksAboutTheHostAlone) {
  // ":80" splits into an empty host, and a trailing colon counts as an empty port. "a:b:c" has too
  // many colons to split, so the policy receives it whole.
  struct Case {
    std::string name, asked;
  } cases[] = {
      {"speed.example.com:80", "speed.example.com"},
      {"speed.example.com", "speed.example.com"},
      {"[::1]:443", "::1"},
      {":80", ""},
      {"a:b:c", "a:b:c"},  // does not split: unchanged
      {"speed.example.com:", "speed.example.com"},
  };
  for (const auto& c : cases) {
    // A value that no row expects, so the comparison fails if the policy is never called.
    std::string asked = "<none>";
    HostPolicy p = IgnorePort([&](std::string_view host) {
      asked = std::string(host);
      return base::Error();
    });
    EXPECT_FALSE(p(c.name));
    EXPECT_EQ(asked, c.asked) << c.name;
  }
  HostPolicy only = IgnorePort(AllowHosts({"speed.example.com"}));
  EXPECT_FALSE(only("speed.example.com:443"));
  // The inner policy's refusal must come through the wrapper unchanged.
  EXPECT_EQ(only("evil.example:443").Text(), "acme: host \"evil.example\" not configured");
}

}  // namespace
}  // namespace acme
