/*
 * Checks the error texts, and the creating, reading and replacing of files, against the real file
 * system. Each FileTest case has a TempDir of its own and builds its paths under it, so the cases
 * share no files. An Error converts to true when it holds a failure, so ASSERT_FALSE around a call
 * means that the call succeeded.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace base {
namespace {

class FileTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is written and closed when the statement ends, before
  // the code under test opens it.
  void writePlain(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  // Declared before dir_, which is initialised from it.
  testkit::TempDir tmp_{"tarvelo-file-"};
  const std::string dir_ = tmp_.path();
};

TEST(ErrnoTextTest, LowerCasesTheFirstWordButNotAbbreviations) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
  EXPECT_EQ(FileError("open", "/x", ENOTDIR).Text(), "open /x: not a directory");
}

TEST_F(FileTest, MakeDirsCreatesEveryMissingParentWithTheMode) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_FALSE(MakeDirs(deep, 0700));
  for (const std::string& d : {dir_ + "/a", dir_ + "/a/b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    // Mode 0700 leaves these bits clear under any umask, so the test need not set one.
    EXPECT_EQ(st.st_mode & 0077, 0u) << d;
  }
  EXPECT_FALSE(MakeDirs(deep, 0700)) << "an existing directory is no error";
}

TEST_F(FileTest, MakeDirsNamesTheAncestorThatIsNotADirectory) {
  writePlain(dir_ + "/blocker", "x");
  EXPECT_EQ(MakeDirs(dir_ + "/blocker", 0700).Text(),
            "mkdir " + dir_ + "/blocker: not a directory");
  EXPECT_EQ(MakeDirs(dir_ + "/blocker/a/b", 0700).Text(),
            "mkdir " + dir_ + "/blocker: not a directory");
}

TEST_F(FileTest, ReplaceFileLeavesOnlyTheNewContent) {
  const std::string path = dir_ + "/f.json";
  // Longer than the new content, so that writing in place without truncating would leave a visible
  // tail.
  writePlain(path, "old content that is longer");
  ASSERT_FALSE(ReplaceFile(path, "new", 0600));
  // Starts true to show that ReadFile clears the flag when the file exists.
  bool missing = true;
  Result<std::string> got = ReadFile(path, &missing);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_FALSE(missing);
  EXPECT_EQ(*got, "new");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(FileTest, ReadFileTellsAMissingFileFromAFailure) {
  bool missing = false;
  Result<std::string> got = ReadFile(dir_ + "/none", &missing);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(missing);
  EXPECT_EQ(*got, "");
  // With no flag to set, a missing file is a failure.
  Result<std::string> unasked = ReadFile(dir_ + "/none");
  ASSERT_FALSE(unasked.ok());
  EXPECT_EQ(unasked.error().Text(), "open " + dir_ + "/none: no such file or directory");
}

TEST_F(FileTest, ReplaceFileNamesTheFailedStep) {
  EXPECT_EQ(ReplaceFile(dir_ + "/no/f", "x", 0600).Text(),
            "open " + dir_ + "/no/f.tmp: no such file or directory");
  ASSERT_FALSE(MakeDirs(dir_ + "/target", 0700));
  writePlain(dir_ + "/target/x", "x");
  // rename(2) does not put a regular file over a directory, so only the last step fails here.
  EXPECT_EQ(ReplaceFile(dir_ + "/target", "x", 0600).Text(),
            "rename " + dir_ + "/target.tmp " + dir_ + "/target: is a directory");
}

TEST_F(FileTest, ReplaceFileViaGivesTheModeAndRemovesItsTemporaryFileOnFailure) {
  const std::string path = dir_ + "/f.pem";
  const std::string tmp = dir_ + "/.f.pem.tmp-1";
  // With no umask, the mode found below is the one the function asked for. The old value is put
  // back before the first assertion that could leave the test, as the umask belongs to the whole
  // process.
  mode_t old = ::umask(0);
  Error err = ReplaceFileVia(tmp, path, "new", 0600);
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*ReadFile(path), "new");
  EXPECT_FALSE(std::filesystem::exists(tmp));

  // A failed rename takes its temporary file with it.
  ASSERT_FALSE(MakeDirs(dir_ + "/target", 0700));
  writePlain(dir_ + "/target/x", "x");
  EXPECT_EQ(ReplaceFileVia(tmp, dir_ + "/target", "x", 0600).Text(),
            "rename " + tmp + " " + dir_ + "/target: is a directory");
  EXPECT_FALSE(std::filesystem::exists(tmp));

  // Another writer's temporary file is neither used nor removed.
  writePlain(tmp, "theirs");
  EXPECT_EQ(ReplaceFileVia(tmp, path, "mine", 0600).Text(), "open " + tmp + ": file exists");
  EXPECT_EQ(*ReadFile(tmp), "theirs");
  EXPECT_EQ(*ReadFile(path), "new");
}

}  // namespace
}  // namespace base
