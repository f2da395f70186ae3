#include "acme/testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "acme/ossl.h"
#include "acme/testing/memory_http.h"
#include "http/client.h"

namespace acme::testing {

namespace {

base::Result<int> listenOn(uint16_t* port) {
  // A peer that closes first must not kill the test process on our next write.
  signal(SIGPIPE, SIG_IGN);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(*port);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    close(fd);
    return base::Error::New("listen on port " + std::to_string(*port) + ": " + std::strerror(err));
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Waits for a connection; -1 when none came within 100 ms.
int acceptSome(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 100) <= 0) return -1;
  int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return -1;
  timeval tv{5, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return c;
}

uint16_t read16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Server name and ALPN list of a client hello.
tls::ClientHello parseHello(SSL* ssl) {
  tls::ClientHello hello;
  const unsigned char* data = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &len) == 1 && len >= 2) {
    size_t end = std::min<size_t>(len, 2 + read16(data));
    size_t i = 2;
    while (i + 3 <= end) {
      uint8_t type = data[i];
      size_t n = read16(data + i + 1);
      if (i + 3 + n > end) break;
      if (type == 0) hello.server_name.assign(reinterpret_cast<const char*>(data + i + 3), n);
      i += 3 + n;
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data,
                                &len) == 1 &&
      len >= 2) {
    size_t end = std::min<size_t>(len, 2 + read16(data));
    size_t i = 2;
    while (i + 1 <= end) {
      size_t n = data[i];
      if (i + 1 + n > end) break;
      hello.alpn_protocols.emplace_back(reinterpret_cast<const char*>(data + i + 1), n);
      i += 1 + n;
    }
  }
  return hello;
}

struct HelloState {
  TLSServer* server;
  tls::GetCertificateFunc* get;
  std::atomic<int>* refused;
};

int onHello(SSL* ssl, int* alert, void* arg) {
  auto* st = static_cast<HelloState*>(arg);
  auto cert = (*st->get)(parseHello(ssl));
  if (!cert.ok() || !*cert || (*cert)->chain_der.empty()) {
    st->refused->fetch_add(1);
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  ossl::X509Ptr leaf = ossl::ParseDER((*cert)->chain_der.front());
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (size_t i = 1; i < (*cert)->chain_der.size(); ++i) {
    if (X509* c = ossl::ParseDER((*cert)->chain_der[i]).release()) sk_X509_push(chain, c);
  }
  int ok = leaf ? SSL_use_cert_and_key(ssl, leaf.get(), (*cert)->key.get(), chain, 1) : 0;
  sk_X509_pop_free(chain, X509_free);
  if (ok != 1) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int onALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void*) {
  for (std::string_view want : {"acme-tls/1", "http/1.1"}) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

base::Result<std::unique_ptr<TLSServer>> TLSServer::Start(uint16_t port,
                                                          tls::GetCertificateFunc get) {
  std::unique_ptr<TLSServer> s(new TLSServer());
  s->port_ = port;
  auto fd = listenOn(&s->port_);
  if (!fd.ok()) return fd.error();
  s->fd_ = *fd;
  s->get_ = std::move(get);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(ctx, onALPN, nullptr);
  s->ctx_ = ctx;
  s->thread_ = std::thread([p = s.get()] { p->loop(); });
  return s;
}

TLSServer::~TLSServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TLSServer::loop() {
  HelloState st{this, &get_, &refused_};
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ctx_);
  SSL_CTX_set_client_hello_cb(ctx, onHello, &st);
  while (!stop_) {
    int c = acceptSome(fd_);
    if (c < 0) continue;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
    close(c);
  }
}

base::Result<std::unique_ptr<HTTPServer>> HTTPServer::Start(
    uint16_t port, std::shared_ptr<http::Handler> handler) {
  std::unique_ptr<HTTPServer> s(new HTTPServer());
  s->port_ = port;
  auto fd = listenOn(&s->port_);
  if (!fd.ok()) return fd.error();
  s->fd_ = *fd;
  s->handler_ = std::move(handler);
  s->thread_ = std::thread([p = s.get()] { p->loop(); });
  return s;
}

HTTPServer::~HTTPServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void HTTPServer::loop() {
  while (!stop_) {
    int c = acceptSome(fd_);
    if (c < 0) continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      close(c);
      continue;
    }
    std::string method, target, host;
    http::Header extra;
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      method = line.substr(0, sp1);
      target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    for (size_t pos = line_end + 2; pos < end;) {
      size_t next = head.find("\r\n", pos);
      std::string field = head.substr(pos, next - pos);
      pos = next + 2;
      size_t colon = field.find(':');
      if (colon == std::string::npos) continue;
      std::string name = field.substr(0, colon);
      std::string value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (http::NameEquals(name, "Host")) {
        host = value;
      } else {
        extra.Add(name, value);
      }
    }
    RecordedResponse resp = Serve(*handler_, method, target, host, extra);
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                      std::string(http::StatusText(resp.status)) + "\r\n";
    for (const auto& f : resp.header.Fields()) out += f.name + ": " + f.value + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (method != "HEAD") out += resp.body;
    for (size_t off = 0; off < out.size();) {
      ssize_t n = write(c, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(c);
  }
}

base::Result<HandshakeResult> Handshake(uint16_t port, const std::string& server_name,
                                        const std::vector<std::string>& alpn) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    return base::Error::New(std::string("connect: ") + std::strerror(err));
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, server_name.c_str());
  std::string protos;
  for (const auto& p : alpn) {
    protos += static_cast<char>(p.size());
    protos += p;
  }
  if (!protos.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(protos.data()),
                        static_cast<unsigned>(protos.size()));
  }
  base::Result<HandshakeResult> result = base::Error();
  if (SSL_connect(ssl) == 1) {
    HandshakeResult r;
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      r.leaf_der = ossl::ToDER(peer);
      X509_free(peer);
    }
    const unsigned char* sel = nullptr;
    unsigned int sel_len = 0;
    SSL_get0_alpn_selected(ssl, &sel, &sel_len);
    if (sel != nullptr) r.alpn.assign(reinterpret_cast<const char*>(sel), sel_len);
    SSL_shutdown(ssl);
    result = r;
  } else {
    result = ossl::Error("handshake");
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return result;
}

}  // namespace acme::testing
