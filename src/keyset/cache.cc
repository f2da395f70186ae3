// The key cache file: the last fetched key set document, read once at
// start-up and rewritten after every successful fetch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "keyset/document.h"
#include "keyset/internal.h"
#include "keyset/set.h"

namespace keyset {
namespace {

// "open /x: permission denied": an operating system error as the platform's
// file functions word it.
base::Error osError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Error::New(std::string(op) + " " + std::string(path) + ": " + text);
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates dir and any missing parents with the given mode; an existing
// directory is left as it is.
base::Error mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", dir, ENOTDIR);
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (base::Error err = mkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    if (isDir(dir)) return {};
    return osError("mkdir", dir, e);
  }
  return {};
}

// The whole file; ENOENT is reported as *missing with no error.
base::Result<std::string> readFile(const std::string& path, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return std::string();
    }
    return osError("open", path, errno);
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return osError("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

base::Error writeAll(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return osError("write", path, e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // On disk before the rename, so a crash never leaves a partial file under
  // the final name.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return osError("sync", path, e);
  }
  if (::close(fd) != 0) return osError("close", path, errno);
  return {};
}

// A valid JSON text without its insignificant white space, otherwise byte for
// byte unchanged.
std::string compact(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : json) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

struct cacheFile {
  std::string url;
  base::Time fetched_at;
  token::KeyMap keys;
};

// Decodes the cache file leniently: other members are ignored, names match
// without regard to letter case.
base::Result<cacheFile> decodeCache(std::string_view content) {
  namespace json = base::json;
  base::Result<json::bj::value> v = json::Parse(content);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return base::Error::New("cache file is not a JSON object");
  const json::bj::object& obj = v->as_object();
  cacheFile c;
  if (json::GetString(obj, "url", &c.url) != json::FieldError::kNone) {
    return base::Error::New("url: not a string");
  }
  std::string fetched_at;
  const json::bj::value* fa = json::Find(obj, "fetched_at");
  if (fa == nullptr || fa->is_null()) return base::Error::New("fetched_at: missing");
  if (json::GetString(obj, "fetched_at", &fetched_at) != json::FieldError::kNone) {
    return base::Error::New("fetched_at: not a string");
  }
  base::Result<base::Time> t = base::ParseRFC3339(fetched_at);
  if (!t.ok()) return base::Wrap("fetched_at: ", t.error());
  c.fetched_at = *t;
  const json::bj::value* jwks = json::Find(obj, "jwks");
  base::Result<token::KeyMap> keys = Parse(jwks == nullptr ? "" : json::Serialize(*jwks));
  if (!keys.ok()) return keys.error();
  c.keys = std::move(keys).value();
  return c;
}

}  // namespace

base::Error writeCache(const std::string& path, std::string_view url, base::Time fetched_at,
                       std::string_view document) {
  base::Result<base::json::bj::value> doc = base::json::Parse(document);
  if (!doc.ok()) return doc.error();
  std::string enc = "{\"url\":";
  base::AppendJSONString(&enc, url);
  enc += ",\"fetched_at\":";
  base::AppendJSONString(&enc, base::FormatRFC3339Utc(fetched_at));
  enc += ",\"jwks\":";
  enc += compact(document);
  enc += "}";

  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (base::Error err = mkdirAll(dir, 0700)) return err;
  }
  const std::string tmp = path + ".tmp";
  if (base::Error err = writeAll(tmp, enc)) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return osError("rename", tmp + " " + path, errno);
  }
  return {};
}

std::optional<Set::cacheEntry> Set::loadCache() {
  const std::string& path = cfg_.CacheFile;
  if (path.empty()) return std::nullopt;
  bool missing = false;
  base::Result<std::string> content = readFile(path, &missing);
  if (missing) return std::nullopt;
  base::Result<cacheFile> c = content.ok() ? decodeCache(*content) : content.error();
  if (!c.ok()) {
    cfg_.Logger->Warn("cached signing keys ignored", {{"cache_file", path}, {"err", c.error()}});
    return std::nullopt;
  }
  if (c->url != cfg_.URL) {
    cfg_.Logger->Info("cached signing keys ignored",
                      {{"cache_file", path}, {"err", "fetched from " + c->url}});
    return std::nullopt;
  }
  return cacheEntry{std::move(c->keys), c->fetched_at};
}

void Set::saveCache(std::string_view document, base::Time t) {
  if (cfg_.CacheFile.empty()) return;
  base::Error err = writeCache(cfg_.CacheFile, cfg_.URL, t, document);
  if (err && !cache_warn_) {
    cfg_.Logger->Warn("signing keys kept in memory only",
                      {{"cache_file", cfg_.CacheFile},
                       {"err", err},
                       {"effect", "a restart while " + host_ +
                                      " is unreachable falls back to the built-in keys"}});
  }
  cache_warn_ = static_cast<bool>(err);
}

}  // namespace keyset
