/*
 * Checks the boolean, integer and float parsers, then the typed option values built on them.
 * Accepted texts are compared with exact results, and refused numbers are split by whether the
 * text is malformed or the number is too large. The value tests go through Set and String on local
 * variables, because the scalar value objects hold only a pointer to storage owned elsewhere.
 */
#include "flag/flag_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tarvelo {
namespace {

TEST(ParseBoolTest, Words) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto v = ParseBool(t);
    ASSERT_TRUE(v.ok()) << t;
    EXPECT_TRUE(*v) << t;
  }
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto v = ParseBool(f);
    ASSERT_TRUE(v.ok()) << f;
    EXPECT_FALSE(*v) << f;
  }
  // Matching is exact: "tRUE" is not one of the listed spellings, and the space in " true" is not
  // trimmed.
  for (std::string bad : {"", "yes", "no", "tRUE", "on", " true", "2", "-1"}) {
    auto v = ParseBool(bad);
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_TRUE(base::Is(v.error(), kErrParse));
    EXPECT_EQ(v.error().Text(), "parse error");
  }
}

TEST(ParseInt64Test, Accepted) {
  // Underscores are checked against the text with its base prefix, so "0_7" and "0x_ff" pass. The
  // magnitude 2^63 is accepted only with a minus sign, which is how INT64_MIN parses.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"+7", 7},
      {"600", 600},
      {"-12", -12},
      {"010", 8},  // a leading 0 is octal
      {"0x10", 16},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B1", 1},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"50000000000", 50000000000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const auto& [in, want] : cases) {
    auto v = ParseInt64(in);
    ASSERT_TRUE(v.ok()) << in << ": " << v.error().Text();
    EXPECT_EQ(*v, want) << in;
  }
}

TEST(ParseInt64Test, Refused) {
  // "08" fails because the leading 0 selects base 8 and 8 is not a digit there. "0x" is too short
  // to count as a prefix, so it is read as octal and fails on the x.
  const std::vector<std::string> syntax = {
      "",     "+",  "-",  "1.0", "1e3", " 1",  "1 ",  "08",  "0x",    "0b",    "0b2",      "0o8",
      "1__0", "_1", "1_", "0x_", "--1", "+-1", "abc", "0xg", "1,000", "0x1p4", "\xd9\xa1",
  };
  for (const auto& in : syntax) {
    auto v = ParseInt64(in);
    ASSERT_FALSE(v.ok()) << in;
    EXPECT_EQ(v.error().Text(), "parse error") << in;
  }
  // The first two fit in 64 unsigned bits and fail only at the final signed limit; the others
  // overflow while digits are still being added.
  const std::vector<std::string> range = {
      "9223372036854775808", "-9223372036854775809",  "18446744073709551616",
      "0x10000000000000000", "99999999999999999999x",  // the overflow is found first
  };
  for (const auto& in : range) {
    auto v = ParseInt64(in);
    ASSERT_FALSE(v.ok()) << in;
    EXPECT_TRUE(base::Is(v.error(), kErrRange));
    EXPECT_EQ(v.error().Text(), "value out of range") << in;
  }
}

TEST(ParseFloat64Test, Accepted) {
  // A leading 0 does not mean octal here, so "007" is 7. A hexadecimal exponent is a power of two:
  // "0X1.8P1" is 1.5 times 2, which is 3.
  const std::vector<std::pair<std::string, double>> cases = {
      {"20", 20},
      {"0.001", 0.001},
      {"1e3", 1000},
      {"1E3", 1000},
      {"-2.5", -2.5},
      {"+.5", 0.5},
      {"5.", 5},
      {"007", 7},
      {"1_000.5", 1000.5},
      {"1e0_1", 10},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"0x.8p1", 1},
      {"-0x1p0", -1},
      {"0x1_0p0", 16},
      {"1e-400", 0},  // underflow gives zero, no error
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"inf", HUGE_VAL},
      {"+Inf", HUGE_VAL},
      {"-Infinity", -HUGE_VAL},
      {"INFINITY", HUGE_VAL},
  };
  for (const auto& [in, want] : cases) {
    auto v = ParseFloat64(in);
    ASSERT_TRUE(v.ok()) << in << ": " << v.error().Text();
    EXPECT_EQ(*v, want) << in;
  }
  // This text reads as the smallest subnormal number, so the result must stay above zero, unlike
  // "1e-400" in the table.
  auto sub = ParseFloat64("4.9e-324");
  ASSERT_TRUE(sub.ok());
  EXPECT_GT(*sub, 0);
  for (std::string nan : {"nan", "NaN", "NAN"}) {
    auto v = ParseFloat64(nan);
    ASSERT_TRUE(v.ok()) << nan;
    // NaN compares unequal even to itself, so it cannot go through the EXPECT_EQ table.
    EXPECT_TRUE(std::isnan(*v));
  }
}

TEST(ParseFloat64Test, Refused) {
  // Hexadecimal needs a p exponent, so "0x10" fails, and in "0x1e" the e is just another digit. A
  // sign is allowed before infinity but not before nan.
  const std::vector<std::string> syntax = {
      "",      ".",  "e3", "1e",   "1e+",  "0x10",    "0x1e",  "0x",        "0x1p",
      "1.2.3", " 1", "1 ", "+nan", "-nan", "in",      "infin", "infinityx", "nanx",
      "1__0",  "_1", "1_", "abc",  "1,5",  "0x1p1.5", "1e1.5", "--1",
  };
  for (const auto& in : syntax) {
    auto v = ParseFloat64(in);
    ASSERT_FALSE(v.ok()) << in;
    EXPECT_EQ(v.error().Text(), "parse error") << in;
  }
  for (std::string in : {"1e400", "-1e400", "0x1p1024", "1.8e308"}) {
    auto v = ParseFloat64(in);
    ASSERT_FALSE(v.ok()) << in;
    EXPECT_EQ(v.error().Text(), "value out of range") << in;
  }
}

TEST(FlagValueTest, FloatText) {
  // The rows sit on both sides of the switch to exponent form: 123456 has exponent 5 and stays
  // plain, 1e6 does not; 0.0001 has exponent -4 and stays plain, 1e-5 does not.
  const std::vector<std::pair<double, std::string>> cases = {
      {20, "20"},
      {0.5, "0.5"},
      {0, "0"},
      {-2.5, "-2.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {NAN, "NaN"},
      {HUGE_VAL, "+Inf"},
      {-HUGE_VAL, "-Inf"},
  };
  for (const auto& [d, want] : cases) {
    // The loop variable is const, and Float64Value takes a pointer to a mutable double.
    double v = d;
    EXPECT_EQ(Float64Value(&v).String(), want) << d;
  }
}

TEST(FlagValueTest, SetKeepsValueOnError) {
  int64_t i = 5;
  Int64Value iv(&i);
  EXPECT_EQ(iv.Set("abc").Text(), "parse error");
  EXPECT_EQ(i, 5);
  EXPECT_TRUE(iv.Set("0x10").ok());
  // The text comes from the stored number, so the hexadecimal spelling is not kept.
  EXPECT_EQ(iv.String(), "16");

  base::Duration d = 30 * base::kSecond;
  DurationValue dv(&d);
  EXPECT_EQ(dv.String(), "30s");
  EXPECT_EQ(dv.Set("30").Text(), "parse error");  // a number needs a unit
  EXPECT_EQ(dv.Set("1x").Text(), "parse error");
  EXPECT_EQ(d, 30 * base::kSecond);
  EXPECT_TRUE(dv.Set("1h30m").ok());
  EXPECT_EQ(dv.String(), "1h30m0s");
  EXPECT_TRUE(dv.Set("1ns").ok());
  EXPECT_EQ(d, base::kNanosecond);

  bool b = false;
  BoolValue bv(&b);
  EXPECT_TRUE(bv.IsBool());
  EXPECT_EQ(bv.Set("yes").Text(), "parse error");
  EXPECT_TRUE(bv.Set("T").ok());
  EXPECT_TRUE(b);

  std::string s;
  StringValue sv(&s);
  // Strings are stored unchanged, surrounding spaces included.
  EXPECT_TRUE(sv.Set("  untrimmed ").ok());
  EXPECT_EQ(s, "  untrimmed ");
}

}  // namespace
}  // namespace tarvelo
