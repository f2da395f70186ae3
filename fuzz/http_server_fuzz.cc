// The HTTP request path through the real server (http::Server) with the real
// handlers behind it: bytes in, response out.
//
// Input: one byte that picks the server (even: the measurement API as
// configured at start-up; odd: the certificate manager's challenge and
// redirect handler), then the bytes that a client sends on one connection;
// the word "TOKEN" becomes a valid access token. The bytes go over a loopback
// connection, the client then half-closes it and reads until the server
// closes. The server must answer with HTTP/1.x responses (or nothing), close
// the connection after the client's end within a short time, and never
// crash.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "acme/host_policy.h"
#include "acme/http_handler.h"
#include "api/server.h"
#include "fuzz_util.h"
#include "http/listener.h"
#include "http/server.h"
#include "limit/limiter.h"
#include "token/testing.h"
#include "token/verifier.h"

namespace {

constexpr char kHost[] = "speed.example.com";
// Longest wait for the server to close a connection that the client ended.
constexpr int kCloseWaitSec = 20;

struct Served {
  std::unique_ptr<http::Server> server;
  uint16_t port = 0;
};

Served serve(std::shared_ptr<http::Handler> handler, base::Duration idle, size_t max_header_bytes,
             const std::shared_ptr<http::IoPool>& io) {
  http::ServerConfig cfg;
  cfg.handler = std::move(handler);
  cfg.read_header_timeout = 10 * base::kSecond;
  cfg.idle_timeout = idle;
  cfg.max_header_bytes = max_header_bytes;
  cfg.error_log = fuzz::CheckingLogger()->LineWriter();
  cfg.io = io;
  Served s;
  s.server = std::make_unique<http::Server>(cfg);
  base::Result<http::Listener> ln = http::Listen("127.0.0.1:0");
  FUZZ_CHECK(ln.ok());
  s.port = ln->Port();
  std::thread([srv = s.server.get(), l = std::move(*ln)]() mutable {
    srv->Serve(std::move(l));
  }).detach();
  return s;
}

struct World {
  token::testkit::SigningKey key =
      token::testkit::SigningKey::FromSeed("k1", token::testkit::Seed{42});
  std::shared_ptr<limit::Limiter> limiter;
  Served api_srv;
  Served challenge_srv;

  World() {
    auto io = std::make_shared<http::IoPool>(1);
    limit::Config lim;
    lim.MaxConcurrent = 64;
    lim.RequestsPerSec = 1e6;
    lim.RequestBurst = int64_t{1} << 40;
    lim.BytesPerHour = int64_t{1} << 50;
    lim.MaxClients = 1000;
    lim.Now = base::SystemClock();

    auto verifier = token::NewVerifier(kHost, base::SystemClock());
    verifier->SetKeys(token::testkit::KeyMapOf({key}));

    api::Config cfg;
    cfg.Verifier = verifier;
    cfg.KeyStatus = [] { return std::string("current"); };
    limiter = limit::New(lim);
    cfg.Limiter = limiter;
    cfg.MaxDownload = 1 << 16;
    cfg.MaxUpload = 1 << 16;
    cfg.StallTimeout = 10 * base::kSecond;
    cfg.Version = "0.7.0";
    cfg.Now = base::SystemClock();
    cfg.Logger = fuzz::CheckingLogger();
    api_srv = serve(api::New(cfg), 120 * base::kSecond, 32768, io);

    auto challenges = std::make_shared<acme::ChallengeHandler>(
        acme::IgnorePort(acme::AllowHosts({kHost})),
        [](std::string_view tok) -> std::optional<std::string> {
          if (tok == "tok") return std::string("tok.thumbprint");
          return std::nullopt;
        });
    challenge_srv = serve(challenges, 30 * base::kSecond, 1 << 20, io);
  }
};

World& world() {
  static World* w = new World();  // serves until the process ends
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::View(data, size);
  const uint8_t which = fuzz::TakeByte(&in);
  World& w = world();

  std::string sent(in);
  for (size_t i; (i = sent.find("TOKEN")) != std::string::npos;) {
    token::Claims c{
        .V = 1, .Kid = "k1", .Host = kHost, .Exp = base::Time::Now().Unix() + 600, .Account = ""};
    sent.replace(i, 5, w.key.Mint(c));
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  timeval tv{kCloseWaitSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((which & 1) ? w.challenge_srv.port : w.api_srv.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The client ends first, so its side of every connection waits in
  // TIME_WAIT for a minute: spread the connections over many loopback source
  // addresses (127.1.0.1 to 127.1.0.255) so that their ports never run out.
  static uint32_t conns = 0;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x7f010001 + conns++ % 255);
  FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    FUZZ_CHECK(false && "connect failed");
  }

  // The server may answer and close before it has read everything.
  std::string_view rest = sent;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);

  std::string got;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::fprintf(stderr, "server kept the connection open %d s after the client's end\n",
                   kCloseWaitSec);
      FUZZ_CHECK(false && "connection not closed");
    }
    if (n <= 0) break;  // closed (or reset after an early answer)
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  FUZZ_CHECK(got.empty() || got.starts_with("HTTP/1.1 ") || got.starts_with("HTTP/1.0 "));
  w.limiter->Prune();  // the clients are idle again
  return 0;
}
