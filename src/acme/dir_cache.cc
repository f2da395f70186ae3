#include "acme/dir_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/file.h"

namespace acme {

const base::Error kCacheMiss = base::Error::New("cache miss");

namespace {

constexpr size_t kMaxEntry = 1 << 20;

base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Error::New(std::string(op) + " " + path + ": " + std::strerror(err));
}

// mkdir -p with mode 0700 for the directories it creates.
base::Error makeDirs(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Error::New("mkdir " + dir + ": not a directory");
  }
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return sysError("mkdir", part, errno);
    }
  }
  return {};
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  uint64_t v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) s += kHex[v & 15];
  return s;
}

}  // namespace

base::Result<std::string> DirCache::path(std::string_view name) const {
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
    if (errno == ENOENT || errno == ENOTDIR) return kCacheMiss;
    return sysError("open", *p, errno);
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return sysError("read", *p, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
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
  if (base::Error err = makeDirs(dir_)) return err;

  std::string tmp = dir_ + "/." + std::string(name) + ".tmp-" + randomSuffix();
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("create", tmp, errno);
  auto fail = [&](std::string_view op, int err) {
    close(fd);
    unlink(tmp.c_str());
    return sysError(op, tmp, err);
  };
  if (fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail("fsync", errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return sysError("close", tmp, err);
  }
  if (rename(tmp.c_str(), p->c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return sysError("rename", *p, err);
  }
  base::SyncDir(dir_);  // best effort: the rename itself has happened
  return {};
}

base::Error DirCache::Delete(std::string_view name) const {
  auto p = path(name);
  if (!p.ok()) return p.error();
  if (unlink(p->c_str()) != 0 && errno != ENOENT) return sysError("remove", *p, errno);
  return {};
}

}  // namespace acme
