/*
 * Wraps POSIX calls to make directories, read whole files and replace files by rename, and turns
 * the errno of a failed call into one line of error text through FileError. Both replace functions
 * go through replaceThrough, which writes, syncs, closes and renames in that order and then calls
 * SyncDir. No state is kept between calls, and a descriptor opened here is closed before its
 * function returns.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace base {
namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  // Use the returned pointer, not buf: the GNU strerror_r may return a fixed string and leave buf
  // untouched.
  std::string s = ::strerror_r(err, buf, sizeof buf);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error FileError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return Error::New(std::move(text));
}

Error MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FileError("mkdir", dir, ENOTDIR);
  }
  // For "a/b/" the parent is "a/b", so the recursion already makes the directory; the mkdir below
  // then fails with EEXIST and isDir turns that into success.
  std::string parent = std::filesystem::path(dir).parent_path().string();
  // A relative "a" has an empty parent, which ends the recursion.
  if (!parent.empty() && parent != dir) {
    if (Error err = MakeDirs(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved first, since the stat inside isDir may overwrite errno.
    int e = errno;
    if (isDir(dir)) return {};  // created meanwhile by someone else
    return FileError("mkdir", dir, e);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Without the pointer a caller could not tell an absent file from an empty one, so ENOENT is
    // then reported as an error.
    if (errno == ENOENT && missing != nullptr) {
      *missing = true;
      return std::string();
    }
    return FileError("open", path, errno);
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return FileError("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {

// Writes data to tmp, syncs it and renames it over path, then syncs the
// directory. An exclusive tmp is created anew with exactly mode and removed
// again on failure; otherwise an existing tmp is truncated and left behind.
Error replaceThrough(const std::string& tmp, const std::string& path, std::string_view data,
                     mode_t mode, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(tmp.c_str(), flags, mode);
  // Does not go through fail: when O_EXCL finds an existing tmp, that file is not ours to unlink.
  if (fd < 0) return FileError("open", tmp, errno);
  auto fail = [&](std::string_view op, std::string_view what, int e) {
    if (fd >= 0) ::close(fd);
    if (exclusive) ::unlink(tmp.c_str());
    return FileError(op, what, e);
  };
  // open applies the umask to mode, fchmod does not.
  if (exclusive && ::fchmod(fd, mode) != 0) return fail("chmod", tmp, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmp, errno);
    }
    // write may take only part of the data; the next round sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // On disk before the rename, so a crash never leaves a partial file under
  // the final name.
  if (::fsync(fd) != 0) return fail("sync", tmp, errno);
  int closed = ::close(fd);
  // Keeps fail from closing the descriptor a second time.
  fd = -1;
  if (closed != 0) return fail("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Building the joined name allocates, which may change errno.
    int e = errno;
    return fail("rename", tmp + " " + path, e);
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare "f.json" has no parent part, so the current directory is synced.
  SyncDir(dir.empty() ? "." : dir);
  return {};
}

}  // namespace

Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  return replaceThrough(path + ".tmp", path, data, mode, false);
}

Error ReplaceFileVia(const std::string& tmp, const std::string& path, std::string_view data,
                     mode_t mode) {
  return replaceThrough(tmp, path, data, mode, true);
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace base
