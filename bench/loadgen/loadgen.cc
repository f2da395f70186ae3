// tarvelo-loadgen: a small HTTP/1.1 load generator for benchmarks and load
// tests. Every response is checked (status, exact body length, the upload
// answer), so a figure never counts a broken transfer.
//
// Transfers (--mode download, upload): each connection is one thread with a
// blocking socket (plain or TLS).
//
//   tarvelo-loadgen --port 8080 [--tls] --mode download
//       --path /v1/TOKEN/__down?bytes=1000000 --bytes 1000000
//       --conns 8 --requests 64
//
// Small requests (--mode small): many keep-alive connections driven by one
// epoll loop per thread (--threads), each sending the request, checking the
// answer and sending the next; --bytes is the expected body length (-1: any).
//
//   tarvelo-loadgen --port 8080 --mode small --method OPTIONS --path /x
//       --header "Access-Control-Request-Method: GET" --status 204 --bytes 0
//       --conns 256 --seconds 5
//
// Idle connections (--mode idle): opens --conns connections (TLS handshakes
// included), sends one request on each and checks its answer, prints
// {"ready":N} and keeps them all open until standard input ends.
//
// Prints one line of JSON with the totals; for transfers also the least and
// most bytes one connection moved, Jain's fairness index over them, and how
// long the last connection to finish a first transfer waited for it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  bool tls = false;
  std::string cipher;  // TLS 1.3 ciphersuite or TLS 1.2 cipher list
  bool tls12 = false;
  std::string mode = "download";     // download | upload | get | small | idle
  std::string method;                // small, idle: the request method (default GET)
  std::vector<std::string> headers;  // small, idle: extra request fields
  int threads = 1;                   // small, idle: event loops
  int window = 64;                   // small, idle: connections being opened at once
  std::string path = "/";
  long long bytes = 0;  // expected body (download, small: -1 any) or sent body (upload)
  int conns = 1;
  long long requests = 1;  // total, shared by all connections
  double seconds = 0;      // if > 0: run for this long instead of a count
  int expect_status = 200;
  bool keepalive = true;
  bool body_check = true;  // upload: the answer must name the byte count
};

std::atomic<long long> g_next{0};
std::atomic<long long> g_ok{0};
std::atomic<long long> g_fail{0};
std::atomic<long long> g_bytes{0};
std::atomic<bool> g_stop{false};
SSL_CTX* g_ctx = nullptr;

class Conn {
 public:
  explicit Conn(const Options& o) : o_(o) {}
  ~Conn() { Close(); }

  // Body bytes of the transfers this connection completed, across reopens.
  long long moved() const { return moved_; }

  bool Open() {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(o_.host.c_str(), std::to_string(o_.port).c_str(), &hints, &res) != 0) {
      return false;
    }
    fd_ = socket(res->ai_family, SOCK_STREAM, 0);
    bool ok = fd_ >= 0 && connect(fd_, res->ai_addr, res->ai_addrlen) == 0;
    freeaddrinfo(res);
    if (!ok) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (o_.tls) {
      ssl_ = SSL_new(g_ctx);
      SSL_set_fd(ssl_, fd_);
      SSL_set_tlsext_host_name(ssl_, o_.host.c_str());
      if (SSL_connect(ssl_) != 1) return false;
    }
    return true;
  }

  void Close() {
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  bool WriteAll(const char* p, size_t n) {
    while (n > 0) {
      long w = ssl_ ? SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)))
                    : ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  long ReadSome(char* p, size_t n) {
    return ssl_ ? SSL_read(ssl_, p, static_cast<int>(n)) : ::recv(fd_, p, n, 0);
  }

  // Reads the response header into head; leftover body bytes stay in buf_.
  bool ReadHead(std::string* head) {
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        *head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return true;
      }
      if (buf_.size() > 65536) return false;
      char tmp[16384];
      long r = ReadSome(tmp, sizeof tmp);
      if (r <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(r));
    }
  }

  // Reads exactly n body bytes, keeping the last `keep` bytes in *tail.
  bool ReadBody(long long n, std::string* tail) {
    long long have = static_cast<long long>(std::min<size_t>(buf_.size(), n));
    if (tail) tail->assign(buf_, 0, static_cast<size_t>(have));
    buf_.erase(0, static_cast<size_t>(have));
    static thread_local std::vector<char> big(1 << 20);
    while (have < n) {
      size_t want = static_cast<size_t>(std::min<long long>(n - have, big.size()));
      long r = ReadSome(big.data(), want);
      if (r <= 0) return false;
      if (tail && tail->size() < 256) tail->append(big.data(), static_cast<size_t>(r));
      have += r;
    }
    return true;
  }

  bool Request(const std::string& req, const std::string& body_chunk) {
    if (!WriteAll(req.data(), req.size())) return false;
    if (o_.mode == "upload") {
      long long left = o_.bytes;
      while (left > 0) {
        size_t n = static_cast<size_t>(std::min<long long>(left, body_chunk.size()));
        if (!WriteAll(body_chunk.data(), n)) return false;
        left -= static_cast<long long>(n);
      }
    }
    std::string head;
    if (!ReadHead(&head)) return false;
    int status = 0;
    if (std::sscanf(head.c_str(), "HTTP/1.1 %d", &status) != 1) return false;
    if (status == 100) {  // interim answer; read the real one
      if (!ReadHead(&head)) return false;
      if (std::sscanf(head.c_str(), "HTTP/1.1 %d", &status) != 1) return false;
    }
    long long len = -1;
    for (size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos;) {
      pos += 2;
      if (strncasecmp(head.c_str() + pos, "content-length:", 15) == 0) {
        len = std::atoll(head.c_str() + pos + 15);
      }
    }
    if (len < 0) return false;  // the benchmark workloads always have a length
    std::string body;
    bool need_body = o_.mode == "upload";
    if (!ReadBody(len, need_body ? &body : nullptr)) return false;
    if (status != o_.expect_status) return false;
    if (o_.mode == "download" && o_.expect_status == 200 && len != o_.bytes) return false;
    if (o_.mode == "upload" && o_.expect_status == 200 && o_.body_check &&
        body.find(std::to_string(o_.bytes)) == std::string::npos) {
      return false;
    }
    const long long n = (o_.mode == "upload") ? o_.bytes : len;
    g_bytes += n;
    moved_ += n;
    if (head.find("Connection: close") != std::string::npos ||
        head.find("connection: close") != std::string::npos) {
      Close();
    }
    return true;
  }

  bool open() const { return fd_ >= 0; }

 private:
  const Options& o_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
  long long moved_ = 0;
};

// Worker i's completed body bytes, written when it ends.
std::vector<long long> g_conn_bytes;
// Seconds from the start to worker i's first completed transfer; 0: none.
std::vector<double> g_conn_first;
std::chrono::steady_clock::time_point g_start;
// Opens once every worker thread exists. Busy senders leave the thread that
// makes the others little of the CPUs (a thousand uploads on a few CPUs took
// it over a minute), so workers started as they were made would measure how
// late the load generator made them, not how the server shares.
std::latch* g_gate = nullptr;

void Worker(const Options& o, int index) {
  std::string req;
  if (o.mode == "upload") {
    req =
        "POST " + o.path + " HTTP/1.1\r\nHost: " + o.host +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(o.bytes) +
        "\r\n" + (o.keepalive ? "" : "Connection: close\r\n") + "\r\n";
  } else {
    req = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\n" +
          (o.keepalive ? "" : "Connection: close\r\n") + "\r\n";
  }
  std::string chunk(o.mode == "upload" ? 262144 : 0, 'x');
  Conn c(o);
  g_gate->wait();
  for (;;) {
    if (g_stop) break;
    if (o.seconds <= 0 && g_next.fetch_add(1) >= o.requests) break;
    if (!c.open() && !c.Open()) {
      g_fail++;
      c.Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (c.Request(req, chunk)) {
      g_ok++;
      double& first = g_conn_first[static_cast<size_t>(index)];
      if (first == 0) {
        first = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
      }
    } else {
      g_fail++;
      c.Close();
    }
    if (!o.keepalive) c.Close();
  }
  g_conn_bytes[static_cast<size_t>(index)] = c.moved();
}

// ---------------------------------------------------------------------------
// The event engine (small, idle).

// Parses a response head: status and body length (-1 when the head does not
// say; 0 for 204 and 304). False when the head is malformed.
bool ParseHead(std::string_view head, int* status, long long* len, bool* close) {
  if (std::sscanf(std::string(head.substr(0, 16)).c_str(), "HTTP/1.%*d %d", status) != 1) {
    return false;
  }
  *len = (*status == 204 || *status == 304) ? 0 : -1;
  *close = false;
  for (size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string_view::npos;) {
    pos += 2;
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
      *len = std::atoll(std::string(line.substr(15)).c_str());
    } else if (line.size() > 11 && strncasecmp(line.data(), "connection:", 11) == 0 &&
               line.find("close") != std::string_view::npos) {
      *close = true;
    }
  }
  return true;
}

class EvConn {
 public:
  enum class State { kHandshake, kSend, kRecv, kParked };

  EvConn(const Options& o, const std::string& req) : o_(o), req_(req) {}
  ~EvConn() { Close(); }

  // Connects (blocking, then non-blocking for the rest) and registers with ep.
  bool Open(int ep) {
    Close();
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(o_.host.c_str(), std::to_string(o_.port).c_str(), &hints, &res) != 0) {
      return false;
    }
    fd_ = socket(res->ai_family, SOCK_STREAM, 0);
    bool ok = fd_ >= 0 && connect(fd_, res->ai_addr, res->ai_addrlen) == 0;
    freeaddrinfo(res);
    if (!ok) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (o_.tls) {
      ssl_ = SSL_new(g_ctx);
      SSL_set_fd(ssl_, fd_);
      SSL_set_tlsext_host_name(ssl_, o_.host.c_str());
      SSL_set_connect_state(ssl_);
      state_ = State::kHandshake;
    } else {
      state_ = State::kSend;
    }
    sent_ = 0;
    in_.clear();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.ptr = this;
    return epoll_ctl(ep, EPOLL_CTL_ADD, fd_, &ev) == 0;
  }

  void Close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  State state() const { return state_; }
  size_t index() const { return index_; }
  void SetIndex(size_t i) { index_ = i; }
  void Unpark() {
    if (state_ == State::kParked) state_ = State::kSend;
  }
  bool open() const { return fd_ >= 0; }

  // Makes as much progress as the socket allows. Counts every response.
  // False when the connection failed (or ended) and must be reopened.
  bool Drive(bool park_after_one) {
    for (;;) {
      switch (state_) {
        case State::kHandshake: {
          int r = SSL_do_handshake(ssl_);
          if (r == 1) {
            state_ = State::kSend;
            continue;
          }
          int e = SSL_get_error(ssl_, r);
          return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        }
        case State::kSend: {
          if (sent_ == 0 && o_.seconds <= 0 && g_next.fetch_add(1) >= o_.requests) {
            state_ = State::kParked;
            return true;
          }
          while (sent_ < req_.size()) {
            long w =
                ssl_ ? SSL_write(ssl_, req_.data() + sent_, static_cast<int>(req_.size() - sent_))
                     : ::send(fd_, req_.data() + sent_, req_.size() - sent_, MSG_NOSIGNAL);
            if (w <= 0) return wouldBlock(static_cast<int>(w));
            sent_ += static_cast<size_t>(w);
          }
          state_ = State::kRecv;
          continue;
        }
        case State::kRecv: {
          char tmp[16384];
          long r = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
          if (r <= 0) return wouldBlock(static_cast<int>(r));
          in_.append(tmp, static_cast<size_t>(r));
          for (;;) {
            size_t end = in_.find("\r\n\r\n");
            if (end == std::string::npos) break;
            int status = 0;
            long long len = 0;
            bool close = false;
            if (!ParseHead(std::string_view(in_).substr(0, end + 4), &status, &len, &close) ||
                len < 0) {
              return false;
            }
            if (status == 100) {
              in_.erase(0, end + 4);
              continue;
            }
            if (in_.size() < end + 4 + static_cast<size_t>(len)) break;  // body to come
            bool good = status == o_.expect_status && (o_.bytes < 0 || len == o_.bytes);
            in_.erase(0, end + 4 + static_cast<size_t>(len));
            if (!good) return false;
            g_ok++;
            if (close) return false;
            sent_ = 0;
            state_ = park_after_one ? State::kParked : State::kSend;
            if (park_after_one) return true;
            break;
          }
          continue;
        }
        case State::kParked:
          return true;
      }
    }
  }

 private:
  bool wouldBlock(int r) {
    if (ssl_) {
      int e = SSL_get_error(ssl_, r);
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    }
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  const Options& o_;
  const std::string& req_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  State state_ = State::kSend;
  size_t index_ = 0;
  size_t sent_ = 0;
  std::string in_;
};

// Connections that have had their first request answered (or failed).
std::atomic<long long> g_settled{0};
// Small mode: the timed part has begun.
std::atomic<bool> g_go{false};

// One event loop with its share of the connections.
void EventWorker(const Options& o, const std::string& req, int index) {
  bool idle = true;  // park each connection after one request, until g_go
  int ep = epoll_create1(0);
  std::vector<std::unique_ptr<EvConn>> conns;
  for (int i = index; i < o.conns; i += o.threads) {
    conns.push_back(std::make_unique<EvConn>(o, req));
  }
  // Connections are opened --window at a time: each is opened when an
  // earlier one has had its first answer, so that the server never sees
  // thousands of handshakes at once.
  size_t opened = 0, settled = 0;
  std::vector<bool> done(conns.size());
  auto settle = [&](size_t i) {
    if (!done[i] && (!conns[i]->open() || conns[i]->state() == EvConn::State::kParked)) {
      done[i] = true;
      settled++;
    }
  };
  std::vector<epoll_event> evs(256);
  bool counted = false;
  while (!g_stop) {
    while (idle && opened < conns.size() && opened - settled < static_cast<size_t>(o.window)) {
      EvConn& c = *conns[opened];
      c.SetIndex(opened);
      if (!c.Open(ep) || !c.Drive(idle)) {
        g_fail++;
        c.Close();
      }
      settle(opened++);
    }
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 20);
    for (int i = 0; i < n; i++) {
      auto* c = static_cast<EvConn*>(evs[i].data.ptr);
      if (!c->Drive(idle)) {
        g_fail++;
        c->Close();
        if (!idle && !g_stop && (!c->Open(ep) || !c->Drive(idle))) {
          g_fail++;
          c->Close();
        }
      }
      if (idle) settle(c->index());
    }
    if (idle && !counted && settled == conns.size()) {
      counted = true;
      g_settled += static_cast<long long>(conns.size());
    }
    if (idle && counted && g_go) {
      idle = false;
      for (auto& c : conns) {
        if (!c->open()) continue;
        c->Unpark();
        if (!c->Drive(false)) {
          g_fail++;
          c->Close();
        }
      }
    }
    if (!idle && o.seconds <= 0) {
      bool all = true;
      for (auto& c : conns) all = all && c->state() == EvConn::State::kParked;
      if (all) break;
    }
  }
  conns.clear();
  close(ep);
}

std::string SmallRequest(const Options& o) {
  std::string req = (o.method.empty() ? std::string("GET") : o.method) + " " + o.path +
                    " HTTP/1.1\r\nHost: " + o.host + "\r\n";
  for (const auto& h : o.headers) req += h + "\r\n";
  return req + "\r\n";
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--host")
      o->host = val();
    else if (a == "--port")
      o->port = std::atoi(val().c_str());
    else if (a == "--tls")
      o->tls = true;
    else if (a == "--tls12")
      o->tls12 = true;
    else if (a == "--cipher")
      o->cipher = val();
    else if (a == "--mode")
      o->mode = val();
    else if (a == "--path")
      o->path = val();
    else if (a == "--bytes")
      o->bytes = std::atoll(val().c_str());
    else if (a == "--conns")
      o->conns = std::atoi(val().c_str());
    else if (a == "--requests")
      o->requests = std::atoll(val().c_str());
    else if (a == "--seconds")
      o->seconds = std::atof(val().c_str());
    else if (a == "--status")
      o->expect_status = std::atoi(val().c_str());
    else if (a == "--close")
      o->keepalive = false;
    else if (a == "--no-body-check")
      o->body_check = false;
    else if (a == "--method")
      o->method = val();
    else if (a == "--header")
      o->headers.push_back(val());
    else if (a == "--threads")
      o->threads = std::atoi(val().c_str());
    else {
      std::fprintf(stderr, "tarvelo-loadgen: unknown argument %s\n", a.c_str());
      return false;
    }
  }
  return o->conns > 0 && o->threads > 0 && o->window > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) return 2;
  if (o.tls) {
    g_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(g_ctx, SSL_VERIFY_NONE, nullptr);  // benchmark: the server is ours
    if (o.tls12) SSL_CTX_set_max_proto_version(g_ctx, TLS1_2_VERSION);
    // The key shares a browser sends, whatever the host's OpenSSL
    // configuration prefers.
    SSL_CTX_set1_groups_list(g_ctx, "X25519:P-256:P-384");
    if (!o.cipher.empty()) {
      if (o.tls12) {
        SSL_CTX_set_cipher_list(g_ctx, o.cipher.c_str());
      } else {
        SSL_CTX_set_ciphersuites(g_ctx, o.cipher.c_str());
      }
    }
  }
  if (o.mode == "idle" || o.mode == "small") {
    // Every connection first has one request answered; the timed part (small)
    // starts when a line arrives on standard input.
    if (o.mode == "idle") o.requests = o.conns;
    std::string req = SmallRequest(o);
    std::vector<std::thread> threads;
    for (int i = 0; i < o.threads; i++) {
      threads.emplace_back(EventWorker, std::cref(o), std::cref(req), i);
    }
    while (g_settled.load() < o.conns) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("{\"ready\":%lld,\"failed\":%lld}\n", g_ok.load(), g_fail.load());
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    if (o.mode == "idle") {
      g_stop = true;
      for (auto& t : threads) t.join();
      if (g_ctx) SSL_CTX_free(g_ctx);
      return g_fail.load() == 0 ? 0 : 1;
    }
    long long warm_ok = g_ok.load();
    auto start = std::chrono::steady_clock::now();
    g_go = true;
    if (o.seconds > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
      g_stop = true;
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long long ok = g_ok.load() - warm_ok;
    std::printf(
        "{\"ok\":%lld,\"failed\":%lld,\"bytes\":0,\"seconds\":%.6f,\"bytes_per_sec\":0,"
        "\"requests_per_sec\":%.1f}\n",
        ok, g_fail.load(), secs, ok / secs);
    if (g_ctx) SSL_CTX_free(g_ctx);
    return g_fail.load() == 0 ? 0 : 1;
  }
  std::vector<std::thread> threads;
  g_conn_bytes.assign(static_cast<size_t>(o.conns), 0);
  g_conn_first.assign(static_cast<size_t>(o.conns), 0);
  std::latch gate(1);
  g_gate = &gate;
  for (int i = 0; i < o.conns; i++) threads.emplace_back(Worker, std::cref(o), i);
  auto start = std::chrono::steady_clock::now();
  g_start = start;
  gate.count_down();
  if (o.seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    g_stop = true;
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // How evenly the connections shared the transfer: the least and most
  // bytes one of them moved, and Jain's index (1: all equal; 1/n: one alone).
  long double sum = 0, squares = 0;
  long long least = g_conn_bytes.front(), most = g_conn_bytes.front();
  for (long long b : g_conn_bytes) {
    sum += b;
    squares += static_cast<long double>(b) * b;
    least = std::min(least, b);
    most = std::max(most, b);
  }
  const double jain =
      squares > 0 ? static_cast<double>(sum * sum / (g_conn_bytes.size() * squares)) : 0.0;
  // A connection that finished no transfer waited the whole run.
  double first_max = 0;
  long long without = 0;
  for (double t : g_conn_first) {
    if (t == 0) without++;
    first_max = std::max(first_max, t == 0 ? secs : t);
  }
  std::printf(
      "{\"ok\":%lld,\"failed\":%lld,\"bytes\":%lld,\"seconds\":%.6f,\"bytes_per_sec\":%.0f,"
      "\"requests_per_sec\":%.1f,\"conn_least_bytes\":%lld,\"conn_most_bytes\":%lld,"
      "\"jain\":%.4f,\"conn_first_max_s\":%.3f,\"conns_without_transfer\":%lld}\n",
      g_ok.load(), g_fail.load(), g_bytes.load(), secs, g_bytes.load() / secs, g_ok.load() / secs,
      least, most, jain, first_max, without);
  if (g_ctx) SSL_CTX_free(g_ctx);
  return g_fail.load() == 0 ? 0 : 1;
}
