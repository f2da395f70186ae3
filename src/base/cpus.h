// How many CPUs this process may run on: the machine's online CPUs, narrowed
// by the process's CPU affinity (taskset, systemd's CPUAffinity=, a cpuset)
// and by a CPU quota of its cgroup or of any cgroup above it (cgroup v2
// cpu.max: systemd's CPUQuota=, a container's CPU limit). A server sizes its
// thread pool by this, so that a node given two CPUs of a large machine runs
// two threads, not one per core of the machine, which would be throttled by
// the quota or crowd the allowed cores.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The CPUs that the calling thread may run on, at least 1. Called from the
// main thread at start-up this is the process's allowance.
int UsableCPUs();

// The parts, for tests and for the above.

// The CPUs in the calling thread's affinity mask; nullopt when unknown.
std::optional<int> AffinityCPUs();

// The CPU limit of one cgroup v2 cpu.max text ("QUOTA PERIOD" in
// microseconds, or "max PERIOD"): the quota rounded up to whole CPUs, at
// least 1; nullopt for "max" or text that is not of this form.
std::optional<int> ParseCPUMax(std::string_view text);

// The lowest cpu.max limit of the process's cgroup and of every cgroup above
// it. proc_cgroup is the text of /proc/self/cgroup; the cgroup v2 tree is
// mounted at root (/sys/fs/cgroup). nullopt when none is set or cgroup v2 is
// not in use.
std::optional<int> CgroupCPULimit(std::string_view proc_cgroup, const std::string& root);

}  // namespace base
