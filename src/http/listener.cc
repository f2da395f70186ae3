/*
 * Opens listening TCP sockets from a text address and owns the descriptor until it is closed or
 * handed over. Listen splits the text, gets a port from LookupPort, and turns the host into one or
 * more socket addresses to try, passing them to openSocket. It then reads the bound address back
 * from the socket and stores it in the returned Listener. Failures travel up as values, each layer
 * adding its prefix, so a message ends up naming the address, the step and the system's reason.
 */
#include "http/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/file.h"
#include "base/ip.h"
#include "http/netaddr.h"

namespace http {

const base::Error kAddrInUse = base::Error::New("address already in use");

namespace {

constexpr int kBacklog = 65535;  // the kernel caps it at net.core.somaxconn

base::Error errnoError(int err) {
  // Returns the shared error object itself, not a new one with the same text, so that base::Is can
  // still match it under the prefixes added later.
  if (err == EADDRINUSE) return kAddrInUse;
  return base::Error::New(base::ErrnoText(err));
}

// One address to bind.
struct BindAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool dual_stack = false;  // wildcard: try IPv6 with V6ONLY off first
};

void setV4(BindAddr* b, const in_addr& a, uint16_t port) {
  auto* in = reinterpret_cast<sockaddr_in*>(&b->ss);
  in->sin_family = AF_INET;
  in->sin_addr = a;
  in->sin_port = htons(port);
  // bind gets the size of the address family in use, not that of the larger sockaddr_storage.
  b->len = sizeof(sockaddr_in);
}

void setV6(BindAddr* b, const in6_addr& a, uint32_t scope, uint16_t port) {
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&b->ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_addr = a;
  in6->sin6_scope_id = scope;
  in6->sin6_port = htons(port);
  b->len = sizeof(sockaddr_in6);
}

// Opens, binds and listens; returns the descriptor or the failing step's error.
base::Result<int> openSocket(const BindAddr& b, bool v6only_off) {
  // Both flags are set at creation, so no fork and exec in between can leak the descriptor. Being
  // non-blocking, accept returns at once when no connection waits.
  int fd = socket(b.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return base::Wrap("socket: ", errnoError(errno));
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The option has to change before bind; the kernel refuses it on a bound socket.
  if (v6only_off && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    close(fd);
    return base::Wrap("setsockopt: ", errnoError(err));
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&b.ss), b.len) != 0) {
    int err = errno;
    close(fd);
    return base::Wrap("bind: ", errnoError(err));
  }
  if (listen(fd, kBacklog) != 0) {
    int err = errno;
    close(fd);
    return base::Wrap("listen: ", errnoError(err));
  }
  return fd;
}

}  // namespace

Listener::~Listener() { Close(); }

// The source is left with -1, so its destructor closes nothing.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), addr_(std::move(other.addr_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this test a self-move would close the listener's own socket.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    addr_ = std::move(other.addr_);
    port_ = other.port_;
  }
  return *this;
}

base::Error Listener::Close() {
  if (fd_ < 0) return {};
  // The field is cleared before close runs, so even a failed close is not tried again on a number
  // the system may have reused.
  int fd = std::exchange(fd_, -1);
  if (close(fd) != 0) {
    return base::Wrap("close tcp " + addr_ + ": ", errnoError(errno));
  }
  return {};
}

// Ownership passes to the caller, who must close the descriptor; addr_ and port_ keep their
// values.
int Listener::Release() { return std::exchange(fd_, -1); }

base::Result<uint16_t> LookupPort(std::string_view port) {
  // Port 0 lets the kernel choose a free port at bind time.
  if (port.empty()) return uint16_t{0};
  bool digits = true;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    uint32_t p = 0;
    for (char c : port) {
      p = p * 10 + static_cast<uint32_t>(c - '0');
      // Stopping at the first excess keeps p from wrapping on long input: "70000" stops at 70000,
      // and p never exceeds 655359.
      if (p > 65535) break;
    }
    if (p > 65535) return base::Error::New("address " + std::string(port) + ": invalid port");
    return static_cast<uint16_t>(p);
  }
  std::string name(port);
  servent se{};
  servent* result = nullptr;
  char buf[4096];
  if (getservbyname_r(name.c_str(), "tcp", &se, buf, sizeof buf, &result) != 0 ||
      result == nullptr) {
    return base::Error::New("lookup tcp/" + name + ": unknown port");
  }
  // s_port is an int holding the port in network byte order.
  return ntohs(static_cast<uint16_t>(result->s_port));
}

base::Result<Listener> Listen(std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp.ok()) return base::Wrap("listen tcp: ", hp.error());
  const auto& [host, port_text] = *hp;
  auto port = LookupPort(port_text);
  if (!port.ok()) return base::Wrap("listen tcp: ", port.error());

  BindAddr b;
  std::string shown;  // the address as error messages show it
  if (host.empty()) {
    setV6(&b, in6addr_any, 0, *port);
    b.dual_stack = true;
    shown = base::JoinHostPort("", std::to_string(*port));
  } else if (auto ip = base::ParseAddr(host); ip.ok()) {
    if (ip->Is4()) {
      const auto& b16 = ip->Bytes16();
      in_addr a{};
      // The bytes are already in network order, so they are copied unchanged.
      std::memcpy(&a, &b16[12], 4);
      if (a.s_addr == htonl(INADDR_ANY)) {
        setV6(&b, in6addr_any, 0, *port);
        b.dual_stack = true;
      } else {
        setV4(&b, a, *port);
      }
    } else {
      in6_addr a{};
      std::memcpy(&a, ip->Bytes16().data(), 16);
      uint32_t scope = 0;
      if (!ip->Zone().empty()) {
        scope = if_nametoindex(ip->Zone().c_str());
        if (scope == 0) {
          // Not an interface name: a numeric zone is the interface index.
          bool numeric = true;
          uint64_t index = 0;
          for (char c : ip->Zone()) {
            numeric = numeric && c >= '0' && c <= '9';
            if (!numeric) break;
            index = index * 10 + static_cast<uint64_t>(c - '0');
            // Checked after each digit, so index stays far below the 64-bit limit: 4294967295
            // passes, 4294967296 is refused.
            if (index > UINT32_MAX) {
              return base::Error::New("listen tcp: address " + std::string(address) +
                                      ": invalid zone");
            }
          }
          if (numeric) scope = static_cast<uint32_t>(index);
        }
      }
      setV6(&b, a, scope, *port);
      b.dual_stack = IN6_IS_ADDR_UNSPECIFIED(&a);
    }
    shown = base::JoinHostPort(ip->String(), std::to_string(*port));
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
      return base::Error::New("listen tcp: lookup " + host + ": " + why);
    }
    // The first IPv4 result wins wherever it stands in the list; otherwise the first IPv6 one is
    // used.
    const addrinfo* pick = nullptr;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
      if (pick == nullptr && ai->ai_family == AF_INET6) pick = ai;
    }
    if (pick == nullptr) {
      freeaddrinfo(res);
      return base::Error::New("listen tcp: lookup " + host + ": no suitable address found");
    }
    if (pick->ai_family == AF_INET) {
      setV4(&b, reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr, *port);
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
      setV6(&b, in6->sin6_addr, in6->sin6_scope_id, *port);
    }
    // pick points into this list, so the address had to be copied into b first.
    freeaddrinfo(res);
    shown = SockaddrString(reinterpret_cast<const sockaddr*>(&b.ss), b.len);
  }

  base::Result<int> fd = openSocket(b, b.dual_stack);
  // An address in use is not retried over IPv4, where a bind might succeed and hide the conflict,
  // leaving IPv6 clients to the other socket.
  if (b.dual_stack && !fd.ok() && !base::Is(fd.error(), kAddrInUse)) {
    // No IPv6 on this machine: listen on every IPv4 address instead.
    BindAddr v4;
    setV4(&v4, in_addr{htonl(INADDR_ANY)}, *port);
    auto fd4 = openSocket(v4, false);
    // When IPv4 fails as well, the first attempt's error is the one reported.
    if (fd4.ok()) fd = fd4;
  }
  if (!fd.ok()) return base::Wrap("listen tcp " + shown + ": ", fd.error());

  std::string local = LocalAddrString(*fd);
  auto ap = base::ParseAddrPort(local);
  // With port 0 requested, only the socket knows the real port; the requested one serves if the
  // text cannot be parsed.
  uint16_t actual = ap.ok() ? ap->port : *port;
  // A dual-stack socket reports "[::]:port"; an IPv4 wildcard "0.0.0.0:port".
  return Listener(*fd, std::move(local), actual);
}

}  // namespace http
