#include "acme/testing/pebble_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace acme::testing {
namespace {

// Whether pid is a live process (not gone, not a zombie awaiting its reaper).
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// A test process that dies without stopping its CA (a crash, a sanitizer's
// abort, a time-out's kill) leaves no Pebble running: the CA goes when the
// process that owns it ends. A child stands in for the test process here.
TEST(PebbleFixtureTest, TheCAGoesWithItsOwner) {
  if (!PebbleInstalled()) {
    GTEST_SKIP() << "pebble is not installed (scripts/setup-deps installs it)";
  }
  char sleep_bin[] = "sleep", forever[] = "600";
  char* argv[] = {sleep_bin, forever, nullptr};
  pid_t owner = 0;
  ASSERT_EQ(posix_spawnp(&owner, "sleep", nullptr, nullptr, argv, environ), 0);

  auto ca = Pebble::Start({.owner_pid = owner});
  ASSERT_TRUE(ca.ok()) << ca.error().Text();
  const int server = (*ca)->pid();
  ASSERT_GT(server, 0);
  EXPECT_TRUE(running(server));

  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  for (int i = 0; i < 300 && running(server); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(running(server));
}

// A stop that has lost the record of a process (another stop removed it
// meanwhile, say) still ends it: what holds the instance's ports goes.
TEST(PebbleFixtureTest, StopEndsWhatThePidFilesLost) {
  if (!PebbleInstalled()) {
    GTEST_SKIP() << "pebble is not installed (scripts/setup-deps installs it)";
  }
  auto ca = Pebble::Start({});
  ASSERT_TRUE(ca.ok()) << ca.error().Text();
  const int server = (*ca)->pid();
  int dns = 0;
  std::ifstream((*ca)->state_dir() + "/challtestsrv.pid") >> dns;
  ASSERT_GT(server, 0);
  ASSERT_GT(dns, 0);
  ASSERT_EQ(std::remove(((*ca)->state_dir() + "/pebble.pid").c_str()), 0);
  ASSERT_EQ(std::remove(((*ca)->state_dir() + "/challtestsrv.pid").c_str()), 0);

  (*ca)->Stop();
  EXPECT_FALSE(running(server));
  EXPECT_FALSE(running(dns));
  if (running(server)) kill(server, SIGKILL);
  if (running(dns)) kill(dns, SIGKILL);
}

}  // namespace
}  // namespace acme::testing
