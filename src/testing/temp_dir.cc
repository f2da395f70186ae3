/*
 * Makes a uniquely named directory on construction, hands out paths inside it, and removes the
 * tree on destruction.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace testkit {

TempDir::TempDir(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp overwrites the six X in place, so templ holds the real path afterwards.
  if (mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
  }
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error_code remove_all reports failure without a filesystem_error leaving the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = Path(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushing here makes a failed write show before the path is returned.
  if (!out.flush()) throw std::runtime_error("write " + p);
  return p;
}

}  // namespace testkit
