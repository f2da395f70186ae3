/*
 * Checks that errors are told apart by identity and not by text, that wrapping and joining keep
 * the causes findable, and that a Result built from an empty error still reports a failure. Empty
 * errors are tried beside real ones, because they take a separate path through the code.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(ErrorTest, EmptyIsNoError) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_TRUE(e.Causes().empty());
}

TEST(ErrorTest, IdentityNotText) {
  const Error a = Error::New("malformed token");
  const Error b = Error::New("malformed token");
  EXPECT_TRUE(a);
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));  // same text, different errors
  Error copy = a;
  EXPECT_TRUE(Is(copy, a));
}

// inner sits two levels below outer, so finding it needs the recursion in Is; the search goes from
// wrapper to cause and not back.
TEST(ErrorTest, WrapKeepsCauseRecognisable) {
  const Error inner = Error::New("parse error");
  Error mid = Wrap("TARVELO_IP_RATE: ", inner);
  Error outer = Wrap("--keys-url: ", mid, " (retrying)");
  EXPECT_EQ(mid.Text(), "TARVELO_IP_RATE: parse error");
  EXPECT_EQ(outer.Text(), "--keys-url: TARVELO_IP_RATE: parse error (retrying)");
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_TRUE(Is(outer, mid));
  EXPECT_FALSE(Is(inner, outer));
  EXPECT_TRUE(Wrap("x: ", Error()).ok());
}

TEST(ErrorTest, JoinOneLinePerError) {
  const Error a = Error::New("TARVELO_IP_BURST: parse error");
  const Error b = Error::New("TARVELO_IP_RATE: parse error");
  // The empty error in the middle must leave neither a blank line nor a cause, hence two causes
  // from three arguments.
  Error j = Join({a, Error(), b});
  EXPECT_EQ(j.Text(), "TARVELO_IP_BURST: parse error\nTARVELO_IP_RATE: parse error");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
  EXPECT_EQ(j.Causes().size(), 2u);
  EXPECT_TRUE(Join({}).ok());
  EXPECT_TRUE(Join({Error(), Error()}).ok());
  EXPECT_EQ(Join({a}).Text(), a.Text());
}

TEST(ErrorTest, WithCausesDropsEmpty) {
  const Error a = Error::New("a");
  Error e = Error::WithCauses("both", {Error(), a});
  EXPECT_EQ(e.Text(), "both");
  ASSERT_EQ(e.Causes().size(), 1u);
  EXPECT_TRUE(Is(e, a));
}

TEST(ErrorTest, IsOfEmpty) {
  const Error a = Error::New("a");
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(Error(), a));
  // An empty target cannot turn up among the causes of a real error either, because WithCauses
  // drops empty ones.
  EXPECT_FALSE(Is(a, Error()));
}

TEST(ResultTest, ValueOrError) {
  Result<std::string> v(std::string("x"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "x");
  EXPECT_EQ(v->size(), 1u);
  EXPECT_TRUE(v.error().ok());
  // The rvalue overload of value() lets the string be moved out, so v is not read afterwards.
  std::string moved = std::move(v).value();
  EXPECT_EQ(moved, "x");

  const Error bad = Error::New("bad");
  Result<int> e(bad);
  EXPECT_FALSE(e.ok());
  EXPECT_TRUE(Is(e.error(), bad));
}

TEST(ResultTest, AnEmptyErrorIsNoSuccess) {
  // Built from an empty error, directly or through a wrap of one: no value,
  // and an error that says why.
  for (const Error& empty : {Error(), Wrap("prefix: ", Error()), Join({})}) {
    // The constructor from Error swaps the empty error for ErrEmptyResult; without that, r would
    // have neither a value nor an error.
    Result<int> r(empty);
    EXPECT_FALSE(r.ok());
    ASSERT_TRUE(r.error());
    EXPECT_TRUE(Is(r.error(), ErrEmptyResult()));
    EXPECT_EQ(r.error().Text(), "base: Result built from an empty error");
  }
}

}  // namespace
}  // namespace base
