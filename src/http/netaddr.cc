/*
 * Formats socket addresses as host:port text. LocalAddrString and RemoteAddrString ask the kernel
 * for one end of a socket and pass the answer to SockaddrString; a failed query, an unsupported
 * family or too short a length gives an empty string.
 */
#include "http/netaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

namespace http {

std::string SockaddrString(const sockaddr* sa, socklen_t len) {
  char buf[INET6_ADDRSTRLEN + 1] = {};
  // The length is checked before the cast, so no field beyond the given address is read.
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::string port = std::to_string(ntohs(in6->sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return std::string(buf) + ":" + port;
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE + 1] = {};
      if (if_indextoname(in6->sin6_scope_id, name) != nullptr) {
        host += std::string("%") + name;
      } else {
        // An index without an interface name, perhaps because the interface is gone, is printed as
        // a number.
        host += "%" + std::to_string(in6->sin6_scope_id);
      }
    }
    return "[" + host + "]:" + port;
  }
  return {};
}

std::string LocalAddrString(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SockaddrString(reinterpret_cast<sockaddr*>(&ss), len);
}

std::string RemoteAddrString(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SockaddrString(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace http
