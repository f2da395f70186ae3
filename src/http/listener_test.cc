/*
 * Opens real sockets on the local machine and checks the address texts, the reachability and the
 * exact error messages of Listen and LookupPort. Most listeners ask for port 0 and read the chosen
 * port back, so the tests need no fixed free port. canConnect supplies the view from the client
 * side.
 */
#include "http/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace http {
namespace {

// Whether a TCP connection to host:port succeeds.
bool canConnect(const char* host, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len;
  // inet_pton returns 1 only for a valid IPv4 text, so its result picks the family: "::1" takes
  // the else branch.
  if (inet_pton(AF_INET, host, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_pton(AF_INET6, host, &in6->sin6_addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Nothing has to call accept: the kernel completes the handshake for a listening socket.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

TEST(ListenTest, AddressesAndReachability) {
  auto v4 = Listen("127.0.0.1:0");
  ASSERT_TRUE(v4.ok()) << v4.error().Text();
  EXPECT_GT(v4->Port(), 0);
  EXPECT_EQ(v4->Addr(), "127.0.0.1:" + std::to_string(v4->Port()));
  EXPECT_TRUE(canConnect("127.0.0.1", v4->Port()));

  // An empty host listens on IPv6 and IPv4 alike.
  auto any = Listen(":0");
  ASSERT_TRUE(any.ok()) << any.error().Text();
  EXPECT_EQ(any->Addr(), "[::]:" + std::to_string(any->Port()));
  EXPECT_TRUE(canConnect("127.0.0.1", any->Port()));
  EXPECT_TRUE(canConnect("::1", any->Port()));

  auto named = Listen("localhost:0");
  ASSERT_TRUE(named.ok()) << named.error().Text();
  // "localhost" may resolve to ::1 as well, so this checks the preference for IPv4. rfind from
  // position 0 is a prefix test.
  EXPECT_EQ(named->Addr().rfind("127.0.0.1:", 0), 0u);

  auto v6 = Listen("[::1]:0");
  ASSERT_TRUE(v6.ok()) << v6.error().Text();
  EXPECT_EQ(v6->Addr(), "[::1]:" + std::to_string(v6->Port()));

  EXPECT_TRUE(v4->Close().ok());
  EXPECT_FALSE(v4->IsOpen());
  // The second Close finds fd_ at -1 and returns without an error.
  EXPECT_TRUE(v4->Close().ok());
  // Port() still gives the old number after Close, so this probes the port that was just given up.
  EXPECT_FALSE(canConnect("127.0.0.1", v4.value().Port()));
}

TEST(ListenTest, AddressInUse) {
  auto first = Listen("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  std::string port = std::to_string(first->Port());
  // SO_REUSEADDR is set on both sockets, yet Linux still refuses a second bind while the first one
  // listens.
  auto again = Listen("127.0.0.1:" + port);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(),
            "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  EXPECT_TRUE(base::Is(again.error(), kAddrInUse));

  // The wildcard socket covers IPv4 too, so it collides with the listener on 127.0.0.1. The text
  // names the wildcard, which shows that the empty host is reported as such.
  auto wildcard = Listen(":" + port);
  ASSERT_FALSE(wildcard.ok());
  EXPECT_EQ(wildcard.error().Text(), "listen tcp :" + port + ": bind: address already in use");
  EXPECT_TRUE(base::Is(wildcard.error(), kAddrInUse));
}

TEST(ListenTest, BadAddresses) {
  struct Case {
    const char* address;
    const char* error;
  };
  const Case cases[] = {
      {"443", "listen tcp: address 443: missing port in address"},
      {":70000", "listen tcp: address 70000: invalid port"},
      {":nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
      // A zone index beyond 32 bits, and one beyond 64 bits.
      {"[fe80::1%4294967296]:0", "listen tcp: address [fe80::1%4294967296]:0: invalid zone"},
      {"[fe80::1%99999999999999999999999]:0",
       "listen tcp: address [fe80::1%99999999999999999999999]:0: invalid zone"},
  };
  for (const auto& tc : cases) {
    auto ln = Listen(tc.address);
    ASSERT_FALSE(ln.ok()) << tc.address;
    EXPECT_EQ(ln.error().Text(), tc.error);
    EXPECT_FALSE(base::Is(ln.error(), kAddrInUse));
  }
}

TEST(ListenTest, ServicePorts) {
  auto https = LookupPort("https");
  ASSERT_TRUE(https.ok());
  EXPECT_EQ(*https, 443);
  EXPECT_EQ(*LookupPort("8080"), 8080);
  EXPECT_EQ(*LookupPort(""), 0);
  // 65536 is the first number that does not fit a 16-bit port.
  EXPECT_FALSE(LookupPort("65536").ok());
}

}  // namespace
}  // namespace http
