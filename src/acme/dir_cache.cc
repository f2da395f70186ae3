/*
 * Keeps each cache entry as one file in a directory. Get, Put and Delete first pass the entry name
 * through the same check, so a name that could lead elsewhere is refused before the file system is
 * touched. Put writes by way of a temporary name, and Get reads in chunks up to a size limit.
 */
#include "acme/dir_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/file.h"

namespace acme {

const base::Error kCacheMiss = base::Error::New("cache miss");

namespace {

constexpr size_t kMaxEntry = 1 << 20;

std::string randomSuffix() {
  // One generator for each thread, so concurrent calls need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  uint64_t v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) s += kHex[v & 15];
  return s;
}

}  // namespace

base::Result<std::string> DirCache::path(std::string_view name) const {
  // A NUL must be refused because c_str() would end the path there and name another file.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return base::Error::New("invalid cache entry name");
  }
  return dir_ + "/" + std::string(name);
}

base::Result<std::string> DirCache::Get(std::string_view name) const {
  auto p = path(name);
  if (!p.ok()) return p.error();
  int fd = open(p->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that a parent in the path is not a directory, so the entry cannot exist
    // either.
    if (errno == ENOENT || errno == ENOTDIR) return kCacheMiss;
    return base::FileError("open", *p, errno);
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      close(fd);
      return base::FileError("read", *p, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so an oversized file is never read whole; exactly 1 MiB still
    // passes.
    if (data.size() > kMaxEntry) {
      close(fd);
      return base::Error::New("read " + *p + ": larger than 1 MiB");
    }
  }
  close(fd);
  return data;
}

base::Error DirCache::Put(std::string_view name, std::string_view data) const {
  auto p = path(name);
  if (!p.ok()) return p.error();
  if (base::Error err = base::MakeDirs(dir_, 0700)) return err;
  // A temporary name of its own for each call, so that concurrent writers of
  // one entry never share a file.
  std::string tmp = dir_ + "/." + std::string(name) + ".tmp-" + randomSuffix();
  return base::ReplaceFileVia(tmp, *p, data, 0600);
}

base::Error DirCache::Delete(std::string_view name) const {
  auto p = path(name);
  if (!p.ok()) return p.error();
  if (unlink(p->c_str()) != 0 && errno != ENOENT) return base::FileError("remove", *p, errno);
  return {};
}

}  // namespace acme
