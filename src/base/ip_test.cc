/*
 * Checks address, prefix and host-port handling mostly through tables of input and expected text,
 * including the exact wording of many errors. Parsed values are formatted again, so a table row
 * covers the parser and the formatter together. The IPv4 parser is also compared with inet_pton
 * over a large generated set, since the two must agree on what they accept. Several cases pin down
 * that an IPv4-mapped IPv6 address counts as IPv6 until it is unmapped.
 */
#include "base/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace base {
namespace {

// For inputs that must parse. EXPECT does not stop the test, so a failure is recorded and the
// invalid address is returned in place of reading a value that is not there.
Addr MustAddr(std::string_view s) {
  auto a = ParseAddr(s);
  EXPECT_TRUE(a.ok()) << s << ": " << a.error().Text();
  return a.ok() ? *a : Addr();
}

TEST(AddrTest, ParseAndFormat) {
  struct Case {
    std::string in, text;
    bool is4;
  };
  // The text column is the canonical form, which often differs from the input: capitals are
  // lowered, zero runs shortened, and hexadecimal mapped addresses shown dotted. The mapped rows
  // have is4 false, as parsing does not unmap them.
  const std::vector<Case> cases = {
      {"1.2.3.4", "1.2.3.4", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::", "::", false},
      {"::1", "::1", false},
      {"2001:DB8::1", "2001:db8::1", false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", false},           // longest run compressed
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::", false},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", false},  // first of equal runs
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", false},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", false},
      {"::a:b", "::a:b", false},  // not written dotted
      {"::102:304", "::102:304", false},
      {"::ffff:0:0:1", "::ffff:0:0:1", false},
      {"fe80::1%eth0", "fe80::1%eth0", false},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a.ok()) << c.in << ": " << a.error().Text();
    EXPECT_EQ(a->String(), c.text) << c.in;
    EXPECT_EQ(a->Is4(), c.is4) << c.in;
    EXPECT_EQ(a->Is6(), !c.is4) << c.in;
  }
  // A default Addr is what a caller holds before anything is parsed; String still has to give text
  // for it.
  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_FALSE(Addr().IsValid());
}

TEST(AddrTest, ParseRefused) {
  std::vector<std::string> refused = {
      "",          "1.2.3",   "1.2.3.4.5",   "01.2.3.4",     "1.2.3.256", "1.2.3.-1",
      " 1.2.3.4",  "[::1]",   "::1%",        ":::",          "1::2::3",   "12345::",
      "1.2.3.4/8", "::1:80:", "example.com", "1.2.3.4%eth0", "1.2.3.00",  "1.2.3.0255",
      "1.2..4",    ".1.2.3",  "1.2.3.",      "1.2.3.4 ",     "+1.2.3.4",  "0x1.2.3.4",
      "1.2.3.1000"};
  // An address with more after a NUL, which a C string would end at the NUL.
  refused.push_back(std::string("1.2.3.4\0001", 9));
  for (const std::string& in : refused) {
    auto a = ParseAddr(in);
    EXPECT_FALSE(a.ok()) << in << " parsed as " << (a.ok() ? a->String() : "");
  }
  auto a = ParseAddr("1.2.3");
  // The error quotes the input, so a caller can pass it on without adding the address.
  EXPECT_EQ(a.error().Text(), "ParseAddr(\"1.2.3\"): unable to parse IP");
}

// IPv4 text is read without inet_pton; it must take exactly what inet_pton
// takes, over dotted pieces of every kind (empty, leading zeros, too large).
TEST(AddrTest, DottedQuadAsInetPton) {
  // Fourteen pieces give 2744 texts of three parts and 38416 each of four and five parts. 255 and
  // 256 stand on the two sides of the limit, and 1000 has one digit more than the parser reads.
  const std::vector<std::string> pieces = {"",   "0",   "00",  "01",  "1",   "9",   "10",
                                           "99", "100", "199", "255", "256", "999", "1000"};
  auto check = [](const std::string& in) {
    std::array<uint8_t, 4> want{};
    bool ok = inet_pton(AF_INET, in.c_str(), want.data()) == 1;
    auto a = ParseAddr(in);
    // ASSERT leaves only the lambda, so the loops go on and report other mismatches too. It also
    // keeps the value from being read when the two parsers disagree.
    ASSERT_EQ(a.ok(), ok) << in;
    if (ok) {
      // Being accepted is not enough; the four bytes must match as well, here compared by their
      // text.
      EXPECT_EQ(a->String(), Addr::V4(want).String()) << in;
    }
  };
  for (const auto& a : pieces) {
    for (const auto& b : pieces) {
      for (const auto& c : pieces) {
        check(a + "." + b + "." + c);
        for (const auto& d : pieces) {
          check(a + "." + b + "." + c + "." + d);
          // A fifth part has to be refused even when the first four form a valid address.
          check(a + "." + b + "." + c + "." + d + ".1");
        }
      }
    }
  }
}

TEST(AddrTest, MappedLoopbackZone) {
  Addr m = MustAddr("::ffff:10.0.0.1");
  EXPECT_TRUE(m.Is4In6());
  // Unmap changes the family as well as the text; comparing with a parsed IPv4 address covers
  // both, as equality includes the kind.
  EXPECT_EQ(m.Unmap(), MustAddr("10.0.0.1"));
  EXPECT_TRUE(m.Unmap().Is4());
  EXPECT_FALSE(MustAddr("10.0.0.1").Is4In6());
  EXPECT_FALSE(MustAddr("::1").Is4In6());
  // An address that is not mapped comes back unchanged.
  EXPECT_EQ(MustAddr("::1").Unmap(), MustAddr("::1"));
  // IPv4 addresses carry no zone, so unmapping loses eth0.
  EXPECT_EQ(MustAddr("::ffff:1.2.3.4%eth0").Unmap(), MustAddr("1.2.3.4"));

  EXPECT_TRUE(MustAddr("127.0.0.1").IsLoopback());
  EXPECT_TRUE(MustAddr("127.255.0.9").IsLoopback());
  EXPECT_TRUE(MustAddr("::1").IsLoopback());
  EXPECT_FALSE(MustAddr("::2").IsLoopback());
  EXPECT_FALSE(MustAddr("128.0.0.1").IsLoopback());
  // The mapped form is not looked through: IsLoopback sees an IPv6 address other than ::1.
  EXPECT_FALSE(MustAddr("::ffff:127.0.0.1").IsLoopback());

  Addr z = MustAddr("fe80::1%eth0");
  EXPECT_EQ(z.Zone(), "eth0");
  // The zone takes part in equality, so the same address on a named interface is a different
  // value.
  EXPECT_NE(z, MustAddr("fe80::1"));
  EXPECT_EQ(z.WithoutZone(), MustAddr("fe80::1"));
  EXPECT_EQ(MustAddr("1.2.3.4").BitLen(), 32);
  EXPECT_EQ(z.BitLen(), 128);
  EXPECT_NE(MustAddr("1.2.3.4"), MustAddr("::ffff:1.2.3.4"));  // different families
}

TEST(PrefixTest, ParseMaskAndFormat) {
  struct Case {
    std::string in, text, masked;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8"},
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8"},
      {"192.168.1.255/23", "192.168.1.255/23", "192.168.0.0/23"},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32"},
      {"1.2.3.4/0", "1.2.3.4/0", "0.0.0.0/0"},
      {"2001:db8:1:2:3:4:5:6/64", "2001:db8:1:2:3:4:5:6/64", "2001:db8:1:2::/64"},
      {"2001:db8::ff/121", "2001:db8::ff/121", "2001:db8::80/121"},
      {"::1/128", "::1/128", "::1/128"},
      {"::ffff:10.1.2.3/104", "::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    ASSERT_TRUE(p.ok()) << c.in << ": " << p.error().Text();
    // ParsePrefix keeps the bits beyond the length; clearing them is left to Masked.
    EXPECT_EQ(p->String(), c.text);
    EXPECT_EQ(p->Masked().String(), c.masked);
    EXPECT_EQ(p->Masked().Bits(), p->Bits());
  }
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  EXPECT_FALSE(Prefix().IsValid());
}

TEST(PrefixTest, ParseRefused) {
  // Each row pairs an input with the full error. An address that fails carries the inner ParseAddr
  // error inside the outer one, while a bad length is quoted by itself. The eleven-digit length is
  // refused for its size before it is turned into a number, and the comma list is cut at its last
  // slash, so the first prefix shows up in the address part.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.0", R"(netip.ParsePrefix("10.0.0.0"): no '/')"},
      {"10.0.0.0/33", R"(netip.ParsePrefix("10.0.0.0/33"): bad bits after slash: "33")"},
      {"::/129", R"(netip.ParsePrefix("::/129"): bad bits after slash: "129")"},
      {"10.0.0.0/08", R"(netip.ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
      {"10.0.0.0/", R"(netip.ParsePrefix("10.0.0.0/"): bad bits after slash: "")"},
      {"10.0.0.0/+8", R"(netip.ParsePrefix("10.0.0.0/+8"): bad bits after slash: "+8")"},
      {"10.0.0.0/99999999999",
       R"(netip.ParsePrefix("10.0.0.0/99999999999"): bad bits after slash: "99999999999")"},
      {"10.0.0.0/8 ", R"(netip.ParsePrefix("10.0.0.0/8 "): bad bits after slash: "8 ")"},
      {"10.0.0/8", R"(netip.ParsePrefix("10.0.0/8"): ParseAddr("10.0.0"): unable to parse IP)"},
      {"10.0.0.0/8,192.168.0.0/16",
       R"(netip.ParsePrefix("10.0.0.0/8,192.168.0.0/16"): ParseAddr("10.0.0.0/8,192.168.0.0"): unable to parse IP)"},
      {"fe80::1%eth0/64",
       R"(netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)"},
  };
  for (const auto& [in, want] : cases) {
    auto p = ParsePrefix(in);
    ASSERT_FALSE(p.ok()) << in;
    EXPECT_EQ(p.error().Text(), want);
  }
}

TEST(PrefixTest, Contains) {
  // Left unmasked on purpose, so the checks below show that the bits after the first eight do not
  // matter.
  auto p4 = ParsePrefix("10.1.2.3/8");
  auto p6 = ParsePrefix("2001:db8::/32");
  auto all4 = ParsePrefix("0.0.0.0/0");
  // Stops here on a failed parse, as the lines below dereference all three.
  ASSERT_TRUE(p4.ok() && p6.ok() && all4.ok());
  EXPECT_TRUE(p4->Contains(MustAddr("10.200.0.1")));
  EXPECT_TRUE(p4->Contains(MustAddr("10.1.2.3")));
  EXPECT_FALSE(p4->Contains(MustAddr("11.0.0.1")));
  EXPECT_FALSE(p4->Contains(MustAddr("::ffff:10.0.0.1")));  // IPv4-mapped is IPv6 here
  EXPECT_TRUE(p6->Contains(MustAddr("2001:db8:ffff::1")));
  EXPECT_FALSE(p6->Contains(MustAddr("2001:db9::1")));
  EXPECT_FALSE(p6->Contains(MustAddr("2001:db8::1%eth0")));  // zoned addresses never match
  EXPECT_FALSE(p6->Contains(MustAddr("10.0.0.1")));
  EXPECT_TRUE(all4->Contains(MustAddr("203.0.113.9")));
  // Length 0 compares no bits, so only the family check can refuse ::1.
  EXPECT_FALSE(all4->Contains(MustAddr("::1")));
  // An invalid prefix contains nothing, and the next line shows that an invalid address is in
  // nothing.
  EXPECT_FALSE(Prefix().Contains(MustAddr("1.2.3.4")));
  EXPECT_FALSE(p4->Contains(Addr()));
}

TEST(PrefixTest, HashAndEquality) {
  std::unordered_set<Prefix, PrefixHash> set;
  set.insert(ParsePrefix("10.0.0.0/8")->Masked());
  set.insert(ParsePrefix("10.9.9.9/8")->Masked());
  set.insert(ParsePrefix("10.0.0.0/16")->Masked());
  set.insert(ParsePrefix("::ffff:10.0.0.0/104")->Masked());
  EXPECT_EQ(set.size(), 3u);
  // Finds the entry without Masked because this text has no bits set beyond its length.
  EXPECT_TRUE(set.count(*ParsePrefix("10.0.0.0/8")));
}

TEST(SplitHostPortTest, Table) {
  // An empty err means the split must succeed; otherwise host and port are not looked at.
  struct Case {
    std::string in, host, port, err;
  };
  // Ports are taken as they come, so "https" and an empty port succeed here and are left to the
  // caller. "a]b:[80" has both stray brackets and must name '[', which is checked first although
  // it stands later in the text.
  const std::vector<Case> cases = {
      {":443", "", "443", ""},
      {":80", "", "80", ""},
      {"example.com:https", "example.com", "https", ""},
      {"127.0.0.1:8080", "127.0.0.1", "8080", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"[::1]:", "::1", "", ""},
      {"host:", "host", "", ""},
      {"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]80", "", "", "address [::1]80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"[ab]:8]0", "", "", "address [ab]:8]0: unexpected ']' in address"},
      {"a]b:[80", "", "", "address a]b:[80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(SplitHostPortTest, JoinHostPort) {
  // The colon in the host calls for brackets; without them the port could not be told from the
  // last group.
  EXPECT_EQ(JoinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  // An empty host gives ":8080", which SplitHostPort takes apart again into the same two parts.
  EXPECT_EQ(JoinHostPort("", "8080"), ":8080");
  EXPECT_EQ(JoinHostPort("example.com", "https"), "example.com:https");
}

TEST(AddrPortTest, Parse) {
  auto a = ParseAddrPort("127.0.0.1:8080");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->addr.String(), "127.0.0.1");
  EXPECT_EQ(a->port, 8080);
  // The largest port that fits; 65536 is among the refused inputs below.
  auto b = ParseAddrPort("[::1]:65535");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->addr.String(), "::1");
  EXPECT_EQ(b->port, 65535);
  for (std::string bad :
       {"127.0.0.1", "127.0.0.1:65536", "127.0.0.1:", "127.0.0.1:-1", "127.0.0.1:http",
        "[127.0.0.1]:80", "::1:80", "[::1]:123456", "host:80"}) {
    EXPECT_FALSE(ParseAddrPort(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace base
