/*
 * Checks the path, query and forwarded-address parsers against tables of inputs, each row giving
 * the input and the expected value or its absence. A trace names the row in a failure message.
 * Nothing is shared between rows, so they can be added or reordered freely.
 */
#include "api/request_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace api {
namespace {

// The accepted rows show that a token may contain dots, dashes and underscores. The others each
// miss the form in one respect, such as an empty token, a trailing slash, a different case or a
// missing leading slash.
TEST(SplitPathTest, Table) {
  struct Case {
    std::string path;
    bool ok;
    std::string token;
    std::string action;
  };
  const std::vector<Case> cases = {
      {"/v1/abc/__down", true, "abc", "__down"},
      {"/v1/a.b-c_d/__up", true, "a.b-c_d", "__up"},
      {"/v1//__down", false, "", ""},
      {"/v1/abc/__down/", false, "", ""},
      {"/v1/a/b/__down", false, "", ""},
      {"/v1/abc/__DOWN", false, "", ""},
      {"/v1/abc/__upload", false, "", ""},
      {"/v1/abc", false, "", ""},
      {"/v1/", false, "", ""},
      {"/v2/abc/__down", false, "", ""},
      {"/V1/abc/__down", false, "", ""},
      {"v1/abc/__down", false, "", ""},
      {"/health", false, "", ""},
      {"", false, "", ""},
  };
  // The returned views point into c.path, which lives in the table and so outlasts the
  // comparisons.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<PathParts> got = splitPath(c.path);
    // A fatal assertion, because the checks below dereference the optional.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->token, c.token);
      EXPECT_EQ(got->action, c.action);
    }
  }
}

TEST(BytesParamTest, Table) {
  struct Case {
    std::string query;
    std::optional<int64_t> want;
  };
  // The limits are met from both sides: 9223372036854775807 is accepted and one more is refused.
  // "%31" would decode to "1" but is refused, as the query is read undecoded, and ";" does not
  // separate pieces.
  const std::vector<Case> cases = {
      {"bytes=0", 0},
      {"bytes=25000000", 25000000},
      {"bytes=+5", 5},
      {"bytes=005", 5},
      {"bytes=-0", 0},
      {"bytes=+0", 0},
      {"bytes=9223372036854775807", INT64_MAX},
      {"bytes=10&bytes=20", 10},
      {"x=1&bytes=7", 7},
      {"&&bytes=7&", 7},
      {"bytes=-1", std::nullopt},
      {"bytes=", std::nullopt},
      {"bytes=+", std::nullopt},
      {"bytes=1e3", std::nullopt},
      {"bytes=0x10", std::nullopt},
      {"bytes=%31", std::nullopt},
      {"bytes= 5", std::nullopt},
      {"bytes=5 ", std::nullopt},
      {"BYTES=5", std::nullopt},
      {"bytes=9223372036854775808", std::nullopt},
      {"bytes=-9223372036854775808", std::nullopt},
      {"bytes=99999999999999999999", std::nullopt},
      {"bytes;x=1", std::nullopt},
      {"bytes=7;x=1", std::nullopt},
      {"bytes=x&bytes=7", std::nullopt},  // the first bytes= piece decides
      {"xbytes=7", std::nullopt},
      {"bytes", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(bytesParam(c.query), c.want);
  }
}

TEST(ForwardedForTest, Table) {
  struct Case {
    std::vector<std::string_view> lines;
    std::string want;  // "" for nothing
  };
  const std::vector<Case> cases = {
      {{"203.0.113.9, 10.0.0.2"}, "10.0.0.2"},
      {{"198.51.100.1", "203.0.113.9"}, "203.0.113.9"},
      {{"198.51.100.1", "203.0.113.9,"}, "198.51.100.1"},
      {{"203.0.113.9,"}, ""},
      {{"198.51.100.1", "  "}, "198.51.100.1"},
      {{"198.51.100.1", "unknown"}, ""},
      {{"198.51.100.1", "203.0.113.9:443"}, ""},
      {{"198.51.100.1", "[2001:db8::1]"}, ""},
      {{"10.0.0.1, unknown"}, ""},
      {{"unknown, 10.0.0.1"}, "10.0.0.1"},
      {{" \t2001:db8::7 \t"}, "2001:db8::7"},
      {{"::ffff:203.0.113.9"}, "203.0.113.9"},
      {{"fe80::1%eth0"}, "fe80::1%eth0"},
      {{}, ""},
      {{""}, ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (auto l : c.lines) trace += "[" + std::string(l) + "]";
    SCOPED_TRACE(trace);
    // Other fields around the lines are not looked at.
    http::Header h;
    h.Add("X-Real-IP", "192.0.2.1");
    for (auto l : c.lines) {
      // The lower-case name shows that field names are matched without regard to case.
      h.Add("x-forwarded-for", l);
      h.Add("Forwarded", "for=192.0.2.2");
    }
    std::optional<base::Addr> got = forwardedFor(h);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << (got ? got->String() : "");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->String(), c.want);
      if (c.want == "203.0.113.9") {
        // The text alone could hide an address still held in mapped form, so the family is checked
        // as well.
        EXPECT_TRUE(got->Is4());
      }
    }
  }
}

}  // namespace
}  // namespace api
