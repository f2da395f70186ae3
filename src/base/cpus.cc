/*
 * Takes the smallest of three counts: the online CPUs, the calling thread's affinity mask and the
 * cgroup v2 quota. An affinity mask or quota that can't be read yields nullopt and leaves the
 * count as it stands, so UsableCPUs still has an answer of at least 1. The quota comes from
 * walking the path in /proc/self/cgroup up to the root and parsing each cpu.max on the way.
 */
#include "base/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/file.h"
#include "base/text.h"

namespace base {

namespace {

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "1e5" stops at the e and is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The cgroup v2 path in /proc/self/cgroup: the line "0::/PATH".
std::optional<std::string_view> unifiedPath(std::string_view proc_cgroup) {
  while (!proc_cgroup.empty()) {
    size_t eol = proc_cgroup.find('\n');
    std::string_view line = proc_cgroup.substr(0, eol);
    proc_cgroup = eol == std::string_view::npos ? std::string_view() : proc_cgroup.substr(eol + 1);
    // Dropping three characters keeps the leading slash: "0::/a/b" gives "/a/b", and a root cgroup
    // gives "/".
    if (line.starts_with("0::/")) return line.substr(3);
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> AffinityCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return n;
}

std::optional<int> ParseCPUMax(std::string_view text) {
  text = TrimSpace(text);
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view quota = text.substr(0, sp);
  if (quota == "max") return std::nullopt;
  std::optional<int64_t> q = parseInt(quota);
  std::optional<int64_t> p = parseInt(text.substr(sp + 1));
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  // Rounds up through the remainder, as adding p - 1 first could overflow: 150000 / 100000 is 1
  // with a remainder, so 2.
  int64_t cpus = *q / *p + (*q % *p != 0 ? 1 : 0);
  return static_cast<int>(std::clamp<int64_t>(cpus, 1, INT32_MAX));
}

std::optional<int> CgroupCPULimit(std::string_view proc_cgroup, const std::string& root) {
  std::optional<std::string_view> path = unifiedPath(proc_cgroup);
  if (!path) return std::nullopt;
  std::string dir(*path);
  // A path that climbs out of the tree is not one to read.
  if (dir.find("/..") != std::string::npos) return std::nullopt;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::optional<int> limit;
  for (;;) {
    Result<std::string> text = ReadFile(root + (dir == "/" ? "" : dir) + "/cpu.max");
    if (text.ok()) {
      if (std::optional<int> n = ParseCPUMax(*text)) limit = std::min(limit.value_or(*n), *n);
    }
    if (dir == "/" || dir.empty()) break;
    size_t slash = dir.rfind('/');
    // For "/a/b" the loop reads cpu.max in /a/b, /a and then / under root. A slash at index 0 is
    // kept, so the last step is "/", which ends the loop.
    dir.resize(slash == 0 ? 1 : slash);
  }
  return limit;
}

int UsableCPUs() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  int n = online > 0 ? static_cast<int>(online) : 1;
  if (std::optional<int> a = AffinityCPUs()) n = std::min(n, *a);
  Result<std::string> cg = ReadFile("/proc/self/cgroup");
  if (cg.ok()) {
    if (std::optional<int> q = CgroupCPULimit(*cg, "/sys/fs/cgroup")) n = std::min(n, *q);
  }
  return std::max(n, 1);
}

}  // namespace base
