// Trust, status and the records of the key set over time, with a driven
// clock and a real key set server on loopback.
#include <set>
#include <thread>

#include "keyset/test_fixture.h"
#include "token/verifier.h"

namespace keyset {
namespace {

constexpr base::Duration kDay = std::chrono::hours(24);

// Expected log records are built here as whole JSON lines and compared as strings. TakeRecords has
// already dropped the time member and serialized the rest again, so member order and spelling both
// count: a renamed or moved attribute in the logging code fails these tests.
class SetTest : public KeysetTest {
 protected:
  // extra_attrs is spliced in as raw JSON right after the URL, so it must begin with a comma, and
  // key_ids must be a finished JSON array.
  std::string Start(const std::string& extra_attrs, const std::string& key_ids) {
    return R"({"level":"INFO","msg":"signing keys","keys_url":)" + Q(srv_.URL()) + extra_attrs +
           R"(,"cache_file":)" + Q(CachePath()) + R"(,"key_ids":)" + key_ids + "}";
  }
  std::string Debug500() {
    return R"({"level":"DEBUG","msg":"signing keys not fetched","keys_url":)" + Q(srv_.URL()) +
           R"(,"err":")" + srv_.URL() + R"( answered 500 Internal Server Error"})";
  }
  // The deadline is passed in ready-made because its base differs: seven days after start-up with
  // built-in keys, seven days after the last fetch otherwise.
  std::string Warn500(const std::string& using_, base::Time refuses_after) {
    return R"({"level":"WARN","msg":"signing keys not fetched","keys_url":)" + Q(srv_.URL()) +
           R"(,"err":")" + srv_.URL() + R"( answered 500 Internal Server Error","using":")" +
           using_ + R"(","refuses_tests_after":)" + Utc(refuses_after) +
           R"(,"needs":"outbound HTTPS (port 443) to 127.0.0.1","retry_in":"5m0s"})";
  }
  std::string Expired(base::Time last) {
    return R"({"level":"ERROR","msg":"signing keys expired","keys_url":)" + Q(srv_.URL()) +
           R"(,"last_fetch":)" + Utc(last) +
           R"(,"needs":"outbound HTTPS (port 443) to 127.0.0.1",)"
           R"("effect":"measurement requests get HTTP 503 until a fetch succeeds"})";
  }
  std::string Fetched(int n, const std::string& key_ids) {
    return R"({"level":"INFO","msg":"signing keys fetched","keys_url":)" + Q(srv_.URL()) +
           R"(,"keys":)" + std::to_string(n) + R"(,"key_ids":)" + key_ids + "}";
  }
  // Does one fetch and drops the returned delay; DelaysAreJittered calls the method itself because
  // it needs that value. The tests read records and installs straight after this returns.
  void Refresh(const std::shared_ptr<Set>& set) { set->Refresh(base::Context::Background()); }

  KeyServer srv_;
};

using Records = std::vector<std::string>;

TEST_F(SetTest, StartWithoutCacheThenFailures) {
  srv_.Serve(500, "");
  const base::Time start = Now();
  auto set = MakeSet(MakeConfig(srv_.URL()));
  // Construction alone writes this record and installs the bootstrap and extra keys together,
  // before any request is made.
  EXPECT_EQ(TakeRecords(), Records{Start(R"(,"source":"built-in")", R"(["boot-1","extra-1"])")});
  auto installs = TakeInstalls();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0], token::testkit::KeyMapOf({bootstrap_, extra_}));
  EXPECT_EQ(set->Status(), kUnreachable);

  Refresh(set);
  // The first failure of a run gives a debug and a warning record. The next one, five minutes
  // later, gives only the debug record, so a long outage does not repeat the warning.
  EXPECT_EQ(TakeRecords(), (Records{Debug500(), Warn500("built-in", start.Add(7 * kDay))}));
  Advance(std::chrono::minutes(5));
  Refresh(set);
  EXPECT_EQ(TakeRecords(), Records{Debug500()});
  EXPECT_TRUE(TakeInstalls().empty());

  // Seven days after start-up, to the nanosecond.
  now_ns_ = start.UnixNanos() + (7 * kDay).count();
  // The limit is inclusive: at exactly seven days the keys still count, and one nanosecond more
  // expires them. The clock was set outright above because it had already moved five minutes past
  // the start.
  EXPECT_EQ(set->Status(), kUnreachable);
  Advance(base::kNanosecond);
  EXPECT_EQ(set->Status(), kExpired);
  Refresh(set);
  // The debug record comes first, so the expiry is announced after the failed fetch and not by the
  // Status call above. It too appears once per run of failures.
  EXPECT_EQ(TakeRecords(), (Records{Debug500(), Expired(start)}));
  Refresh(set);
  EXPECT_EQ(TakeRecords(), Records{Debug500()});

  // A success after "expired" is "current" at once.
  srv_.Serve(200, Doc({pub_a_}));
  Refresh(set);
  EXPECT_EQ(set->Status(), kCurrent);
  EXPECT_EQ(TakeRecords(), Records{Fetched(1, R"(["pub-a"])")});
  // Then another failure is announced again.
  srv_.Serve(500, "");
  Refresh(set);
  // The clock has not moved since the successful fetch, so Now() is also the fetch time that the
  // new deadline counts from.
  EXPECT_EQ(TakeRecords(), (Records{Debug500(), Warn500("last fetched", Now().Add(7 * kDay))}));
}

TEST_F(SetTest, CacheThreeDaysOld) {
  // Trust is counted from the time stored in the cache, not from start-up: three days old here
  // plus the four days advanced below is exactly the seven-day limit.
  const base::Time fetched = Now().Add(-3 * kDay);
  WriteCache(srv_.URL(), fetched, Doc({pub_a_, pub_b_}));
  srv_.Serve(500, "");
  auto set = MakeSet(MakeConfig(srv_.URL()));
  EXPECT_EQ(TakeRecords(), Records{Start(R"(,"source":"cache","fetched_at":)" + Utc(fetched),
                                         R"(["extra-1","pub-a","pub-b"])")});
  auto installs = TakeInstalls();
  ASSERT_EQ(installs.size(), 1u);
  // The cached keys take the place of the bootstrap key, which is absent from this map, while the
  // extra key is added in either case.
  EXPECT_EQ(installs[0], token::testkit::KeyMapOf({pub_a_, pub_b_, extra_}));

  Refresh(set);
  EXPECT_EQ(TakeRecords(), (Records{Debug500(), Warn500("last fetched", fetched.Add(7 * kDay))}));
  Advance(4 * kDay);
  EXPECT_EQ(set->Status(), kUnreachable);
  Advance(base::kNanosecond);
  EXPECT_EQ(set->Status(), kExpired);
  Refresh(set);
  EXPECT_EQ(TakeRecords(), (Records{Debug500(), Expired(fetched)}));
}

TEST_F(SetTest, CacheEightDaysOld) {
  const base::Time fetched = Now().Add(-8 * kDay);
  WriteCache(srv_.URL(), fetched, Doc({pub_a_}));
  srv_.Serve(500, "");
  auto set = MakeSet(MakeConfig(srv_.URL()));
  // A cache past the limit is still loaded and named as the source, but the expiry is logged
  // during construction. The failed fetch below therefore adds only its debug record.
  EXPECT_EQ(
      TakeRecords(),
      (Records{Start(R"(,"source":"cache","fetched_at":)" + Utc(fetched), R"(["extra-1","pub-a"])"),
               Expired(fetched)}));
  EXPECT_EQ(set->Status(), kExpired);
  Refresh(set);
  EXPECT_EQ(TakeRecords(), Records{Debug500()});
}

TEST_F(SetTest, FirstFetchReturnsTheCachedKeys) {
  const base::Time fetched = Now().Add(-kDay);
  const std::string doc = Doc({pub_a_});
  WriteCache(srv_.URL(), fetched, doc);
  auto set = MakeSet(MakeConfig(srv_.URL()));
  TakeRecords();
  ASSERT_EQ(TakeInstalls().size(), 1u);

  srv_.Serve(200, doc);
  // Moving the clock makes the new fetched_at differ from the one written above, so the file
  // comparison below can tell a rewritten cache from the old one.
  Advance(std::chrono::seconds(3));
  Refresh(set);
  EXPECT_TRUE(TakeInstalls().empty());  // the verifier is left alone
  // The first successful fetch is logged even though its keys equal the cached ones. Count and ids
  // cover the published keys only, so extra-1 is not among them.
  EXPECT_EQ(TakeRecords(), Records{Fetched(1, R"(["pub-a"])")});
  EXPECT_EQ(set->Status(), kCurrent);
  // The cache holds the document in serialized form, so the served text goes through the same
  // parser and serializer before the comparison.
  std::string compact_doc = base::json::Serialize(*base::json::Parse(doc));
  auto cached = [&] {
    std::ifstream in(CachePath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(cached(), R"({"url":)" + Q(srv_.URL()) + R"(,"fetched_at":)" + Utc(Now()) +
                          R"(,"jwks":)" + compact_doc + "}");

  // The next hourly fetch of the same keys logs nothing and rewrites the file.
  Advance(std::chrono::hours(1));
  Refresh(set);
  EXPECT_TRUE(TakeRecords().empty());
  EXPECT_TRUE(TakeInstalls().empty());
  EXPECT_EQ(cached(), R"({"url":)" + Q(srv_.URL()) + R"(,"fetched_at":)" + Utc(Now()) +
                          R"(,"jwks":)" + compact_doc + "}");
}

TEST_F(SetTest, KeyChangesAreInstalledAndExtraKeysWin) {
  // An extra key under the id of a published key replaces it.
  auto shadow = token::testkit::SigningKey::Generate("pub-b");
  Config cfg = MakeConfig(srv_.URL());
  // Replaces the Extra map from MakeConfig, so extra_ has to be listed again beside the shadowing
  // key.
  cfg.Extra = token::testkit::KeyMapOf({extra_, shadow});
  auto set = MakeSet(cfg);
  TakeRecords();
  TakeInstalls();

  // The steps run against one set and each is judged against the step before it, so their order
  // matters. key_ids names the published keys and stays empty where no record is expected. "same
  // again" swaps the order of the two keys to show that order is not a change.
  const struct {
    std::string name;
    std::vector<token::testkit::SigningKey> keys;
    bool change;
    std::string key_ids;
  } steps[] = {
      {"first", {pub_a_}, true, R"(["pub-a"])"},
      {"same", {pub_a_}, false, ""},
      {"added", {pub_a_, pub_b_}, true, R"(["pub-a","pub-b"])"},
      {"same again", {pub_b_, pub_a_}, false, ""},
      {"removed", {pub_b_}, true, R"(["pub-b"])"},
      {"new bytes", {token::testkit::SigningKey::Generate("pub-b")}, true, R"(["pub-b"])"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    srv_.Serve(200, Doc(s.keys));
    Refresh(set);
    auto installs = TakeInstalls();
    if (!s.change) {
      EXPECT_TRUE(TakeRecords().empty());
      EXPECT_TRUE(installs.empty());
      continue;
    }
    EXPECT_EQ(TakeRecords(), Records{Fetched(static_cast<int>(s.keys.size()), s.key_ids)});
    // An install follows a change in the published keys, even when the merged map stays the same.
    // In "new bytes" the published pub-b differs, yet the shadow hides it and the map equals that
    // of "removed"; one install is still expected.
    ASSERT_EQ(installs.size(), 1u);
    token::KeyMap want = token::testkit::KeyMapOf(s.keys);
    // The extra keys are laid over the published ones last, so pub-b maps to the shadow key in
    // each expected map, including the steps where no pub-b is published.
    want["extra-1"] = extra_.Public();
    want["pub-b"] = shadow.Public();
    EXPECT_EQ(installs[0], want);
  }
}

TEST_F(SetTest, BootstrapKeyIsNotTrustedAgainAfterAFetch) {
  auto verifier = token::NewVerifier("speed.example.com", clock());
  Config cfg = MakeConfig(srv_.URL());
  // With a real verifier in place the test sees which tokens are accepted, not just which maps
  // were handed over.
  cfg.Verifier = verifier;
  auto set = MakeSet(cfg);
  // Expiry is taken from the same driven clock the verifier uses, and this test never moves it, so
  // a refusal cannot come from an expired token.
  auto mint = [&](const token::testkit::SigningKey& key) {
    return key.Mint({.V = 1,
                     .Kid = key.Kid(),
                     .Host = "speed.example.com",
                     .Exp = Now().Unix() + 600,
                     .Account = ""});
  };
  EXPECT_TRUE(verifier->Verify(mint(bootstrap_)).ok());
  EXPECT_TRUE(verifier->Verify(mint(extra_)).ok());
  EXPECT_FALSE(verifier->Verify(mint(pub_a_)).ok());

  srv_.Serve(200, Doc({pub_a_}));
  Refresh(set);
  EXPECT_TRUE(verifier->Verify(mint(pub_a_)).ok());
  EXPECT_TRUE(verifier->Verify(mint(extra_)).ok());
  auto boot = verifier->Verify(mint(bootstrap_));
  ASSERT_FALSE(boot.ok());
  // Checking the kind of error shows that the bootstrap key is gone from the verifier, as opposed
  // to a token refused for some other reason.
  EXPECT_TRUE(base::Is(boot.error(), token::kUnknownKeyId));

  // Failures keep the fetched keys.
  srv_.Serve(500, "");
  for (int i = 0; i < 3; ++i) Refresh(set);
  EXPECT_TRUE(base::Is(verifier->Verify(mint(bootstrap_)).error(), token::kUnknownKeyId));
  EXPECT_TRUE(verifier->Verify(mint(pub_a_)).ok());
}

TEST_F(SetTest, FetchingOff) {
  // A cache file that must be neither read nor written.
  WriteCache("", Now(), Doc({pub_a_}));
  // The exact bytes are kept so that the end of the test can detect a write.
  const std::string before = [&] {
    std::ifstream in(CachePath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  auto set = MakeSet(MakeConfig(""));
  EXPECT_EQ(TakeRecords(), Records{R"({"level":"INFO","msg":"signing keys","keys_url":"off",)"
                                   R"("source":"--public-key","key_ids":["extra-1"]})"});
  auto installs = TakeInstalls();
  ASSERT_EQ(installs.size(), 1u);
  // With fetching off the bootstrap key is left out as well; only the extra key is installed.
  EXPECT_EQ(installs[0], token::testkit::KeyMapOf({extra_}));
  // Thirty days is far past the seven-day limit, which therefore does not apply when there is
  // nothing to fetch.
  Advance(30 * kDay);
  EXPECT_EQ(set->Status(), kCurrent);
  // This runs on the test's own thread with a context nobody stops, so a Run that waited here
  // would hang the test.
  set->Run(base::Context::Background());  // returns at once
  EXPECT_FALSE(set->FetchNow());
  EXPECT_TRUE(TakeRecords().empty());
  EXPECT_TRUE(srv_.server().Requests().empty());
  std::ifstream in(CachePath());
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), before);
}

TEST_F(SetTest, UnwritableCacheIsReportedOncePerRunOfFailures) {
  // A file where the cache directory should be makes every write fail.
  const std::string blocker = dir_ + "/cache";
  // Removing first works for both a blocking file and a real cache directory. With on false
  // nothing is left at the path, so the next write has to create the directory again.
  auto block = [&](bool on) {
    std::filesystem::remove_all(blocker);
    if (on) std::ofstream(blocker) << "x";
  };
  const std::string warn =
      R"({"level":"WARN","msg":"signing keys kept in memory only","cache_file":)" + Q(CachePath()) +
      R"(,"err":"mkdir )" + blocker +
      R"(: not a directory","effect":"a restart while 127.0.0.1 is unreachable falls back to )"
      R"(the built-in keys"})";
  block(true);
  auto set = MakeSet(MakeConfig(srv_.URL()));
  TakeRecords();
  srv_.Serve(200, Doc({pub_a_}));

  Refresh(set);
  EXPECT_EQ(TakeRecords(), (Records{Fetched(1, R"(["pub-a"])"), warn}));
  // The same keys arrive again, so no fetch record is due, and the second write failure in a row
  // stays silent.
  Refresh(set);
  EXPECT_TRUE(TakeRecords().empty());
  block(false);
  Refresh(set);
  EXPECT_TRUE(TakeRecords().empty());
  EXPECT_TRUE(std::filesystem::exists(CachePath()));
  block(true);
  // The successful write in between ended the first run of failures, so this failure is reported
  // anew.
  Refresh(set);
  EXPECT_EQ(TakeRecords(), Records{warn});
  EXPECT_EQ(set->Status(), kCurrent);  // the keys are trusted all the same
}

TEST_F(SetTest, FetchNowCutsTheWaitOfRun) {
  srv_.Serve(500, "");
  auto set = MakeSet(MakeConfig(srv_.URL()));
  TakeRecords();
  auto ctx = base::Context::Background();
  std::thread run([&] { set->Run(ctx); });  // the next fetch would be minutes away
  // Polls for at most 3000 times 10 ms, about 30 seconds, and returns the count reached, so a
  // missing request becomes a failed comparison and not a hang.
  auto waitForRequests = [&](size_t n) {
    for (int i = 0; i < 3000 && srv_.server().Requests().size() < n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return srv_.server().Requests().size();
  };
  EXPECT_EQ(waitForRequests(1), 1u);
  for (size_t n = 2; n <= 3; n++) {
    EXPECT_TRUE(set->FetchNow());
    // Request n must have arrived before the next FetchNow, which ties each call to one request.
    EXPECT_EQ(waitForRequests(n), n);
  }
  ctx->Stop();
  // Joining comes before the records are read, so the last fetch has finished logging; the thread
  // also uses set and ctx by reference.
  run.join();
  EXPECT_EQ(srv_.server().Requests().size(), 3u);
  // Each fetch has the records of a scheduled one.
  size_t debug = 0;
  for (const auto& r : TakeRecords()) debug += r == Debug500() ? 1 : 0;
  EXPECT_EQ(debug, 3u);
}

TEST_F(SetTest, DelaysAreJittered) {
  auto set = MakeSet(MakeConfig(srv_.URL()));
  std::set<int64_t> seen;
  for (bool ok : {true, false}) {
    srv_.Serve(ok ? 200 : 500, Doc({pub_a_}));
    for (int i = 0; i < 5; ++i) {
      base::Duration d = set->Refresh(base::Context::Background());
      // These are ten percent either side of one hour (60 minus 6 and plus 6 minutes) after a
      // success, and of five minutes (300 minus 30 and plus 30 seconds) after a failure.
      base::Duration lo = ok ? std::chrono::minutes(54) : std::chrono::seconds(270);
      base::Duration hi = ok ? std::chrono::minutes(66) : std::chrono::seconds(330);
      EXPECT_GE(d, lo);
      EXPECT_LT(d, hi);
      seen.insert(d.count());
    }
  }
  // Success and failure ranges do not overlap, so two distinct values would appear even without
  // jitter; a third proves that it is applied.
  EXPECT_GT(seen.size(), 2u);  // not one fixed value
}

TEST(JitterTest, StaysWithinTenPercent) {
  // The fixed seed makes the sequence repeatable. For 100 the allowed results are 90 to 109, the
  // upper bound being excluded.
  std::mt19937_64 rng(42);
  EXPECT_EQ(jitter(base::Duration(0), rng), base::Duration(0));
  EXPECT_EQ(jitter(base::Duration(4), rng), base::Duration(4));  // d/10 and d/5 are 0
  for (int i = 0; i < 1000; ++i) {
    base::Duration d = jitter(base::Duration(100), rng);
    EXPECT_GE(d.count(), 90);
    EXPECT_LT(d.count(), 110);
  }
}

TEST(KidsTest, SortedByBytes) {
  token::KeyMap keys;
  for (const char* k : {"b", "a", "B", "a-2", "_"}) keys[k] = {};
  // Byte order puts the capital B before the underscore and both before lower case, and a prefix
  // such as "a" before "a-2".
  EXPECT_EQ(kids(keys), (std::vector<std::string>{"B", "_", "a", "a-2", "b"}));
  EXPECT_TRUE(kids({}).empty());
}

TEST_F(SetTest, StatusIsSafeDuringRefresh) {
  srv_.Serve(200, Doc({pub_a_}));
  auto set = MakeSet(MakeConfig(srv_.URL()));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // Both answers are legitimate: unreachable before the first success and after a failure,
      // current after a success. The clock stands still, so expired can never be right here.
      keyset::Status s = set->Status();
      EXPECT_TRUE(s == kCurrent || s == kUnreachable) << s;
    }
  });
  for (int i = 0; i < 20; ++i) {
    // Even rounds succeed and odd ones fail, so the status keeps changing under the reader.
    srv_.Serve(i % 2 ? 500 : 200, Doc({pub_a_}));
    Refresh(set);
  }
  done = true;
  reader.join();
}

TEST_F(SetTest, NewRefusesABadURL) {
  Config cfg = MakeConfig("http://keys.example.net/jwks.json");
  // New is called directly because MakeSet would record a test failure for the error wanted here.
  auto s = New(cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "\"http://keys.example.net/jwks.json\": want an https:// URL (http:// only for "
            "localhost)");
  EXPECT_TRUE(TakeRecords().empty());
}

}  // namespace
}  // namespace keyset
