// A loopback port held busy for a test (free ones: testing/ports.h).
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

}  // namespace e2e
