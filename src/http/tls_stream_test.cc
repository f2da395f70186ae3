#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "http/socket_stream.h"
#include "http/testing/raw_client.h"
#include "http/testing/server_fixture.h"
#include "testing/ca.h"
#include "tls/context.h"
#include "tls/keypair.h"
#include "tls/session.h"

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::PatternBytes;
using testing::TestClient;
using namespace std::chrono_literals;

// A large TLS write to a peer that has stopped reading waits for the socket
// with at most a small batch of ciphertext, not a flush's worth (which every
// slow download would hold for as long as its client takes), and the peer
// gets every byte in order once it reads again.
TEST(TLSStreamTest, AWriteToAFullSocketWaitsWithLittleCiphertext) {
  auto pair = testkit::SelfSigned("example.test");
  auto cert = tls::X509KeyPair(pair.cert_pem, pair.key_pem);
  ASSERT_TRUE(cert.ok());
  tls::ServerConfig tcfg;
  tcfg.certificate = *cert;
  auto ctx = tls::ServerContext::New(tcfg);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Text();

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  auto dialed = std::async(std::launch::async, [port] {
    return TestClient::DialTLS(port, {}, "example.test", 0, /*rcvbuf=*/8192);
  });
  tcp::socket sock(io);
  acceptor.accept(sock);
  // A fixed send buffer, as a slow peer's socket has: no growth to hide the
  // wait.
  sock.set_option(asio::socket_base::send_buffer_size(65536));
  const int fd = sock.native_handle();
  auto session = tls::ServerSession::New(*ctx, sock.native_handle());
  ASSERT_TRUE(session.ok()) << session.error().Text();
  auto stream = std::make_shared<SocketStream>(std::move(sock), std::move(*session));

  constexpr size_t kSize = 8 << 20;
  const std::string body = PatternBytes(0, kSize);
  std::promise<base::Error> written;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        base::Error err = co_await stream->Handshake();
        if (!err) err = co_await stream->Write(body);
        written.set_value(err);
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  auto client = dialed.get();
  ASSERT_TRUE(client);

  // On the stream's thread: the ciphertext it holds, and what its socket
  // has queued.
  auto look = [&] {
    std::promise<std::pair<size_t, int>> p;
    asio::post(io, [&] {
      int queued = 0;
      ::ioctl(fd, SIOCOUTQ, &queued);
      p.set_value({stream->session()->OutputSize(), queued});
    });
    return p.get_future().get();
  };
  // The write waits once the socket's queue stops growing.
  std::pair<size_t, int> now = look();
  for (int i = 0; i < 200; i++) {
    std::this_thread::sleep_for(20ms);
    std::pair<size_t, int> next = look();
    if (next.second == now.second && next.second > 0) break;
    now = next;
  }
  EXPECT_GT(now.second, 0);
  EXPECT_LE(now.first, size_t{32 << 10}) << "ciphertext held while the write waits";

  std::string got;
  EXPECT_TRUE(client->ReadExactly(&got, kSize));
  EXPECT_TRUE(got == body) << "the peer got other bytes than were written";
  EXPECT_FALSE(written.get_future().get());
  stream->Close();
  runner.join();
}

}  // namespace
}  // namespace http
