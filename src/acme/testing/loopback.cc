#include "acme/testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "acme/ossl.h"
#include "http/listener.h"
#include "tls/context.h"

namespace acme::testing {

namespace {

class OKHandler final : public http::Handler {
 public:
  boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    w.header().Set("Content-Type", "text/plain");
    static constexpr char kBody[] = "ok";
    // The array holds three bytes with its terminating NUL; the length 2 sends only "ok".
    co_await w.Write(std::span<const char>(kBody, 2));
  }
};

// What the server chose in a handshake that succeeded.
HandshakeResult handshakeResult(SSL* ssl) {
  HandshakeResult r;
  // The get1 call returns a counted reference that must be freed here, while the ALPN bytes below
  // belong to ssl and are copied before Handshake frees it. If no protocol was agreed, sel stays
  // null and alpn empty.
  if (X509* peer = SSL_get1_peer_certificate(ssl)) {
    r.leaf_der = ossl::ToDER(peer);
    X509_free(peer);
  }
  const unsigned char* sel = nullptr;
  unsigned int sel_len = 0;
  SSL_get0_alpn_selected(ssl, &sel, &sel_len);
  if (sel != nullptr) r.alpn.assign(reinterpret_cast<const char*>(sel), sel_len);
  return r;
}

}  // namespace

base::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::StartTLS(
    uint16_t port, const TLSSettings& settings) {
  tls::ServerConfig tc;
  tc.get_certificate_async = settings.get_certificate_async;
  tc.alpn_protocols = settings.alpn_protocols;
  auto ctx = tls::ServerContext::New(tc);
  if (!ctx.ok()) return ctx.error();
  return start(port, std::make_shared<OKHandler>(), *ctx);
}

base::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::StartHTTP(
    uint16_t port, std::shared_ptr<http::Handler> handler) {
  return start(port, std::move(handler), nullptr);
}

base::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(
    uint16_t port, std::shared_ptr<http::Handler> handler,
    std::shared_ptr<const tls::ServerContext> tls) {
  auto ln = http::Listen("127.0.0.1:" + std::to_string(port));
  if (!ln.ok()) return ln.error();
  std::unique_ptr<LoopbackServer> s(new LoopbackServer());
  s->port_ = ln->Port();
  http::ServerConfig cfg;
  cfg.handler = std::move(handler);
  cfg.read_header_timeout = std::chrono::seconds(10);
  cfg.idle_timeout = std::chrono::seconds(30);
  cfg.tls = tls;
  // The raw pointer stays valid when s is returned, because moving the unique_ptr does not move
  // the object. The lock is needed since lines can arrive while another thread calls ErrorLog().
  cfg.error_log = [p = s.get()](std::string_view line) {
    std::lock_guard<std::mutex> lock(p->mu_);
    p->error_log_.emplace_back(line);
  };
  s->server_ = std::make_unique<http::Server>(cfg);
  bool use_tls = tls != nullptr;
  s->thread_ = std::thread([srv = s->server_.get(), use_tls, l = std::move(*ln)]() mutable {
    if (use_tls) {
      srv->ServeTLS(std::move(l));
    } else {
      srv->Serve(std::move(l));
    }
  });
  return s;
}

LoopbackServer::~LoopbackServer() {
  // Close comes first so that the serving call can return, otherwise join would wait on it. The
  // server is freed only after the join because the thread uses it through a raw pointer.
  server_->Close();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::vector<std::string> LoopbackServer::ErrorLog() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_log_;
}

base::Result<HandshakeResult> Handshake(uint16_t port, const std::string& server_name,
                                        const std::vector<std::string>& alpn) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Ten seconds for each blocking send or receive, so a silent server makes the handshake fail
  // rather than hang.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    return base::Error::New(std::string("connect: ") + std::strerror(err));
  }
  // No verify mode is set, and an OpenSSL client's default lets the handshake finish with an
  // untrusted certificate, so callers can inspect a self-signed leaf.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, server_name.c_str());
  std::string protos;
  for (const auto& p : alpn) {
    // ALPN's wire form puts a one-byte length before each name, so names must be 1 to 255 bytes:
    // "h2" and "http/1.1" become 2,h2,8,http/1.1, 12 bytes in all.
    protos += static_cast<char>(p.size());
    protos += p;
  }
  if (!protos.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(protos.data()),
                        static_cast<unsigned>(protos.size()));
  }
  base::Result<HandshakeResult> result =
      SSL_connect(ssl) == 1 ? base::Result<HandshakeResult>(handshakeResult(ssl))
                            : base::Result<HandshakeResult>(ossl::Error("handshake"));
  SSL_free(ssl);  // no close_notify: the peer may have gone already
  SSL_CTX_free(ctx);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
  close(fd);
  return result;
}

}  // namespace acme::testing
