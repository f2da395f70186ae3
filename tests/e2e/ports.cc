/*
 * Keeps a loopback port occupied: the constructor binds an IPv4 socket and listens on it, the
 * destructor closes it.
 */
#include "e2e/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {

namespace {

int bindLoopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed addr asks for port 0, meaning any free one; getsockname then tells which was
  // chosen.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

BusyPort::BusyPort() {
  fd_ = bindLoopback(&port_);
  if (fd_ >= 0) listen(fd_, 1);
}

BusyPort::~BusyPort() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace e2e
