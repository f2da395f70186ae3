#include "http/header.h"

#include <gtest/gtest.h>

#include <cstdint>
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

// Fixed fields are fields like any other; the run stays fixed only while
// its fields stand where they were added, with their own text.
TEST(HeaderTest, FixedFieldsStayFixedUntilChanged) {
  static const FixedFields fixed{{"A", "1"}, {"B", "two\r\nC: 3"}, {"Empty", ""}};
  EXPECT_EQ(fixed.Lines(), "A: 1\r\nB: two  C: 3\r\nEmpty: \r\n");
  ASSERT_EQ(fixed.Fields().size(), 3u);
  EXPECT_EQ(fixed.Fields()[1].value, "two  C: 3");

  struct Case {
    const char* name;
    void (*change)(Header*);
    size_t want_at;  // SIZE_MAX: no fixed run
  };
  const Case cases[] = {
      {"as added", [](Header*) {}, 1},
      {"fields added after", [](Header* h) { h->Add("After", "x"); }, 1},
      {"a field after it set, one deleted",
       [](Header* h) {
         h->Add("After", "x");
         h->Add("Gone", "y");
         h->Set("After", "z");
         h->Del("Gone");
       },
       1},
      {"a field before set", [](Header* h) { h->Set("Before", "1"); }, SIZE_MAX},
      {"a field before deleted", [](Header* h) { h->Del("Before"); }, SIZE_MAX},
      {"a value set", [](Header* h) { h->Set("b", "other"); }, SIZE_MAX},
      {"a value set to the same text", [](Header* h) { h->Set("A", "1"); }, SIZE_MAX},
      {"a fixed field deleted", [](Header* h) { h->Del("Empty"); }, SIZE_MAX},
      {"cleared", [](Header* h) { h->Clear(); }, SIZE_MAX},
      {"released", [](Header* h) { h->Release(); }, SIZE_MAX},
      {"copied", [](Header* h) { *h = Header(*h); }, SIZE_MAX},
      {"moved", [](Header* h) { *h = Header(std::move(*h)); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    h.Add("Before", "0");
    h.AddFixed(fixed);
    EXPECT_EQ(h.Get("b"), "two  C: 3");
    c.change(&h);
    size_t at = SIZE_MAX;
    const FixedFields* run = h.FixedRun(&at);
    if (c.want_at == SIZE_MAX) {
      EXPECT_EQ(run, nullptr);
    } else {
      EXPECT_EQ(run, &fixed);
      EXPECT_EQ(at, c.want_at);
    }
  }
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
