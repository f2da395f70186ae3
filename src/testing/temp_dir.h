// A directory of its own for a test, removed with everything in it.
#pragma once

#include <string>

namespace testkit {

// TempDir creates a new directory (mode 0700) under $TMPDIR, or /tmp, named
// prefix followed by six random characters, and removes it with its contents
// when destroyed. Throws std::runtime_error when the directory cannot be
// made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarvelo-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name.
  std::string Path(const std::string& name) const;
  // Writes content to path()/name, replacing the file, and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace testkit
