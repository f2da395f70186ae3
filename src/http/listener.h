// TCP listeners.
//
// Listen("host:port") opens a listening TCP socket the way a Go program's
// net.Listen("tcp", address) does:
//   - an empty host, "0.0.0.0" or "::" listens on every local address, IPv6 and
//     IPv4 alike (one IPv6 socket with IPV6_V6ONLY off; a plain IPv4 socket
//     where the machine has no IPv6);
//   - a host name is resolved, an IPv4 address preferred;
//   - the port is a number or a service name ("https");
//   - SO_REUSEADDR is set, so a restart does not wait for old connections.
// Errors read like Go's: "listen tcp :443: bind: address already in use".
// An address in use is recognisable with base::Is(err, http::kAddrInUse).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

// The identity of "address already in use" failures.
extern const base::Error kAddrInUse;

// An open listening socket. Move-only; the destructor closes it.
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // The actual local address: "127.0.0.1:8080", "[::]:443".
  const std::string& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  // Closes the socket; closing a closed listener is no error.
  base::Error Close();

  // For the server: the socket descriptor, and taking it over (the listener
  // is closed afterwards without closing the descriptor).
  int fd() const { return fd_; }
  int Release();

 private:
  friend base::Result<Listener> Listen(std::string_view address);
  Listener(int fd, std::string addr, uint16_t port)
      : fd_(fd), addr_(std::move(addr)), port_(port) {}

  int fd_ = -1;
  std::string addr_;
  uint16_t port_ = 0;
};

// Opens a TCP listener on "host:port" (see above).
base::Result<Listener> Listen(std::string_view address);

// Looks up a port for TCP: a decimal number, or a service name of the
// system's service table. Errors: "address 70000: invalid port",
// "lookup tcp/nosuch: unknown port".
base::Result<uint16_t> LookupPort(std::string_view port);

}  // namespace http
