#include "base/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace base {
namespace {

TEST(CPUsTest, ParseCPUMax) {
  struct {
    std::string text;
    std::optional<int> want;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000", 2},  // a part of a CPU counts as one
      {"50000 100000", 1},
      {"100000 100000", 1},
      {"400000 50000", 8},
      {"", std::nullopt},
      {"100000", std::nullopt},
      {"0 100000", std::nullopt},
      {"-5 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"1e5 100000", std::nullopt},
      {"max", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCPUMax(c.text), c.want) << c.text;
}

TEST(CPUsTest, CgroupLimitIsTheLowestOnThePathUp) {
  testkit::TempDir root("tarvelo-cgroup-");
  auto put = [&](const std::string& dir, const std::string& cpu_max) {
    std::filesystem::create_directories(root.path() + dir);
    root.Write(dir.substr(1) + (dir == "/" ? "" : "/") + "cpu.max", cpu_max);
  };
  std::filesystem::create_directories(root.path() + "/system.slice/tarvelo.service");
  const std::string proc = "1:name=systemd:/\n0::/system.slice/tarvelo.service\n";
  // No cpu.max anywhere (the root of the tree has none).
  EXPECT_EQ(CgroupCPULimit(proc, root.path()), std::nullopt);
  put("/system.slice/tarvelo.service", "max 100000\n");
  EXPECT_EQ(CgroupCPULimit(proc, root.path()), std::nullopt);
  put("/system.slice", "400000 100000\n");  // a slice above the service limits it
  EXPECT_EQ(CgroupCPULimit(proc, root.path()), 4);
  put("/system.slice/tarvelo.service", "150000 100000\n");
  EXPECT_EQ(CgroupCPULimit(proc, root.path()), 2);
  put("/system.slice", "50000 100000\n");
  EXPECT_EQ(CgroupCPULimit(proc, root.path()), 1);

  // A namespaced container sees its own cgroup as the root.
  put("/", "300000 100000\n");
  EXPECT_EQ(CgroupCPULimit("0::/\n", root.path()), 3);
  // Only cgroup v1 in use, or no text: no limit read.
  EXPECT_EQ(CgroupCPULimit("4:cpu:/system.slice\n", root.path()), std::nullopt);
  EXPECT_EQ(CgroupCPULimit("", root.path()), std::nullopt);
  EXPECT_EQ(CgroupCPULimit("0::/../../etc\n", root.path()), std::nullopt);
}

TEST(CPUsTest, AffinityNarrowsTheCount) {
  const int all = UsableCPUs();
  ASSERT_GE(all, 1);
  ASSERT_TRUE(AffinityCPUs().has_value());
  EXPECT_LE(all, *AffinityCPUs());
  // A thread allowed one CPU counts one; the change stays with that thread.
  int narrowed = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) first++;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
    narrowed = UsableCPUs();
  }).join();
  EXPECT_EQ(narrowed, 1);
  EXPECT_EQ(UsableCPUs(), all);
}

}  // namespace
}  // namespace base
