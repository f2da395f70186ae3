// The response of one server connection: buffers a small body so that it can
// carry a Content-Length, else frames the body chunked (or by closing, for
// HTTP/1.0), and writes the header and body to the connection's stream.
// Internal to the server.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "http/handler.h"
#include "http/header.h"
#include "http/socket_stream.h"
#include "http/wire.h"

namespace http {

class ServerConn;
using StartedWrite = SocketStream::StartedWrite;

class ServerResponse final : public ResponseWriter {
 public:
  explicit ServerResponse(ServerConn* conn) : conn_(conn) {}

  // Starts the response to the next request.
  void Reset(bool head, int version, bool keep_alive) {
    header_.Clear();
    status_ = 0;
    head_ = head;
    version_ = version;
    close_after_ = !keep_alive;
    header_sent_ = false;
    chunked_ = false;
    declared_ = -1;
    written_ = 0;
    err_ = {};
    pending_.clear();
  }

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  boost::asio::awaitable<IOResult> Write(std::span<const char> data) override {
    return write(data, nullptr);
  }
  bool WriteNow(std::span<const char> data) override;
  boost::asio::awaitable<IOResult> WriteFile(int fd, int64_t offset,
                                             std::span<const char> data) override;
  base::Error SetReadDeadline(base::Time t) override;
  base::Error SetWriteDeadline(base::Time t) override;

  // Completes the response after the handler has returned, in two steps
  // around the stream's write of what is left (the head with the body kept
  // back, or the last chunk), which Finish starts:
  //
  //   StartedWrite last = res.Finish();
  //   base::Error err = last.done;
  //   if (last.rest) err = co_await std::move(*last.rest);
  //   res.Finished(err);
  //
  // The write is the stream's StartWrite, so a small answer that the socket
  // takes at once ends without a coroutine frame.
  StartedWrite Finish();
  // Takes the result of Finish's write.
  void Finished(base::Error err);

  bool HeaderSent() const { return header_sent_; }
  // Whether the connection must close after this response.
  bool CloseAfter() const { return close_after_ || err_; }
  bool Failed() const { return static_cast<bool>(err_); }

 private:
  // Where body bytes can also be read from: a file and the offset of data.
  struct FileSlice {
    int fd = -1;
    int64_t offset = 0;
  };

  bool bodyAllowed() const { return BodyAllowedForStatus(status_); }
  boost::asio::awaitable<IOResult> write(std::span<const char> data, const FileSlice* file);
  // Sends the header with the buffered body and `data`. `final`: the handler
  // has returned, so the buffered body is all there is.
  // Not a coroutine: the head of a small answer goes out in the stream's
  // StartWrite, whose rest (if any) the caller awaits.
  StartedWrite sendHeader(bool final, std::span<const char> data, const FileSlice* file = nullptr);
  boost::asio::awaitable<base::Error> drainThenSend(bool final, std::span<const char> data,
                                                    const FileSlice* file);
  // Writes the head into head_buf_ and starts the write of it with what
  // goes along (out_).
  StartedWrite sendHead(bool final, std::span<const char> data, const FileSlice* file);
  boost::asio::awaitable<base::Error> sendBody(std::span<const char> data, const FileSlice* file);

  ServerConn* conn_;
  Header header_;
  int status_ = 0;
  bool head_ = false;
  int version_ = 11;
  bool close_after_ = false;
  bool header_sent_ = false;
  bool chunked_ = false;
  int64_t declared_ = -1;  // the handler's Content-Length
  int64_t written_ = 0;    // body bytes the handler wrote
  base::Error err_;        // a failed write; sticky
  std::string head_buf_;
  std::array<boost::asio::const_buffer, 5> out_;  // what goes out with the head
  std::string pending_;
  char chunk_line_[24];
  FileSlice file_;
};

}  // namespace http
