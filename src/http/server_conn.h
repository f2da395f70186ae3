// One HTTP/1.1 server connection: the loop that reads each request header,
// runs the handler and completes the response, until the connection ends.
// The request body reader (server_request.h) and the response writer
// (server_response.h) work on the connection's stream and input buffer.
// Internal to the server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/thread_spares.h"
#include "http/request_parser.h"
#include "http/request_target.h"
#include "http/socket_stream.h"

namespace http {

class ServerCore;
class ServerRequest;
class ServerResponse;

// Input is read kHeadRead bytes at a time while a request head arrives.
inline constexpr size_t kHeadRead = 8192;

// A connection's input buffer. A buffer of kHeadRead bytes, the one that a
// connection reads each request into and gives back before it waits for the
// next, comes from the thread's spares (at most 16 of them, 128 KiB): a
// connection holds its buffer only while it reads and answers a request.
using InputBuffer = boost::beast::basic_flat_buffer<base::SpareAllocator<char, kHeadRead, 16>>;

class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(ServerCore& core, std::shared_ptr<SocketStream> stream);
  ~ServerConn();

  const boost::asio::any_io_executor& executor() const { return stream_->executor(); }

  // Serves the connection until it ends or parks (true): a connection that
  // has waited the server's park_after for a request gives up this
  // coroutine and its request and response state, and waits on without
  // them (SocketStream::WaitReadableThen); when the request comes, it runs
  // again (ServerCore::Spawn), and when the wait fails it closes and ends
  // (ServerCore::Ended).
  boost::asio::awaitable<bool> Run();

  // On the connection's strand: closes the connection if it is waiting for a
  // request (shutdown), or in any case (close).
  void CloseIfIdle();
  void Abort();

  // What the request and the response of the connection work with.
  ServerCore& core() { return core_; }
  SocketStream& stream() { return *stream_; }
  // Input read from the stream and not yet used.
  InputBuffer& input() { return buf_; }
  // Beast's parser of the current request, which a chunked body has.
  RequestParser& parser() { return *parser_; }
  ServerRequest& request() { return *req_; }
  ServerResponse& response() { return *res_; }

  // Reads more input into input(), at most `want` bytes more; kEOF at the end
  // of the stream, another error on a failed read or when the buffer is full.
  // The read may start when Fill is called: await it at once.
  boost::asio::awaitable<IOResult> Fill(size_t want);

 private:
  enum class HeaderResult { kOK, kNeedMore, kClosed, kError };
  // How serveAll ends: the connection closes gracefully (after a complete
  // response), closes at once, or parks.
  enum class Outcome { kGraceful, kClose, kPark };

  // Serves requests until the connection ends or parks.
  boost::asio::awaitable<Outcome> serveAll();
  // The request and the response that the connection's exchanges reuse.
  void makeExchange();
  // Gives up the exchange and starts the parked wait; wake ends it.
  void park();
  void wake(base::Error err);
  boost::asio::awaitable<bool> handshake();
  // Fill in two steps (SocketStream::StartReadSome): `done` when the read
  // was over at once, its bytes in input(); otherwise the caller awaits
  // finishFill(rest), which commits the bytes that rest read to input().
  SocketStream::StartedReadSome startFill(size_t want);
  boost::asio::awaitable<IOResult> finishFill(boost::asio::awaitable<IOResult> rest);
  // The space a plain connection's next request is read into, taken when
  // the request has come (serveAll waits for it in Asio's read).
  static std::span<char> takeNextSpace(void* conn);
  static void putBackNextSpace(void* conn);
  // What the connection needs to know of a request head, from either parser.
  struct requestHead {
    int version = 11;
    bool keep_alive = true;
    bool chunked = false;
    bool done = true;  // no body follows
    int host_fields = 0;
    std::optional<uint64_t> content_length;
  };

  // A new request header: startHeader, then parseHeader over the input at
  // hand, then readHeader while it needs more.
  void startHeader();
  HeaderResult parseHeader();
  // The quick parse of a common head (request_head.h); false when it
  // declines, with nothing of the input used.
  bool quickHeader(size_t limit);
  boost::asio::awaitable<HeaderResult> readHeader();
  HeaderResult headerError(int status, const char* text);
  boost::asio::awaitable<void> replyError(int status, std::string_view text);
  // Checks the head and sets the request and response up for the handler;
  // a refusal to send instead (status 0: none).
  TargetRefusal prepareRequest();
  // Takes the result of the response's last write; whether the connection
  // may serve another request.
  bool requestEnded(base::Error err);
  void setReadTimeout(base::Duration d);
  // Logs an exception that escaped the handler or the connection loop.
  void logPanic(std::exception_ptr e);

  ServerCore& core_;
  std::shared_ptr<SocketStream> stream_;
  InputBuffer buf_;
  // Beast's parser, for a head that the quick parse declined (and its
  // chunked body); none otherwise, and none while the connection waits.
  std::unique_ptr<RequestParser> parser_;
  requestHead head_;
  std::unique_ptr<ServerRequest> req_;
  std::unique_ptr<ServerResponse> res_;
  bool idle_ = false;
  bool first_ = true;     // no request has come yet
  bool resumed_ = false;  // woken from a park, waiting for the request that woke it
  // When the current wait for a request must end (its time limit).
  Deadline::Clock::time_point wait_until_ = Deadline::kNone;
  bool closing_ = false;         // CloseIfIdle or Abort ran
  bool peer_done_ = false;       // the last request asked to close, and was read whole
  size_t header_used_ = 0;       // input the parser took for this header
  const char* error_text_ = "";  // why the header could not be read
  int error_status_ = 0;
};

}  // namespace http
