#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(TextTest, TrimSpace) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");      // no-break and ideographic space
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not space
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace(" \r\n"), "");
  EXPECT_EQ(TrimSpace(""), "");
  // Visible ASCII at both ends, or at one end only.
  EXPECT_EQ(TrimSpace("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(TrimSpace("!"), "!");
  EXPECT_EQ(TrimSpace("a\xc2\xa0"), "a");
  EXPECT_EQ(TrimSpace("\xc2\xa0~"), "~");
  EXPECT_EQ(TrimSpace("\x7f a"), "\x7f a");
  EXPECT_EQ(TrimSpace("\xc2\x85"
                      "a\xc2\x85"),
            "a");
}

}  // namespace
}  // namespace base
