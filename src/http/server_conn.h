// One HTTP/1.1 server connection: reads requests, runs the handler, frames
// responses. Internal to the server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>
#include <string>

#include "http/request_parser.h"
#include "http/socket_stream.h"

namespace http {

class ServerCore;
class ServerRequest;
class ServerResponse;

class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(ServerCore& core, std::shared_ptr<SocketStream> stream);
  ~ServerConn();

  const boost::asio::any_io_executor& executor() const { return stream_->executor(); }

  // Serves the connection until it ends.
  boost::asio::awaitable<void> Run();

  // On the connection's strand: closes the connection if it is waiting for a
  // request (shutdown), or in any case (close).
  void CloseIfIdle();
  void Abort();

 private:
  friend class ServerRequest;
  friend class ServerResponse;

  enum class HeaderResult { kOK, kClosed, kError };

  // Serves requests until the connection ends; true when it should end
  // gracefully (after a complete response), false when it should just close.
  boost::asio::awaitable<bool> serveAll();
  boost::asio::awaitable<bool> handshake();
  boost::asio::awaitable<HeaderResult> readHeader();
  boost::asio::awaitable<void> replyError(int status, std::string_view text);
  boost::asio::awaitable<bool> serveRequest();
  // Reads more input into buf_; false at the end of the stream or on error.
  boost::asio::awaitable<IOResult> fill(size_t want);
  void setReadTimeout(base::Duration d);

  ServerCore& core_;
  std::shared_ptr<SocketStream> stream_;
  boost::beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  std::unique_ptr<ServerRequest> req_;
  std::unique_ptr<ServerResponse> res_;
  bool idle_ = false;
  bool closing_ = false;    // CloseIfIdle or Abort ran
  std::string error_text_;  // why the header could not be read
  int error_status_ = 0;
};

}  // namespace http
