// The client address of a request (direct and behind a proxy), the one-time
// warning, and the allow list.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "api/server_test_fixture.h"

namespace api::testing {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The client key that a request is judged by, read from the "token rejected"
// record of a request with a bad token; "" when the request got no further
// than the client address.
class ClientAddrTest : public ServerTest {
 protected:
  // Clears the log first, so the record found belongs to this request. The bad token makes the
  // server log the client key and answer 401, which shows the key without a transfer.
  std::string clientKeyOf(const std::string& peer, const Fields& fields) {
    logs.Clear();
    FakeRequest r("GET", down("bad"), "bytes=0");
    r.remote_addr = peer;
    // Add keeps a repeated name as a separate line, which the cases with two X-Forwarded-For lines
    // depend on.
    for (const auto& [k, v] : fields) r.header.Add(k, v);
    FakeResponseWriter w = serve(r);
    auto rejected = records("token rejected");
    if (w.status() == 400) {
      EXPECT_EQ(w.body, R"({"error":"unknown client address"})");
      return "";
    }
    EXPECT_EQ(w.status(), 401);
    // "?" matches no expected key, so a missing or doubled record fails the caller's comparison
    // instead of indexing an empty vector.
    if (rejected.size() != 1) return "?";
    return str(rejected[0], "client");
  }
};

TEST_F(ClientAddrTest, Sources) {
  struct Case {
    const char* name;
    bool proxy;
    std::string peer;
    Fields fields;
    std::string want;  // client key; "" for 400
  };
  const std::string peer = "192.0.2.10:50000";
  const std::vector<Case> cases = {
      {"direct: forwarding fields ignored",
       false,
       peer,
       {{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-IP", "198.51.100.5"}},
       "192.0.2.10/32"},
      {"direct: IPv6 peer", false, "[2001:db8:1:2:3::4]:443", {}, "2001:db8:1:2::/64"},
      {"direct: mapped peer", false, "[::ffff:203.0.113.9]:443", {}, "203.0.113.9/32"},
      {"direct: unparsable peer",
       false,
       "not an address",
       {{"X-Forwarded-For", "203.0.113.9"}},
       ""},
      {"direct: peer without port", false, "192.0.2.10", {}, ""},
      {"proxy: last entry of the line",
       true,
       peer,
       {{"X-Forwarded-For", "203.0.113.9, 10.0.0.2"}},
       "10.0.0.2/32"},
      {"proxy: last line",
       true,
       peer,
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.9"}},
       "203.0.113.9/32"},
      {"proxy: trailing comma skips the line",
       true,
       peer,
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.9,"}},
       "198.51.100.1/32"},
      {"proxy: trailing comma, then X-Real-IP",
       true,
       peer,
       {{"X-Forwarded-For", "203.0.113.9,"}, {"X-Real-IP", "198.51.100.5"}},
       "198.51.100.5/32"},
      {"proxy: garbage entry, then X-Real-IP",
       true,
       peer,
       {{"X-Forwarded-For", "198.51.100.1"},
        {"X-Forwarded-For", "unknown"},
        {"X-Real-IP", "198.51.100.5"}},
       "198.51.100.5/32"},
      {"proxy: entry with a port",
       true,
       peer,
       {{"X-Forwarded-For", "198.51.100.1"},
        {"X-Forwarded-For", "203.0.113.9:443"},
        {"X-Real-IP", "198.51.100.5"}},
       "198.51.100.5/32"},
      {"proxy: bracketed entry",
       true,
       peer,
       {{"X-Forwarded-For", "[2001:db8::1]"}, {"X-Real-IP", "198.51.100.5"}},
       "198.51.100.5/32"},
      {"proxy: X-Real-IP with spaces",
       true,
       peer,
       {{"X-Real-IP", " \t198.51.100.5  "}},
       "198.51.100.5/32"},
      {"proxy: first X-Real-IP only",
       true,
       peer,
       {{"X-Real-IP", "bogus"}, {"X-Real-IP", "198.51.100.5"}},
       "192.0.2.10/32"},
      {"proxy: mapped in X-Forwarded-For",
       true,
       peer,
       {{"X-Forwarded-For", "::ffff:203.0.113.9"}},
       "203.0.113.9/32"},
      {"proxy: mapped in X-Real-IP",
       true,
       peer,
       {{"X-Real-IP", "::ffff:203.0.113.9"}},
       "203.0.113.9/32"},
      {"proxy: mapped peer", true, "[::ffff:203.0.113.9]:80", {}, "203.0.113.9/32"},
      {"proxy: IPv6 forwarded",
       true,
       peer,
       {{"X-Forwarded-For", "2001:db8:aa:bb:cc::1"}},
       "2001:db8:aa:bb::/64"},
      {"proxy: forwarded address, unparsable peer",
       true,
       "garbage",
       {{"X-Forwarded-For", "203.0.113.9"}},
       "203.0.113.9/32"},
      {"proxy: nothing usable, unparsable peer", true, "garbage", {{"X-Real-IP", "x"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.BehindProxy = c.proxy;
    // Must follow the change to cfg, so that the request below is served in this case's mode.
    rebuild();
    EXPECT_EQ(clientKeyOf(c.peer, c.fields), c.want);
    // Proxy cases are left out because those that fall back to the peer may log the warning.
    if (!c.proxy) {
      EXPECT_TRUE(records("client address header missing").empty());
    }
  }
}

TEST_F(ClientAddrTest, MissingForwardingHeaderIsWarnedAboutOnce) {
  cfg.BehindProxy = true;
  // One server for all threads: they have to compete for the same warning flag.
  Server& srv = server();
  // Many requests fall back to the peer address at the same moment.
  constexpr int kRequests = 8;
  // Each thread arrives once its request is built, so the calls to Serve start together; the count
  // must equal the number of threads or they would wait forever.
  std::latch start(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; i++) {
    threads.emplace_back([&] {
      FakeRequest r("GET", down("bad"), "bytes=0");
      // A mapped peer, so the warning also shows that the address is logged unmapped, as
      // 192.0.2.99.
      r.remote_addr = "[::ffff:192.0.2.99]:41000";
      r.header.Add("X-Forwarded-For", "198.51.100.1");
      // The unparsable last line rules out the valid one before it, and the X-Real-IP below does
      // not parse even when trimmed, so the peer is what remains.
      r.header.Add("X-Forwarded-For", "unknown");
      r.header.Add("X-Real-IP", " bogus ");
      FakeResponseWriter w;
      start.arrive_and_wait();
      Serve(srv, w, r);
      EXPECT_EQ(w.status(), 401);
    });
  }
  for (auto& t : threads) t.join();
  // Taken before the next clientKeyOf call, which clears the log.
  auto warnings = records("client address header missing");
  // A later fallback logs nothing.
  EXPECT_EQ(clientKeyOf("192.0.2.98:1", {}), "192.0.2.98/32");
  EXPECT_TRUE(records("client address header missing").empty());

  ASSERT_EQ(warnings.size(), 1u);
  const auto& w = warnings[0];
  EXPECT_EQ(str(w, "level"), "WARN");
  // Vector equality also fixes the order of the fields.
  EXPECT_EQ(keys(w), (std::vector<std::string>{"time", "level", "msg", "header", "using",
                                               "x_forwarded_for", "x_real_ip", "effect"}));
  EXPECT_EQ(str(w, "header"), "X-Forwarded-For");
  EXPECT_EQ(str(w, "using"), "192.0.2.99");
  // Both header lines, joined by a comma and a space in the order they came.
  EXPECT_EQ(str(w, "x_forwarded_for"), "198.51.100.1, unknown");
  // Logged as received: the spaces are trimmed for parsing only.
  EXPECT_EQ(str(w, "x_real_ip"), " bogus ");
  EXPECT_EQ(str(w, "effect"),
            "every client counts as this address for the per-client limits and --allow-cidr; "
            "make the proxy send X-Forwarded-For with the client address");
}

TEST_F(ClientAddrTest, WarningWithoutAnyField) {
  cfg.BehindProxy = true;
  // The limits use the /64 of the peer, while the warning names the full address, 2001:db8::5.
  EXPECT_EQ(clientKeyOf("[2001:db8::5]:9", {}), "2001:db8::/64");
  auto warnings = records("client address header missing");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(str(warnings[0], "using"), "2001:db8::5");
  // Absent fields are still logged, as empty strings.
  EXPECT_EQ(str(warnings[0], "x_forwarded_for"), "");
  EXPECT_EQ(str(warnings[0], "x_real_ip"), "");
}

TEST_F(ClientAddrTest, AllowList) {
  struct Case {
    std::vector<std::string> list;
    std::string peer;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{"192.0.2.0/24"}, "192.0.2.77:1", true},
      {{"192.0.2.0/24"}, "[::ffff:192.0.2.77]:1", true},
      {{"192.0.2.0/24"}, "198.51.100.1:1", false},
      {{"198.51.100.0/24", "192.0.2.0/24"}, "192.0.2.77:1", true},
      {{"2001:db8::/32"}, "192.0.2.77:1", false},
      {{"2001:db8::/32"}, "[2001:db8:ffff::1]:1", true},
      {{"2001:db8::/32"}, "[2001:db9::1]:1", false},
      {{"::/0"}, "192.0.2.77:1", false},
      {{"0.0.0.0/0"}, "[2001:db8::1]:1", false},
      {{"fe80::/10"}, "[fe80::1%eth0]:1", false},
      {{"::/0", "0.0.0.0/0"}, "[fe80::1%eth0]:1", false},
      {{}, "[fe80::1%eth0]:1", true},
      {{}, "198.51.100.1:1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer + " in " + std::to_string(c.list.size()));
    cfg.AllowCIDRs.clear();
    // The result is dereferenced unchecked, so every prefix in the table must parse.
    for (const auto& p : c.list) cfg.AllowCIDRs.push_back(*base::ParsePrefix(p));
    rebuild();
    // With a valid token the address alone decides between 200 and 403.
    FakeRequest r("GET", down(token()), "bytes=0");
    r.remote_addr = c.peer;
    FakeResponseWriter w = serve(r);
    if (c.allowed) {
      EXPECT_EQ(w.status(), 200);
    } else {
      expectError(w, 403, "client address not allowed");
    }
  }
  // A refusal by the allow list is answered without leaving a record in the log.
  EXPECT_TRUE(logs.Records().empty());
}

}  // namespace
}  // namespace api::testing
