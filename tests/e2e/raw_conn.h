// A TCP client that does exactly what a test tells it, byte by byte, for the
// faults that curl cannot show: a client that stops reading, stops sending,
// sends an oversized header or nothing at all.
//
//   auto c = e2e::RawConn::Dial(port);
//   c->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
//   auto head = c->ReadHead();     // status line and fields
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace e2e {

class RawConn {
 public:
  // Connects to 127.0.0.1:port; recv_buffer > 0 sets a small receive buffer
  // first, so that a client that stops reading soon holds up the sender.
  static std::unique_ptr<RawConn> Dial(uint16_t port, int recv_buffer = 0);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Sends all of data; false when the connection failed.
  bool Send(std::string_view data);
  // Ends the sending direction (the peer reads the end of the stream).
  void CloseWrite();

  // Reads until the end of a response header ("\r\n\r\n") and returns the
  // header; bytes after it are kept for ReadBody. Nullopt on end of stream,
  // error or timeout.
  std::optional<std::string> ReadHead(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads body bytes until n have arrived (counting those kept by ReadHead),
  // the stream ends, or timeout passes; returns the count (the bytes are
  // dropped).
  size_t ReadBody(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads and keeps up to n bytes (counting the kept ones), as ReadBody.
  std::string ReadBytes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads until the peer ends the stream or resets the connection (true), or
  // timeout passes (false); returns the count of bytes read meanwhile in
  // *count when given.
  bool WaitClosed(std::chrono::milliseconds timeout, size_t* count = nullptr);

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  // One read of at most max bytes into buf; 0 at end of stream or error,
  // -1 on timeout.
  long readSome(char* buf, size_t max, std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string kept_;  // bytes read past the header
};

// The status code of a response header ("HTTP/1.1 431 ..." gives 431), 0
// when it is none.
int StatusOf(std::string_view head);

}  // namespace e2e
