#include "http/header.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A Header's first storage comes from its thread's spares and goes back to
// the spares of whichever thread releases it: headers filled on one thread
// and released on another must keep their own text while they live.
TEST(HeaderTest, StorageMovesBetweenThreads) {
  constexpr int kRounds = 200;
  constexpr int kHeaders = 40;  // more than a thread keeps spare
  auto fill = [](Header* h, int round, int i) {
    h->Add("X-Round", std::to_string(round));
    h->Add("X-Index", std::to_string(i));
  };
  auto check = [](const Header& h, int round, int i) {
    return h.Fields().size() == 2 && h.Get("X-Round") == std::to_string(round) &&
           h.Get("X-Index") == std::to_string(i);
  };
  std::vector<Header> headers(kHeaders);
  int bad = 0;
  for (int round = 0; round < kRounds; round++) {
    std::thread filler([&] {
      for (int i = 0; i < kHeaders; i++) fill(&headers[static_cast<size_t>(i)], round, i);
    });
    filler.join();
    std::thread releaser([&] {
      for (int i = 0; i < kHeaders; i++) {
        Header& h = headers[static_cast<size_t>(i)];
        if (!check(h, round, i)) bad++;
        h.Release();
      }
      // Taken from this thread's spares, which now hold the other thread's
      // storage.
      Header local;
      fill(&local, round, -1);
      if (!check(local, round, -1)) bad++;
    });
    releaser.join();
  }
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace http
