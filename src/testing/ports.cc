#include "testing/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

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
    if (bindable(port, SOCK_STREAM) && (!udp_too || bindable(port, SOCK_DGRAM))) return port;
  }
  return 0;
}

}  // namespace testkit
