// Test support: a blocking HTTP/1.1 client over a raw socket, plain or TLS,
// that sends exactly the bytes a test gives it and parses what comes back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http::testing {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return {};
  }
};

class TestClient {
 public:
  // Connects to 127.0.0.1:port; reads time out after `timeout_s` seconds.
  // rcvbuf > 0: the socket's receive buffer, in bytes (beyond the system's
  // limit where the process may), so that a fast server need not wait for
  // the reader.
  static std::unique_ptr<TestClient> Dial(uint16_t port, int timeout_s = 10, int rcvbuf = 0) {
    return DialHost("127.0.0.1", port, timeout_s, rcvbuf);
  }
  // The same to host, an IPv4 or IPv6 address ("::1").
  static std::unique_ptr<TestClient> DialHost(const char* host, uint16_t port, int timeout_s = 10,
                                              int rcvbuf = 0) {
    sockaddr_storage ss{};
    socklen_t len;
    if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        inet_pton(AF_INET6, host, &a6->sin6_addr) == 1) {
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(port);
      len = sizeof *a6;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      if (inet_pton(AF_INET, host, &a->sin_addr) != 1) return nullptr;
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      len = sizeof *a;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      close(fd);
      return nullptr;
    }
    timeval tv{timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<TestClient>(new TestClient(fd));
  }

  // Connects and completes a TLS handshake (no certificate verification),
  // offering `alpn` and sending `sni` when not empty. nullptr when the
  // handshake fails.
  static std::unique_ptr<TestClient> DialTLS(uint16_t port, const std::vector<std::string>& alpn,
                                             const std::string& sni = "", int max_version = 0,
                                             int rcvbuf = 0) {
    // OpenSSL writes with write(2): an alert it sends on a socket that is
    // shut for writing must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    auto c = Dial(port, 10, rcvbuf);
    if (!c) return nullptr;
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    if (max_version != 0) {
      SSL_CTX_set_min_proto_version(c->ctx_, 0);
      SSL_CTX_set_max_proto_version(c->ctx_, max_version);
      SSL_CTX_set_security_level(c->ctx_, 0);
    }
    c->ssl_ = SSL_new(c->ctx_);
    SSL_set_fd(c->ssl_, c->fd_);
    if (!sni.empty()) SSL_set_tlsext_host_name(c->ssl_, sni.c_str());
    if (!alpn.empty()) {
      std::string wire;
      for (const auto& p : alpn) {
        wire.push_back(static_cast<char>(p.size()));
        wire += p;
      }
      SSL_set_alpn_protos(c->ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned int>(wire.size()));
    }
    if (SSL_connect(c->ssl_) != 1) {
      ERR_clear_error();
      return nullptr;
    }
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(c->ssl_, &p, &len);
    if (p != nullptr) c->alpn_.assign(reinterpret_cast<const char*>(p), len);
    return c;
  }

  ~TestClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    close(fd_);
  }

  int fd() const { return fd_; }
  const std::string& alpn() const { return alpn_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // TLS only: the records that Send(data) would send, for a test that sends
  // them itself (in parts, say); nullopt when encrypting fails.
  std::optional<std::string> Seal(std::string_view data) {
    BIO* sock = SSL_get_wbio(ssl_);
    BIO_up_ref(sock);
    BIO* mem = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl_, mem);
    const bool ok = SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
                    static_cast<int>(data.size());
    char* out = nullptr;
    std::string records;
    long n = BIO_get_mem_data(mem, &out);
    if (ok && n > 0) records.assign(out, static_cast<size_t>(n));
    SSL_set0_wbio(ssl_, sock);  // frees mem
    if (!ok) return std::nullopt;
    return records;
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Some bytes (buffered first): > 0, 0 at the end of the stream, < 0 on an
  // error or a timeout.
  ssize_t Recv(char* buf, size_t n) {
    if (!buf_.empty()) {
      size_t k = std::min(n, buf_.size());
      std::memcpy(buf, buf_.data(), k);
      buf_.erase(0, k);
      return static_cast<ssize_t>(k);
    }
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      if (r > 0) return r;
      int e = SSL_get_error(ssl_, r);
      ERR_clear_error();
      return e == SSL_ERROR_ZERO_RETURN ? 0 : (e == SSL_ERROR_SYSCALL && errno == 0 ? 0 : -1);
    }
    return ::recv(fd_, buf, n, 0);
  }

  // Exactly n bytes; false on the end of the stream or an error first.
  bool ReadExactly(std::string* out, size_t n) {
    char tmp[65536];
    while (n > 0) {
      ssize_t r = Recv(tmp, std::min(n, sizeof tmp));
      if (r <= 0) return false;
      out->append(tmp, static_cast<size_t>(r));
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  // Everything until the end of the stream; false on an error or timeout.
  bool ReadToEnd(std::string* out) {
    char tmp[65536];
    for (;;) {
      ssize_t r = Recv(tmp, sizeof tmp);
      if (r == 0) return true;
      if (r < 0) return false;
      out->append(tmp, static_cast<size_t>(r));
    }
  }

  // Whether the server ends the stream (or resets it) before the read
  // timeout, discarding what arrives meanwhile.
  bool WaitClosed() {
    char tmp[65536];
    for (;;) {
      ssize_t r = Recv(tmp, sizeof tmp);
      if (r == 0) return true;
      if (r < 0) return errno == ECONNRESET || errno == EPIPE;
    }
  }

  // The header section up to and including the blank line.
  std::optional<std::string> ReadHeaderBlock() {
    char tmp[4096];
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string h = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return h;
      }
      ssize_t r =
          ssl_ != nullptr ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
      if (r <= 0) {
        if (ssl_ != nullptr) ERR_clear_error();
        return std::nullopt;
      }
      buf_.append(tmp, static_cast<size_t>(r));
    }
  }

  // One response; `head`: the request was HEAD (no body follows).
  std::optional<Response> ReadResponse(bool head = false) {
    auto block = ReadHeaderBlock();
    if (!block) return std::nullopt;
    Response res;
    std::string_view h = *block;
    size_t eol = h.find("\r\n");
    std::string_view status_line = h.substr(0, eol);
    if (status_line.size() < 12) return std::nullopt;
    res.status = std::stoi(std::string(status_line.substr(9, 3)));
    h.remove_prefix(eol + 2);
    while (h.size() > 2) {
      eol = h.find("\r\n");
      std::string_view line = h.substr(0, eol);
      h.remove_prefix(eol + 2);
      size_t colon = line.find(':');
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      res.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    if (head || res.status == 204 || res.status == 304 || res.status / 100 == 1) return res;
    if (res.Has("Content-Length")) {
      if (!ReadExactly(&res.body, std::stoull(res.Get("Content-Length")))) return std::nullopt;
    } else if (res.Get("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::string line;
        if (!readLine(&line)) return std::nullopt;
        size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          std::string trailer;
          do {
            if (!readLine(&trailer)) return std::nullopt;
          } while (!trailer.empty());
          break;
        }
        if (!ReadExactly(&res.body, size)) return std::nullopt;
        std::string crlf;
        if (!readLine(&crlf)) return std::nullopt;
      }
    } else {
      if (!ReadToEnd(&res.body)) return std::nullopt;
    }
    return res;
  }

 private:
  explicit TestClient(int fd) : fd_(fd) {}

  bool readLine(std::string* line) {
    line->clear();
    char c;
    for (;;) {
      if (Recv(&c, 1) <= 0) return false;
      if (c == '\n') {
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      line->push_back(c);
    }
  }

  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string alpn_;
  std::string buf_;
};

}  // namespace http::testing
