// The server-side handler contract: what a request handler sees of a request
// and of its response. The server (server.h) implements both over a plain or
// TLS connection; tests may implement them in memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "http/header.h"

namespace http {

// The normal end of a request body.
extern const base::Error kEOF;
// A read or write that failed because the connection's deadline passed
// ("i/o timeout"); the errors of such reads and writes wrap it.
extern const base::Error kDeadlineExceeded;

struct IOResult {
  size_t n = 0;
  base::Error err;  // kEOF at the normal end of a body
};

class Request {
 public:
  virtual ~Request() = default;

  std::string method;           // "GET", exactly as sent
  std::string path;             // percent-decoded path
  std::string raw_query;        // the query text after "?", not decoded
  std::string target;           // the request target as sent
  Header header;                // every field line, in order
  std::string remote_addr;      // peer "ip:port" ("[v6]:port")
  std::string host;             // the Host field
  int64_t content_length = -1;  // declared body length; -1 when not declared

  // Reads body bytes into buf. Sends "100 Continue" first when the client
  // asked for it. Returns the count read and kEOF at the normal end of the
  // body, or another error (deadline passed, connection closed, body shorter
  // than declared, malformed chunked body).
  virtual boost::asio::awaitable<IOResult> Read(std::span<char> buf) = 0;
  // Reads at most max body bytes and drops them, for a caller that only
  // counts them; returns like Read. The server's connections need no buffer
  // of the caller's for it and hold none while they wait for the client; a
  // plain TCP connection drops the bytes in the kernel without copying them
  // out. The default reads them into a buffer of its own.
  virtual boost::asio::awaitable<IOResult> Skip(size_t max);
  // Waits, under the read deadline, until Read has something to return
  // (body bytes, the end of the body, an error) without waiting for the
  // client, so that a caller need not hold a buffer while a slow client
  // sends. An error here is what Read then returns. The default returns at
  // once.
  virtual boost::asio::awaitable<base::Error> WaitBody() { co_return base::Error(); }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Fields sent with the status (set semantics through Header::Set).
  virtual Header& header() = 0;
  // Fixes the status; the header goes out with the first Write or when the
  // handler returns. Later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (WriteHeader(200) first if no status was set). For a
  // HEAD request the bytes are counted but not sent.
  virtual boost::asio::awaitable<IOResult> Write(std::span<const char> data) = 0;
  // Write for a small body, without waiting and without a coroutine: true
  // when the writer took all of data (to go out with the header when the
  // handler returns), false when it took none and Write must be used (the
  // body is not small, the header has gone out, or Write would fail). The
  // default takes none.
  virtual bool WriteNow(std::span<const char> data) {
    (void)data;
    return false;
  }
  // Writes data, which must be the bytes of the open file fd at offset (a
  // memory file that stays unchanged, say). A plain TCP connection sends
  // them from the file without copying them through user memory; anything
  // else writes data as Write does.
  virtual boost::asio::awaitable<IOResult> WriteFile(int fd, int64_t offset,
                                                     std::span<const char> data) {
    (void)fd;
    (void)offset;
    co_return co_await Write(data);
  }
  // Deadlines for the connection's reads and writes: a blocked read or write
  // fails once its deadline has passed. The zero Time removes the deadline.
  virtual base::Error SetReadDeadline(base::Time t) = 0;
  virtual base::Error SetWriteDeadline(base::Time t) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
  // What the server calls for each request: serves it as far as it can
  // without waiting, and returns the rest, which the server awaits at once,
  // or nothing when the handler is done. A handler that answers many
  // requests without a wait (with a status and fields only, say) saves a
  // coroutine frame and a resumption for each of them. The default returns
  // ServeHTTP(w, r).
  virtual std::optional<boost::asio::awaitable<void>> Start(ResponseWriter& w, Request& r) {
    return ServeHTTP(w, r);
  }
};

}  // namespace http
