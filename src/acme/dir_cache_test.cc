/*
 * Runs DirCache on a real temporary directory and checks what lies on disk as well as what the
 * calls return. An Error converts to true on failure, so ASSERT_FALSE around Put or Delete means
 * that the call succeeded. The cache's root does not exist at first; tests that need it beforehand
 * create it themselves.
 */
#include "acme/dir_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace acme {
namespace {

namespace fs = std::filesystem;

class DirCacheTest : public ::testing::Test {
 protected:
  static mode_t mode(const fs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    // Drops the file type and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }
  testkit::TempDir tmp_{"acme-cache-"};
  // Not there yet: the cache makes it.
  const fs::path root_ = tmp_.Path("cache");
};

TEST_F(DirCacheTest, CreatesPrivateDirectoriesAndFiles) {
  mode_t old = umask(0);  // modes must not depend on the umask
  fs::path dir = root_ / "a" / "b";
  DirCache cache(dir.string());
  ASSERT_FALSE(cache.Put("acme_account.key", "secret"));
  umask(old);
  EXPECT_EQ(mode(root_), 0700u);
  EXPECT_EQ(mode(root_ / "a"), 0700u);
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / "acme_account.key"), 0600u);
  EXPECT_EQ(*cache.Get("acme_account.key"), "secret");
}

TEST_F(DirCacheTest, ExistingDirectoryKeepsItsMode) {
  fs::create_directories(root_);
  // 0750 differs from the 0700 of a newly made directory, so a mode reset by Put would show.
  chmod(root_.c_str(), 0750);
  DirCache cache(root_.string());
  ASSERT_FALSE(cache.Put("x.pem", "1"));
  EXPECT_EQ(mode(root_), 0750u);
  EXPECT_EQ(mode(root_ / "x.pem"), 0600u);
}

TEST_F(DirCacheTest, ReplacesWholeAndLeavesNoTemporaryFiles) {
  DirCache cache(root_.string());
  // Longer than the second contents, so overwriting without truncation would leave a tail of a's.
  ASSERT_FALSE(cache.Put("x.pem", std::string(100000, 'a')));
  ASSERT_FALSE(cache.Put("x.pem", "short"));
  EXPECT_EQ(*cache.Get("x.pem"), "short");
  int files = 0;
  for (const auto& e : fs::directory_iterator(root_)) {
    ++files;
    EXPECT_EQ(e.path().filename(), "x.pem");
  }
  EXPECT_EQ(files, 1);
  ASSERT_FALSE(cache.Delete("x.pem"));
  EXPECT_TRUE(base::Is(cache.Get("x.pem").error(), kCacheMiss));
  EXPECT_FALSE(cache.Delete("x.pem"));
}

TEST_F(DirCacheTest, MissingAndUnreadableEntries) {
  DirCache missing_dir((root_ / "nope").string());
  EXPECT_TRUE(base::Is(missing_dir.Get("x.pem").error(), kCacheMiss));

  fs::create_directories(root_ / "dir.pem");  // an entry that is no file
  DirCache cache(root_.string());
  // On Linux a directory can be opened read-only, but reading it fails with EISDIR, which must not
  // pass for a miss.
  auto r = cache.Get("dir.pem");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(base::Is(r.error(), kCacheMiss));

  // 2 MiB is twice what Get accepts; the limit applies on reading, so Put succeeds.
  std::string big(2 << 20, 'x');
  ASSERT_FALSE(cache.Put("big.pem", big));
  EXPECT_FALSE(cache.Get("big.pem").ok());
}

TEST_F(DirCacheTest, RefusesNamesOutsideTheDirectory) {
  DirCache cache(root_.string());
  for (const char* name : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_TRUE(cache.Put(name, "x")) << name;
    EXPECT_FALSE(cache.Get(name).ok()) << name;
  }
}

}  // namespace
}  // namespace acme
