// Socket address texts in the forms Go programs print.
#pragma once

#include <sys/socket.h>

#include <string>

namespace http {

// "1.2.3.4:80", "[2001:db8::1]:443"; an IPv4-mapped IPv6 address prints as
// its IPv4 form, a scoped one with "%zone".
std::string SockaddrString(const sockaddr* sa, socklen_t len);
// The local or remote address of a socket ("" when unknown).
std::string LocalAddrString(int fd);
std::string RemoteAddrString(int fd);

}  // namespace http
