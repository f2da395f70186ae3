/*
 * Runs a plain or TLS HTTP/1.1 server on threads, for tests that need scripted answers. Start()
 * binds a socket and launches the accept loop, which gives each accepted connection a Conn and a
 * thread running serve(). That thread reads one request, records it and calls the handler with a
 * TestConn wrapping the same socket. Writes, waits and the accept loop look at stopping_, while
 * mu_ guards conns_ and requests_. Connection descriptors and SSL objects are released in Stop(),
 * after the threads using them have been joined.
 */
#include "http/testing/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "http/client.h"
#include "http/status_text.h"

namespace http::testing {

// State shared by the connection's thread and Stop(). ssl stays null for plain HTTP, and stopping
// points at the server's own flag, so the server must outlive this.
struct TestConn::Impl {
  int fd = -1;
  SSL* ssl = nullptr;
  const std::atomic<bool>* stopping = nullptr;

  long read(char* buf, size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  // Loops because a send may take only part of the data. The flag is looked at before each piece,
  // so a handler sending an endless body gets false once Stop() has begun. Empty data gives true
  // without touching the socket.
  bool write(std::string_view data) {
    while (!data.empty()) {
      if (stopping->load()) return false;
      long n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                              : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

struct TestServer::Conn {
  TestConn::Impl impl;
  std::thread thread;
};

bool TestConn::Write(std::string_view bytes) { return impl_->write(bytes); }

bool TestConn::Respond(int status, std::string_view body, const Header& header) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(status);
  std::string_view reason = StatusText(status);
  if (!reason.empty()) out.append(" ").append(reason);
  out += "\r\n";
  for (const HeaderField& f : header.Fields()) {
    out.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return Write(out);
}

bool TestConn::WaitClosed(base::Duration d) {
  auto end = std::chrono::steady_clock::now() + d;
  char scratch[4096];
  while (!Stopping() && std::chrono::steady_clock::now() < end) {
    // Bytes OpenSSL has already decrypted no longer show up in poll() on the socket, so they are
    // asked for first.
    bool pending = impl_->ssl != nullptr && SSL_pending(impl_->ssl) > 0;
    if (!pending) {
      // Slices of 20 ms let the loop notice Stop() or the deadline soon; a timeout or a poll error
      // just goes round again.
      pollfd p{impl_->fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
    }
    // End of stream and a read error both count as closed.
    if (impl_->read(scratch, sizeof scratch) <= 0) return true;
  }
  return false;
}

bool TestConn::Stopping() const { return impl_->stopping->load(); }

std::unique_ptr<TestServer> TestServer::Start(TestHandler handler, const testkit::KeyPair* tls,
                                              const std::string& host) {
  ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write(2)
  std::unique_ptr<TestServer> s(new TestServer());
  s->handler_ = std::move(handler);
  s->host_ = host;
  if (tls != nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      throw std::runtime_error("test server: bad certificate or key");
    }
    // The context holds its own references by now, so these are dropped.
    X509_free(cert);
    EVP_PKEY_free(key);
    s->ssl_ctx_ = ctx;
  }

  const bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("test server: socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one at bind(), and getsockname() then tells
  // which.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("test server: bind/listen on " + host + ": " + std::strerror(errno));
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  s->port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  s->listen_fd_ = fd;
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because the loop reads the descriptors and context set above without a lock.
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

TestServer::~TestServer() { Stop(); }

std::string TestServer::URL() const {
  std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return std::string(ssl_ctx_ != nullptr ? "https://" : "http://") + h + ":" +
         std::to_string(port_);
}

std::vector<TestRequest> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void TestServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before accept4(), which could block if only the eventfd had ended the poll.
    if (stopping_.load() || (p[1].revents & POLLIN)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_unique<Conn>();
    c->impl.fd = fd;
    c->impl.stopping = &stopping_;
    // The Conn lives on the heap, so this pointer stays good when conns_ grows or is swapped in
    // Stop().
    Conn* raw = c.get();
    std::lock_guard<std::mutex> lock(mu_);
    conns_.push_back(std::move(c));
    raw->thread = std::thread([this, raw] { serve(raw); });
  }
}

// Runs on the connection's own thread and only shuts the socket down. Closing it here would let
// the kernel reuse the descriptor number while Stop() may still call shutdown() on it.
void TestServer::serve(Conn* c) {
  TestConn::Impl& io = c->impl;
  if (ssl_ctx_ != nullptr) {
    io.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(io.ssl, io.fd);
    if (SSL_accept(io.ssl) != 1) {
      ERR_clear_error();
      ::shutdown(io.fd, SHUT_RDWR);
      return;
    }
  }
  // The request head.
  std::string data;
  size_t end = std::string::npos;
  char buf[4096];
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so data can pass 1 MiB by at most one buffer. Leaving here keeps
    // end at npos, and the connection is dropped unrecorded.
    if (data.size() > (1 << 20)) break;
    long n = io.read(buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (end == std::string::npos) {
    ::shutdown(io.fd, SHUT_RDWR);
    return;
  }
  TestRequest req;
  std::string_view head(data.data(), end);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  // For "GET /x HTTP/1.1", sp1 is 3 and sp2 is 6, so the target is the 2 characters from index 4.
  size_t sp2 = line.find(' ', sp1 + 1);
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view field = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.header.Add(field.substr(0, colon), value);
  }
  // Reads may have run past the blank line, so the body starts with what data already holds after
  // those 4 bytes.
  req.body = data.substr(end + 4);
  if (std::string_view cl = req.header.Get("Content-Length"); !cl.empty()) {
    size_t want = std::stoul(std::string(cl));
    // With Content-Length 10 and 4 bytes already here, reads go on until at least 10 are held. A
    // peer that stops early leaves a shorter body, which still reaches the handler.
    while (req.body.size() < want) {
      long n = io.read(buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
  }
  {
    // Recorded before the handler runs, so a client that has its answer finds the request in
    // Requests(). The lock ends with this block, as a handler may run for long.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  TestConn conn(&io);
  handler_(req, conn);
  if (io.ssl != nullptr) SSL_shutdown(io.ssl);
  ::shutdown(io.fd, SHUT_RDWR);
}

// The first caller does the work; later ones return at once, perhaps before it is done. It waits
// for handlers to return, so one that loops without writing must watch Stopping().
void TestServer::Stop() {
  if (stopping_.exchange(true)) return;
  uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0) {
    // The accept loop also looks at stopping_ after every wake-up.
  }
  // Joined before conns_ is taken, so no connection can be added afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::unique_ptr<Conn>> conns;
  {
    // Only the swap is under the lock: serve() takes mu_ to record its request, and joining it
    // with mu_ held could deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    conns.swap(conns_);
  }
  // Shuts the sockets down before the first join, so blocked reads and writes end together rather
  // than one thread after another.
  for (auto& c : conns) ::shutdown(c->impl.fd, SHUT_RDWR);
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
    if (c->impl.ssl != nullptr) SSL_free(c->impl.ssl);
    ::close(c->impl.fd);
  }
  ::close(listen_fd_);
  ::close(wake_fd_);
  // ssl_ctx_ stays set (not used again) so URL() keeps its scheme.
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

}  // namespace http::testing
