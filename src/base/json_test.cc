/*
 * Checks the lenient JSON helpers against small literal documents. The reader tests turn a text
 * into an object with MustObject and then query it by name. The string and integer tests load the
 * output with a marker value first, which shows that absent, null or wrongly typed members leave
 * it alone.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace base::json {
namespace {

// A text that fails to parse is recorded as a failure but yields an empty object, so the calling
// test runs on. A parsed value that is not an object also gives an empty object, with no failure
// recorded here.
bj::object MustObject(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().Text();
  if (!v.ok() || !v->is_object()) return {};
  return v->as_object();
}

TEST(JSONTest, Parse) {
  EXPECT_TRUE(Parse(" {\"a\": [1, 2]} \n").ok());
  EXPECT_TRUE(Parse("[]").ok());
  EXPECT_TRUE(Parse("\"x\"").ok());
  for (std::string bad : {"", "{", "{} {}", "{\"a\":1,}", "nul", "{'a':1}", "[1] x"}) {
    auto v = Parse(bad);
    EXPECT_FALSE(v.ok()) << bad;
    if (!v.ok()) {
      EXPECT_EQ(v.error().Text().rfind("invalid JSON: ", 0), 0u) << v.error().Text();
    }
  }
  // Well formed, but 100 levels deep and so past the limit of 64.
  std::string deep(100, '[');
  deep += std::string(100, ']');
  EXPECT_FALSE(Parse(deep).ok());
}

TEST(JSONTest, FindPrefersExactMatchThenFolded) {
  // KID comes before kid, so returning the first folded match at once would pick the wrong member.
  auto o = MustObject(R"({"KID":"folded","kid":"exact","Kty":"first","KTY":"second"})");
  const bj::value* v = Find(o, "kid");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->as_string(), "exact");
  v = Find(o, "kty");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->as_string(), "first");  // the first folded match
  EXPECT_EQ(Find(o, "x"), nullptr);
  EXPECT_EQ(Find(o, "ki"), nullptr);
}

TEST(JSONTest, GetString) {
  auto o = MustObject(R"({"Kid":"a","n":null,"num":1,"arr":[]})");
  std::string s = "unchanged";
  EXPECT_EQ(GetString(o, "kid", &s), FieldError::kNone);
  EXPECT_EQ(s, "a");
  s = "unchanged";
  EXPECT_EQ(GetString(o, "missing", &s), FieldError::kNone);
  EXPECT_EQ(GetString(o, "n", &s), FieldError::kNone);  // null counts as absent
  EXPECT_EQ(s, "unchanged");
  EXPECT_EQ(GetString(o, "num", &s), FieldError::kWrongType);
  EXPECT_EQ(GetString(o, "arr", &s), FieldError::kWrongType);
  EXPECT_EQ(s, "unchanged");
}

TEST(JSONTest, GetInt64TakesOnlyIntegerLiteralsInRange) {
  // The value of over is INT64_MAX + 1. Both 1.0 and 1e3 are whole numbers, yet the parser holds
  // them as doubles, so they are refused.
  auto o = MustObject(
      R"({"exp":1781532538,"neg":-5,"max":9223372036854775807,"over":9223372036854775808,)"
      R"("float":1.0,"exp10":1e3,"str":"1","b":true})");
  int64_t v = -1;
  EXPECT_EQ(GetInt64(o, "EXP", &v), FieldError::kNone);
  EXPECT_EQ(v, 1781532538);
  EXPECT_EQ(GetInt64(o, "neg", &v), FieldError::kNone);
  EXPECT_EQ(v, -5);
  EXPECT_EQ(GetInt64(o, "max", &v), FieldError::kNone);
  EXPECT_EQ(v, INT64_MAX);
  v = 7;
  for (const char* name : {"over", "float", "exp10", "str", "b"}) {
    EXPECT_EQ(GetInt64(o, name, &v), FieldError::kWrongType) << name;
  }
  EXPECT_EQ(v, 7);
  EXPECT_EQ(GetInt64(o, "missing", &v), FieldError::kNone);
  EXPECT_EQ(v, 7);
}

TEST(JSONTest, GetBool) {
  auto o = MustObject(R"({"on":true,"off":false,"one":1})");
  bool b = false;
  EXPECT_EQ(GetBool(o, "ON", &b), FieldError::kNone);
  EXPECT_TRUE(b);
  EXPECT_EQ(GetBool(o, "off", &b), FieldError::kNone);
  EXPECT_FALSE(b);
  EXPECT_EQ(GetBool(o, "one", &b), FieldError::kWrongType);
}

TEST(JSONTest, SerializeCompactInOrder) {
  bj::object o;
  o["error"] = "forbidden <&>";
  o["status"] = "current";
  o["n"] = 3;
  EXPECT_EQ(Serialize(o), R"({"error":"forbidden <&>","status":"current","n":3})");
}

}  // namespace
}  // namespace base::json
