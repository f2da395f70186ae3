#include "testing/ports.h"

#include <gtest/gtest.h>

#include <set>

namespace testkit {
namespace {

// Drawn at random from some 12,000 ports, 300 draws would repeat a port
// almost surely (the birthday bound) if a port handed out were not claimed
// until the process ends; the same claim keeps other test processes from it.
TEST(FreePortTest, NeverHandsOutAPortTwice) {
  std::set<uint16_t> seen;
  for (int i = 0; i < 300; i++) {
    uint16_t port = FreePort(/*udp_too=*/i % 2 == 0);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(seen.insert(port).second) << port;
  }
}

}  // namespace
}  // namespace testkit
