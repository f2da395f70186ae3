/*
 * Checks case mapping, folding and the rune codec on sequences of one to four bytes, including an
 * invalid byte.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(TextTest, CaseMapping) {
  EXPECT_EQ(ToLower("Speed.Example.COM"), "speed.example.com");
  EXPECT_EQ(ToLower("\xc3\x80\xc3\x89Z"), "\xc3\xa0\xc3\xa9z");  // ÀÉZ -> àéz
  // The literal is split because "\xffB" would read B as another hex digit.
  EXPECT_EQ(ToLower("A\xff"
                    "B"),
            "a\xff"
            "b");
  EXPECT_TRUE(EqualFold("Kid", "kID"));
  // The sides are one and three bytes long, so equal length cannot be a precondition for equality.
  EXPECT_TRUE(EqualFold("k", "\xe2\x84\xaa"));  // Kelvin sign
  EXPECT_TRUE(EqualFold("\xc3\xa9", "\xc3\x89"));
  EXPECT_FALSE(EqualFold("kid", "ki"));
  EXPECT_FALSE(EqualFold("kid", "kie"));
}

TEST(TextTest, DecodeAndAppendRune) {
  const std::string s = "a\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80\xff";
  std::vector<char32_t> runes;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    runes.push_back(DecodeRune(s, i, &w));
    sizes.push_back(w);
    i += w;
  }
  EXPECT_EQ(runes, (std::vector<char32_t>{'a', 0xe9, 0x4e16, 0x1f600, 0xfffd}));
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 2, 3, 4, 1}));
  std::string out;
  for (char32_t r : runes) AppendRune(&out, r);
  // The lone \xff comes back as the three bytes of U+FFFD, so re-encoding does not restore the
  // input.
  EXPECT_EQ(out, "a\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80\xef\xbf\xbd");
}

}  // namespace
}  // namespace base
