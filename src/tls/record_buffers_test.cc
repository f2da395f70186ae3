#include "tls/record_buffers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/ca.h"
#include "tls/context.h"
#include "tls/keypair.h"
#include "tls/session.h"

namespace tls {
namespace {

using record_buffers::Allocate;
using record_buffers::Free;
using record_buffers::Kept;
using record_buffers::Reallocate;

constexpr int kRead = 0, kWrite = 1;

TEST(RecordBuffersTest, KeepsOnlyTheTwoKindsAndHandsThemOutAgain) {
  struct Case {
    size_t n;
    int kind;  // -1: not kept
  };
  const Case cases[] = {
      {kReadBuffer, kRead},
      {kReadBuffer - 1000, kRead},
      {16584, kWrite},
      {16385, kWrite},
      {17 * 1024, kWrite},
      {40, -1},
      {16384, -1},
      {18437, -1},
      {kReadBuffer - 4096, -1},
      {kReadBuffer + 4096, -1},
      {1 << 20, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.n);
    void* p = Allocate(tc.n);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5a, tc.n);  // the whole request is usable
    Free(p);
    if (tc.kind < 0) {
      EXPECT_EQ(Kept(kRead) + Kept(kWrite), 0u);
      continue;
    }
    EXPECT_EQ(Kept(tc.kind), 1u);
    void* again = Allocate(tc.n);
    EXPECT_EQ(again, p);
    EXPECT_EQ(Kept(tc.kind), 0u);
    Free(again);
    std::free(Allocate(tc.n));  // leaves the thread's store empty for the next case
  }
}

TEST(RecordBuffersTest, AThreadKeepsAFewAndFreesThemWhenItEnds) {
  std::thread([] {
    std::vector<void*> blocks;
    for (size_t i = 0; i < kKeep + 3; ++i) blocks.push_back(Allocate(kReadBuffer));
    for (void* p : blocks) Free(p);
    // The rest went back to the allocator; what is kept is freed at the
    // thread's end (the leak checker of the sanitized build sees to that).
    EXPECT_EQ(Kept(kRead), kKeep);
  }).join();

  // A buffer taken on one thread and given back on another is that thread's.
  void* p = nullptr;
  std::thread([&] { p = Allocate(16584); }).join();
  std::thread([&] {
    Free(p);
    EXPECT_EQ(Kept(kWrite), 1u);
  }).join();
}

TEST(RecordBuffersTest, ReallocateAndZeroSizes) {
  EXPECT_EQ(Allocate(0), nullptr);
  Free(nullptr);
  char* p = static_cast<char*>(Reallocate(nullptr, 10));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "0123456789", 10);
  p = static_cast<char*>(Reallocate(p, 100000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 10), "0123456789");
  EXPECT_EQ(Reallocate(p, 0), nullptr);
}

// One request and its answer over a session whose buffers are given back
// between exchanges, as a server connection does while it waits.
void exchange(ServerSession* server, SSL* client, int server_fd) {
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(SSL_write(client, request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  char buf[256];
  size_t n = 0;
  ASSERT_EQ(server->Read(buf, &n), ServerSession::Status::kOK);
  ASSERT_EQ(std::string(buf, n), request);
  ASSERT_EQ(server->Write(std::span<const char>("HTTP/1.1 204 No Content\r\n\r\n", 27)),
            ServerSession::Status::kOK);
  auto out = server->Output();
  ASSERT_EQ(send(server_fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  server->Consume(out.size());
  ASSERT_GT(SSL_read(client, buf, sizeof buf), 0);
  server->ReleaseBuffers();
}

// A server context with a self-signed certificate; null if it cannot be made.
std::shared_ptr<const ServerContext> selfSignedContext() {
  auto pair = testkit::SelfSigned("example.test");
  auto cert = X509KeyPair(pair.cert_pem, pair.key_pem);
  if (!cert.ok()) return nullptr;
  ServerConfig cfg;
  cfg.certificate = *cert;
  auto ctx = ServerContext::New(cfg);
  return ctx.ok() ? *ctx : nullptr;
}

TEST(RecordBuffersTest, ASessionsBuffersComeBackToTheThread) {
  // Each test runs in a process of its own under CTest, so OpenSSL has not
  // allocated yet; run by hand after other tests, it has.
  if (!KeepRecordBuffers()) GTEST_SKIP() << "OpenSSL allocated before this test";
  std::shared_ptr<const ServerContext> ctx = selfSignedContext();
  ASSERT_TRUE(ctx);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  auto s = ServerSession::New(ctx, sv[0]);
  ASSERT_TRUE(s.ok());
  ServerSession* server = s->get();
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL* client = SSL_new(cctx);
  SSL_set_fd(client, sv[1]);
  SSL_set_connect_state(client);
  // Both ends take turns through the handshake without blocking; the
  // exchanges after it wait for the server's answer.
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  bool client_done = false, server_done = false;
  for (int i = 0; i < 100 && !(client_done && server_done); i++) {
    if (!client_done) {
      int r = SSL_do_handshake(client);
      if (r == 1) client_done = true;
    }
    if (!server_done) {
      auto st = server->Handshake();
      auto out = server->Output();
      if (!out.empty()) {
        send(sv[0], out.data(), out.size(), 0);
        server->Consume(out.size());
      }
      if (st == ServerSession::Status::kOK) server_done = true;
      ASSERT_TRUE(st == ServerSession::Status::kOK || st == ServerSession::Status::kWantRead)
          << server->error().Text();
    }
  }
  ASSERT_TRUE(client_done && server_done);
  fcntl(sv[1], F_SETFL, 0);
  ERR_clear_error();

  exchange(server, client, sv[0]);
  // OpenSSL's read and write buffers are of the kinds kept.
  EXPECT_EQ(Kept(kRead), 1u);
  EXPECT_EQ(Kept(kWrite), 1u);
  // The next exchange takes them again and gives them back.
  exchange(server, client, sv[0]);
  EXPECT_EQ(Kept(kRead), 1u);
  EXPECT_EQ(Kept(kWrite), 1u);

  SSL_free(client);
  SSL_CTX_free(cctx);
  s->reset();
  close(sv[0]);
  close(sv[1]);
}

// A client hello with an extension of `extra` bytes that the server does
// not know (which it ignores), as large key shares make one.
int addPadding(SSL*, unsigned int, unsigned int, const unsigned char** out, size_t* outlen, X509*,
               size_t, int*, void* arg) {
  const auto* pad = static_cast<const std::string*>(arg);
  *out = reinterpret_cast<const unsigned char*>(pad->data());
  *outlen = pad->size();
  return 1;
}

// A client that sends part of a record during the handshake and stops: the
// handshake does not begin before its first record has come whole, however
// long (up to what TLS allows), and a later one that came in part waits in
// the session's input space, not in OpenSSL's read buffer, which goes back to
// the thread while the handshake waits.
TEST(RecordBuffersTest, AHandshakeWaitsForWholeRecordsWithoutAReadBuffer) {
  if (!KeepRecordBuffers()) GTEST_SKIP() << "OpenSSL allocated before this test";
  std::shared_ptr<const ServerContext> ctx = selfSignedContext();
  ASSERT_TRUE(ctx);

  struct Case {
    const char* name;
    size_t extra;  // bytes of unknown extension in the hello
  };
  const Case cases[] = {
      {"a hello of one small record", 0},
      {"a hello longer than the input space", 6000},
      {"a hello of two records, the first as long as TLS allows", 20000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The client writes to `to_us`; the test passes its bytes on to the
    // server's socket in pieces.
    int server_pair[2], client_pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, server_pair), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client_pair), 0);
    const int server_fd = server_pair[0], to_server = server_pair[1];
    const int client_fd = client_pair[0], to_us = client_pair[1];
    fcntl(server_fd, F_SETFL, O_NONBLOCK);
    fcntl(to_us, F_SETFL, O_NONBLOCK);
    fcntl(client_fd, F_SETFL, O_NONBLOCK);
    auto s = ServerSession::New(ctx, server_fd);
    ASSERT_TRUE(s.ok());
    ServerSession* server = s->get();
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    const std::string pad(tc.extra, 'p');
    if (tc.extra > 0) {
      ASSERT_EQ(SSL_CTX_add_custom_ext(cctx, 0x7a7a, SSL_EXT_CLIENT_HELLO, &addPadding, nullptr,
                                       const_cast<std::string*>(&pad), nullptr, nullptr),
                1);
    }
    SSL* client = SSL_new(cctx);
    SSL_set_fd(client, client_fd);
    SSL_set_connect_state(client);
    auto from_client = [&] {
      std::string out(65536, '\0');
      ssize_t n = recv(to_us, out.data(), out.size(), 0);
      out.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return out;
    };
    auto to = [](int fd, std::string_view data) {
      ASSERT_EQ(send(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    };

    ASSERT_EQ(SSL_do_handshake(client), -1);  // the hello is out
    ERR_clear_error();
    const std::string hello = from_client();
    ASSERT_GT(hello.size(), 100 + tc.extra);
    to(to_server, hello.substr(0, hello.size() / 2));
    EXPECT_FALSE(server->HasFirstRecord());
    EXPECT_EQ(SSL_in_before(server->native()), 1) << "the handshake began on half a record";
    to(to_server, hello.substr(hello.size() / 2));
    ASSERT_TRUE(server->HasFirstRecord());
    ASSERT_EQ(server->Handshake(), ServerSession::Status::kWantRead) << server->error().Text();
    auto out = server->Output();
    to(to_us, std::string_view(out.data(), out.size()));
    server->Consume(out.size());
    ASSERT_EQ(SSL_do_handshake(client), 1);  // TLS 1.3: the client is done

    // The client's last flight, in two parts: the server takes what has come
    // and waits with its read buffer back on the thread's spares.
    const std::string flight = from_client();
    ASSERT_GT(flight.size(), 10u);
    to(to_server, flight.substr(0, flight.size() - 5));
    const size_t kept = Kept(kRead);
    ASSERT_EQ(server->Handshake(), ServerSession::Status::kWantRead) << server->error().Text();
    server->ReleaseBuffers();
    EXPECT_EQ(Kept(kRead), kept + 1) << "a part of a record held the read buffer";
    to(to_server, flight.substr(flight.size() - 5));
    ASSERT_EQ(server->Handshake(), ServerSession::Status::kOK) << server->error().Text();

    SSL_free(client);
    SSL_CTX_free(cctx);
    s->reset();
    for (int fd : {server_fd, to_server, client_fd, to_us}) close(fd);
  }
}

}  // namespace
}  // namespace tls
