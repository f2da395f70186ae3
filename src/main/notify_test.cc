#include "main/notify.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/file.h"

namespace tarvelo {
namespace {

// A service manager that has stopped reading its socket (busy, or wedged):
// TrySend drops the states that its full queue cannot take, at once, where
// Send would wait. The queue keeps what it took, in order, and takes states
// again once it is read.
TEST(NotifierTest, TrySendDropsWhileTheQueueIsFull) {
  const std::string name = "@tarvelo-notify-test-" + std::to_string(::getpid());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  name.copy(addr.sun_path, name.size());
  addr.sun_path[0] = '\0';
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);

  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  ::unsetenv("WATCHDOG_USEC");
  std::shared_ptr<Notifier> n = Notifier::FromEnvironment();
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_NE(n, nullptr);

  // The kernel bounds the queue (by datagrams and by bytes): it fills long
  // before this many.
  constexpr int kMost = 100000;
  int sent = 0;
  base::Error err;
  for (; sent < kMost; sent++) {
    err = n->TrySend("STATUS=" + std::to_string(sent));
    if (err) break;
  }
  ASSERT_LT(sent, kMost);
  EXPECT_GT(sent, 0);
  EXPECT_EQ(err.Text(), "notify socket " + name + ": " + base::ErrnoText(EAGAIN));

  char buf[64];
  ssize_t got = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(got, 0))), "STATUS=0");
  EXPECT_FALSE(n->TrySend("WATCHDOG=1"));
  ::close(fd);
}

}  // namespace
}  // namespace tarvelo
