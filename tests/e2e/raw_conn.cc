/*
 * Gives tests a plain TCP client on loopback that can stall, half-close or vanish, which a regular
 * HTTP client would not do. Dial connects and the destructor closes. The reading methods get their
 * bytes through readSome under one deadline per call, and share kept_, which holds bytes received
 * beyond what a call returned. Each of them takes from kept_ before the socket, so a head, its
 * body and the next head can be read in turn.
 */
#include "e2e/raw_conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace e2e {

std::unique_ptr<RawConn> RawConn::Dial(uint16_t port, int recv_buffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // Set before connect, since the window offered in the TCP handshake depends on the buffer size.
  if (recv_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_buffer, sizeof recv_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<RawConn>(new RawConn(fd));
}

RawConn::~RawConn() { close(fd_); }

bool RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConn::CloseWrite() { shutdown(fd_, SHUT_WR); }

// Returns the number of bytes read, 0 when the peer closed or the connection failed, and -1 at the
// deadline. Less than one millisecond left already counts as expired.
long RawConn::readSome(char* buf, size_t max, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return -1;
    ssize_t n = recv(fd_, buf, max, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : n;
  }
}

std::optional<std::string> RawConn::ReadHead(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got = std::move(kept_);
  kept_.clear();
  char buf[16384];
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Body bytes often arrive with the head, so they are kept for the next read.
      kept_ = got.substr(end + 4);
      got.resize(end + 4);
      return got;
    }
    long n = readSome(buf, sizeof buf, deadline);
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<size_t>(n));
  }
}

std::string RawConn::ReadBytes(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got = std::move(kept_);
  kept_.clear();
  if (got.size() > n) {
    kept_ = got.substr(n);
    got.resize(n);
  }
  char buf[65536];
  while (got.size() < n) {
    long r = readSome(buf, std::min(sizeof buf, n - got.size()), deadline);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

size_t RawConn::ReadBody(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t count = std::min(n, kept_.size());
  kept_.erase(0, count);
  std::vector<char> buf(1 << 20);
  while (count < n) {
    long r = readSome(buf.data(), std::min(buf.size(), n - count), deadline);
    if (r <= 0) break;
    count += static_cast<size_t>(r);
  }
  return count;
}

bool RawConn::WaitClosed(std::chrono::milliseconds timeout, size_t* count) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t total = kept_.size();
  kept_.clear();
  std::vector<char> buf(1 << 20);
  bool closed = false;
  for (;;) {
    long r = readSome(buf.data(), buf.size(), deadline);
    if (r < 0) break;
    // A reset counts as closed too, because readSome reports it as 0.
    if (r == 0) {
      closed = true;
      break;
    }
    total += static_cast<size_t>(r);
  }
  if (count != nullptr) *count = total;
  return closed;
}

int StatusOf(std::string_view head) {
  if (!head.starts_with("HTTP/1.")) return 0;
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos || head.size() < sp + 4) return 0;
  // For "HTTP/1.1 200 OK" the space is at 8 and the digits are at 9 to 11. A head that does not
  // fit gives 0.
  return std::atoi(std::string(head.substr(sp + 1, 3)).c_str());
}

}  // namespace e2e
