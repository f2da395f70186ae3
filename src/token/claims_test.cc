/*
 * Pins how lenient claims decoding is about names and extra members, how strict it is about types
 * and integer ranges, and the exact text that encoding produces, ending with a round trip through
 * both.
 */
#include "token/claims.h"

#include <gtest/gtest.h>

namespace token {
namespace {

TEST(DecodeClaims, LenientNamesAndUnknownMembers) {
  auto c = DecodeClaims(
      R"({"V":1,"KID":"k1","Host":"speed.example.com","eXp":1700000000,"iat":5,"extra":{"a":[1]}})");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(
      *c,
      (Claims{.V = 1, .Kid = "k1", .Host = "speed.example.com", .Exp = 1700000000, .Account = ""}));

  auto bound = DecodeClaims(R"({"v":1,"account":"acct-7","exp":null})");
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(bound->Account, "acct-7");
  EXPECT_EQ(bound->Exp, 0);

  // Both ends of the int64 range must come back exactly; a detour through double would round the
  // larger one.
  auto extreme = DecodeClaims(R"({"exp":-9223372036854775808,"v":9223372036854775807})");
  ASSERT_TRUE(extreme.ok());
  EXPECT_EQ(extreme->Exp, INT64_MIN);
  EXPECT_EQ(extreme->V, INT64_MAX);
}

TEST(DecodeClaims, RefusesWrongShapes) {
  // 1.0 and 1e3 are whole numbers but not integer literals. The two long values lie one step
  // beyond each end of int64.
  for (std::string_view json :
       {R"([{"v":1}])", R"("v")", "1", "", "{", R"({"v":"1"})", R"({"v":1.0})", R"({"exp":1e3})",
        R"({"exp":1.5})", R"({"exp":9223372036854775808})", R"({"exp":-9223372036854775809})",
        R"({"kid":5})", R"({"host":true})", R"({"account":["a"]})", R"({"v":1} x)"}) {
    EXPECT_FALSE(DecodeClaims(json).ok()) << json;
  }
}

TEST(EncodeClaims, LeavesOutEmptyAccount) {
  Claims c{.V = 1, .Kid = "k1", .Host = "h", .Exp = 42, .Account = ""};
  EXPECT_EQ(EncodeClaims(c), R"({"v":1,"kid":"k1","host":"h","exp":42})");
  c.Account = "a\"b";
  EXPECT_EQ(EncodeClaims(c), R"({"v":1,"kid":"k1","host":"h","exp":42,"account":"a\"b"})");
  EXPECT_EQ(*DecodeClaims(EncodeClaims(c)), c);
}

}  // namespace
}  // namespace token
