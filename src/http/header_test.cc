#include "http/header.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace http {
namespace {

TEST(HeaderTest, SetAddGetDelKeepOrderAndIgnoreCase) {
  Header h;
  h.Add("Accept", "a");
  h.Add("X-Forwarded-For", "1.1.1.1");
  h.Add("x-forwarded-for", "2.2.2.2");
  h.Set("ACCEPT", "b");
  EXPECT_EQ(h.Get("accept"), "b");
  ASSERT_EQ(h.Values("X-FORWARDED-FOR").size(), 2u);
  EXPECT_EQ(h.Values("X-Forwarded-For")[1], "2.2.2.2");
  h.Set("X-Forwarded-For", "3.3.3.3");
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[1].value, "3.3.3.3");
  h.Del("accept");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.Get("Absent"), "");
}

// The text of the fields lives in the Header's own storage: it must outlive
// the caller's strings, survive growth past one block, copies and moves, and
// a value may be set from a view of the Header's own text.
TEST(HeaderTest, FieldTextIsOwnedAcrossGrowthCopyAndMove) {
  Header h;
  for (int i = 0; i < 200; i++) {
    std::string name = "X-Field-" + std::to_string(i);
    std::string value(static_cast<size_t>(i % 50) + 1, static_cast<char>('a' + i % 26));
    h.Add(name, value);
  }
  h.Add("Long", std::string(20000, 'z'));
  h.Set("Copy", h.Get("X-Field-3"));
  Header copy = h;
  Header moved = std::move(h);
  for (const Header* x : {&copy, &moved}) {
    ASSERT_EQ(x->Fields().size(), 202u);
    EXPECT_EQ(x->Get("X-Field-199"), std::string(50, static_cast<char>('a' + 199 % 26)));
    EXPECT_EQ(x->Get("Long"), std::string(20000, 'z'));
    EXPECT_EQ(x->Get("Copy"), "dddd");
  }
  EXPECT_TRUE(h.Fields().empty());  // NOLINT: a moved-from Header is empty and usable
  h.Add("After", "move");
  EXPECT_EQ(h.Get("after"), "move");

  copy.Clear();
  EXPECT_FALSE(copy.Has("Long"));
  copy.Add("Again", "x");
  EXPECT_EQ(copy.Get("Again"), "x");
  moved.Release();
  EXPECT_TRUE(moved.Fields().empty());
  moved.Add("Again", "y");
  EXPECT_EQ(moved.Get("Again"), "y");
}

}  // namespace
}  // namespace http
