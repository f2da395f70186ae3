// The key cache file: how it is written and what reading it makes of good,
// foreign and broken files.
#include "keyset/test_fixture.h"

namespace keyset {
namespace {

// The whole file as bytes. A file that cannot be opened gives an empty string, which then fails
// the comparison in the test.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes the parent directories first, so a case can place a file before any cache code has run.
// The stream is flushed and closed on return.
void writeFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  return st.st_mode & 07777;
}

using CacheTest = KeysetTest;

// Covers a first write, which has to create two directory levels, and then a rewrite over what is
// already there.
TEST_F(CacheTest, WritesTheRecordThroughATemporaryFile) {
  const std::string path = dir_ + "/a/b/signing_keys.json";
  // Chosen to catch a careless compaction: white space between tokens must go, but the spaces
  // inside "x" must stay, even after an escaped quote, and 1.50 must not turn into 1.5.
  const std::string doc =
      "{\n  \"keys\": [ {\"kty\": \"OKP\", \"x\": \"a b\\\" c\"} ],\n  \"n\": 1.50\n}\n";
  // 120000000 nanoseconds are 0.12 seconds, expected below as ".12Z" without trailing zeros.
  const base::Time t = base::Time::FromUnixNanos(kStartUnix * int64_t{1000000000} + 120000000);
  ASSERT_TRUE(writeCache(path, "https://k.example/jwks.json", t, doc).ok());

  EXPECT_EQ(readFile(path),
            R"({"url":"https://k.example/jwks.json","fetched_at":"2026-03-01T12:00:00.12Z",)"
            R"("jwks":{"keys":[{"kty":"OKP","x":"a b\" c"}],"n":1.50}})");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // Rewriting replaces the file; an existing directory keeps its mode, and a
  // temporary file left behind by an earlier failure is overwritten.
  ::chmod((dir_ + "/a/b").c_str(), 0755);
  // Far longer than the new record, so leftover "x" bytes would show in the comparison if the
  // temporary file were not truncated.
  writeFile(path + ".tmp", std::string(100000, 'x'));
  ASSERT_TRUE(writeCache(path, "u", base::Time::FromUnix(0), "{}").ok());
  EXPECT_EQ(readFile(path), R"({"url":"u","fetched_at":"1970-01-01T00:00:00Z","jwks":{}})");
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0755u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// Fails the write at two different stages: while making the directories, and at the final rename,
// when the content has already been written.
TEST_F(CacheTest, WriteFailuresAreReturned) {
  // A file where the directory should be (refused even to root).
  writeFile(dir_ + "/blocker", "x");
  // "blocker" is a regular file, so no directory can be made below it. The error names that path
  // and not the deeper one asked for.
  base::Error err = writeCache(dir_ + "/blocker/sub/signing_keys.json", "u", Now(), "{}");
  EXPECT_EQ(err.Text(), "mkdir " + dir_ + "/blocker: not a directory");

  // A directory where the file should be: the rename fails, the temporary
  // file stays.
  std::filesystem::create_directories(dir_ + "/taken/signing_keys.json/inner");
  err = writeCache(dir_ + "/taken/signing_keys.json", "u", Now(), "{}");
  // rfind with position 0 tests for a prefix. The rest of the message is left open.
  EXPECT_EQ(err.Text().rfind("rename " + dir_ + "/taken/signing_keys.json.tmp ", 0), 0u)
      << err.Text();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/taken/signing_keys.json.tmp"));
}

// What New makes of the cache file: the records before "signing keys", the
// source and the keys trusted.
TEST_F(CacheTest, ReadsOnlyAUsableCacheForTheSameURL) {
  const std::string url = "https://keys.example.net/jwks.json";
  const std::string path = CachePath();
  // Thirty hours back, so that the fetch time can be told from the start time in the log record
  // and in the status check at the end.
  const base::Time fetched = Now().Add(-std::chrono::hours(30));
  const std::string good = Doc({pub_a_});
  // The key ids expected when the cache is not used. "extra-1" is in both outcomes; only "boot-1"
  // gives way to "pub-a".
  const std::string boot_ids = R"(["boot-1","extra-1"])";
  // Each row prepares the file and states the outcome. In ignored, "" means no such record, "WARN"
  // checks the record only up to the start of its error text, and any other text is the complete
  // record.
  const struct {
    std::string name;
    std::function<void()> prepare;
    std::string ignored;  // the "cached signing keys ignored" record, or ""
    bool used;
  } cases[] = {
      {"no file", [] {}, "", false},
      {"good", [&] { WriteCache(url, fetched, good); }, "", true},
      {"names in other letter case",
       [&] {
         // Also carries an unknown member, which must not make the file unusable.
         writeFile(path, R"({"URL":)" + Q(url) + R"(,"Fetched_At":)" + Utc(fetched) +
                             R"(,"JWKS":)" + good + R"(,"other":[1,2]})");
       },
       "", true},
      {"other url", [&] { WriteCache("https://old.example/jwks.json", fetched, good); },
       R"({"level":"INFO","msg":"cached signing keys ignored","cache_file":)" + Q(path) +
           R"(,"err":"fetched from https://old.example/jwks.json"})",
       false},
      {"broken json", [&] { writeFile(path, R"({"url":)"); }, "WARN", false},
      {"foreign json", [&] { writeFile(path, R"({"colour":"blue"})"); }, "WARN", false},
      {"array", [&] { writeFile(path, "[]"); }, "WARN", false},
      {"bad time",
       [&] {
         writeFile(path,
                   R"({"url":)" + Q(url) + R"(,"fetched_at":"yesterday","jwks":)" + good + "}");
       },
       "WARN", false},
      {"no usable key", [&] { WriteCache(url, fetched, R"({"keys":[{"kty":"RSA","kid":"r"}]})"); },
       R"({"level":"WARN","msg":"cached signing keys ignored","cache_file":)" + Q(path) +
           R"(,"err":"no usable Ed25519 key in the set"})",
       false},
      {"jwks as a string",
       [&] {
         // The key set is valid but wrapped in a JSON string. It must be refused, since the member
         // has to be an object.
         std::string doc_text;
         base::AppendJSONString(&doc_text, good);
         writeFile(path, R"({"url":)" + Q(url) + R"(,"fetched_at":)" + Utc(fetched) +
                             R"(,"jwks":)" + doc_text + "}");
       },
       "WARN", false},
      {"a directory", [&] { std::filesystem::create_directories(path); },
       R"({"level":"WARN","msg":"cached signing keys ignored","cache_file":)" + Q(path) +
           R"(,"err":"read )" + path + R"(: is a directory"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before may have left a file or a directory at the path; remove_all clears either.
    std::filesystem::remove_all(dir_ + "/cache");
    c.prepare();
    // Comes after prepare, because the file is read while the set is being made.
    auto set = MakeSet(MakeConfig(url));
    auto records = TakeRecords();
    auto installs = TakeInstalls();
    const std::string start =
        R"({"level":"INFO","msg":"signing keys","keys_url":)" + Q(url) +
        (c.used ? R"(,"source":"cache","fetched_at":)" + Utc(fetched) : R"(,"source":"built-in")") +
        R"(,"cache_file":)" + Q(path) + R"(,"key_ids":)" +
        (c.used ? R"(["extra-1","pub-a"])" : boot_ids) + "}";
    // The start record is always expected, so a cache that is ignored with a message gives two
    // records and every other row gives one.
    if (c.ignored.empty()) {
      ASSERT_EQ(records.size(), 1u);
    } else {
      ASSERT_EQ(records.size(), 2u);
      if (c.ignored == "WARN") {
        EXPECT_EQ(records[0].rfind(R"({"level":"WARN","msg":"cached signing keys ignored",)"
                                   R"("cache_file":)" +
                                       Q(path) + R"(,"err":")",
                                   0),
                  0u)
            << records[0];
      } else {
        EXPECT_EQ(records[0], c.ignored);
      }
    }
    // The start record comes last, after any message about the cache.
    EXPECT_EQ(records.back(), start);
    ASSERT_EQ(installs.size(), 1u);
    // Both outcomes install two keys, so the size alone would not tell them apart; the id does.
    EXPECT_EQ(installs[0].count(c.used ? "pub-a" : "boot-1"), 1u);
    EXPECT_EQ(installs[0].size(), 2u);
    // Status counts from the cache's time when it was used.
    Advance(std::chrono::hours(24 * 7) - std::chrono::hours(30) + base::kNanosecond);
    // The clock moved by 168 - 30 = 138 hours and a nanosecond. Cached keys, already 30 hours old,
    // are now just over seven days old and count as expired; without a cache the status is
    // unreachable instead.
    EXPECT_EQ(set->Status(), c.used ? kExpired : kUnreachable);
    // Puts the clock back, as fetched was computed once from the start time and the next row
    // relies on the same distance. Records logged meanwhile are dropped so that they do not enter
    // its count.
    now_ns_ = kStartUnix * int64_t{1000000000};
    TakeRecords();
  }
}

}  // namespace
}  // namespace keyset
