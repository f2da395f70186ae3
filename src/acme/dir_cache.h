// DirCache: the certificate manager's files in one directory.
//
// The directory (and any missing parent) is created with mode 0700 on the
// first write; an existing directory keeps its mode. Every entry is a file of
// mode 0600, replaced atomically: written to a temporary file in the same
// directory, flushed to disk, renamed over the old entry, and the directory
// flushed. A reader therefore sees the old or the new contents, never a mix.
// Safe for concurrent use (each call is self-contained).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace acme {

// The entry does not exist.
extern const base::Error kCacheMiss;  // "cache miss"

class DirCache {
 public:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  // The entry's contents: kCacheMiss when it does not exist, another error
  // when it cannot be read (or exceeds 1 MiB).
  base::Result<std::string> Get(std::string_view name) const;
  // Creates or replaces the entry.
  base::Error Put(std::string_view name, std::string_view data) const;
  // Removes the entry; a missing entry is no error.
  base::Error Delete(std::string_view name) const;

 private:
  base::Result<std::string> path(std::string_view name) const;
  std::string dir_;
};

}  // namespace acme
