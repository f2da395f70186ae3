#include "testing/ports.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace testkit {

namespace {

// The kernel's range for ephemeral ports, [low, high].
void ephemeralRange(int* low, int* high) {
  *low = 32768;
  *high = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int l = 0, h = 0;
  if (in >> l >> h && l > 0 && h >= l) {
    *low = l;
    *high = h;
  }
}

// Whether port can be bound on 127.0.0.1 with the given socket type.
bool bindable(uint16_t port, int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Claims port for this process until it exits, against every other test
// process of the machine and against a second claim of this one: two tests
// that run in parallel may draw the same free port in the moment before
// either has bound it. The claim is a lock on a file named after the port,
// held by a descriptor that stays open. False when the port is claimed
// already; true as well when no claim can be made (the directory is not
// usable), and the port is then handed out unclaimed.
bool claim(uint16_t port) {
  static const std::string dir = [] {
    const char* tmp = getenv("TMPDIR");
    std::string d =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvelo-test-ports";
    if (mkdir(d.c_str(), 0777) == 0) chmod(d.c_str(), 0777);  // shared by every user
    return d;
  }();
  int fd = open((dir + "/" + std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool taken = errno == EWOULDBLOCK;
    close(fd);
    return !taken;
  }
  return true;  // fd stays open: the claim lasts until the process exits
}

}  // namespace

uint16_t FreePort(bool udp_too) {
  int low = 0, high = 0;
  ephemeralRange(&low, &high);
  // Prefer the ports below the ephemeral range; above it when that range
  // starts too low to leave room.
  int first = low - 12000, last = low - 1;
  if (first < 10000) {
    first = high + 1;
    last = 65535;
  }
  if (last - first < 1000) return 0;
  static thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> pick(first, last);
  for (int tries = 0; tries < 200; ++tries) {
    auto port = static_cast<uint16_t>(pick(rng));
    if (bindable(port, SOCK_STREAM) && (!udp_too || bindable(port, SOCK_DGRAM)) && claim(port)) {
      return port;
    }
  }
  return 0;
}

}  // namespace testkit
