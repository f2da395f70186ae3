// Loopback ports for tests: one held busy, or one that was free a moment ago.
#pragma once

#include <cstdint>

namespace e2e {

// A TCP socket listening on 127.0.0.1 on an ephemeral port, for as long as
// the object lives: a port in use.
class BusyPort {
 public:
  BusyPort();
  ~BusyPort();
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// An ephemeral port of 127.0.0.1 that was free when asked.
uint16_t FreePort();

}  // namespace e2e
