// The service manager's notifications (systemd's Type=notify and
// WatchdogSec=): READY=1 once every listener is open, WATCHDOG=1 while the
// server runs, STOPPING=1 when it shuts down; READY=1 and STOPPING=1 with the
// status line that `systemctl status` shows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "testing/ports.h"
#include "token/testing.h"

namespace {

// A datagram socket in the role of the service manager: a path, or a name
// in the abstract namespace when it begins with "@".
class NotifySocket {
 public:
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name_.copy(addr.sun_path, name_.size());
    if (name_[0] == '@') addr.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~NotifySocket() {
    ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }

  // The next datagram; empty when none comes within 30 s.
  std::string Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return {};
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(NotifyTest, ReadyWatchdogAndStopping) {
  e2e::TempDir dir;
  auto key = token::testkit::SigningKey::Generate("e2e-notify");
  struct Case {
    std::string name;
    std::string socket;
    std::string watchdog_pid;  // "" unset, "other": a process that is not the server
    bool pings;
  };
  const std::vector<Case> cases = {
      {"socket file, watchdog for the server", dir.path() + "/notify", "", true},
      {"abstract socket, watchdog for the server",
       "@tarvelo-notify-test-" + std::to_string(::getpid()), "", true},
      {"watchdog for another process", dir.path() + "/notify-other", "other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket manager(c.socket);
    ASSERT_TRUE(manager.bound());
    const uint16_t port = testkit::FreePort();
    e2e::Env env = {{"HOME", dir.path()}, {"NOTIFY_SOCKET", c.socket}, {"WATCHDOG_USEC", "200000"}};
    if (c.watchdog_pid == "other") env["WATCHDOG_PID"] = std::to_string(::getpid());
    e2e::Process p = e2e::Process::Start(
        {"--domain", "speed.test", "--behind-proxy", "--listen",
         "127.0.0.1:" + std::to_string(port), "--keys-url", "off", "--public-key", key.KeyLine(),
         "--cert-cache-dir", dir.path() + "/cache"},
        env);

    // Ready means serving: the listener takes connections and was announced,
    // with the status line that `systemctl status` shows.
    ASSERT_EQ(manager.Receive(), "READY=1\nSTATUS=listening on 127.0.0.1:" + std::to_string(port))
        << p.Stdout() << p.Stderr();
    EXPECT_TRUE(accepts(port));
    EXPECT_TRUE(p.WaitForLog("listening"));

    if (c.pings) {
      for (int i = 0; i < 3; i++) EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
      p.Signal(SIGTERM);
      // Pings already on their way may come first.
      std::string next;
      do {
        next = manager.Receive();
      } while (next == "WATCHDOG=1");
      EXPECT_EQ(next, "STOPPING=1\nSTATUS=shutting down");
    } else {
      // Let some watchdog intervals pass: nothing arrives until the stop.
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      p.Signal(SIGTERM);
      EXPECT_EQ(manager.Receive(), "STOPPING=1\nSTATUS=shutting down");
    }
    EXPECT_EQ(p.Wait(), e2e::Exited(0));
  }
}

}  // namespace
