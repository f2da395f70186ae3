// The HTTP/1.1 server.
//
//   http::ServerConfig cfg;
//   cfg.handler = api;
//   cfg.read_header_timeout = 10 * base::kSecond;
//   cfg.idle_timeout = 120 * base::kSecond;
//   cfg.max_header_bytes = 32768;
//   cfg.error_log = logger->LineWriter();
//   http::Server srv(cfg);
//   auto ln = http::Listen(":8080");
//   base::Error err = srv.Serve(std::move(*ln));   // blocks; "http: Server closed" after Shutdown
//
// Protocol: HTTP/1.1 (and 1.0) only; over TLS the negotiated protocol is
// "http/1.1" whatever else the client offers, and the cleartext HTTP/2
// preface ("PRI * HTTP/2.0") is refused with 505. Connections persist;
// requests may be pipelined. A request line and header larger than
// max_header_bytes gets 431; a malformed request, a bad percent-encoding in
// the path or a missing Host field gets 400; a transfer coding other than
// chunked gets 501. Responses carry "Date"; "Content-Length" is added when the
// handler set none and its whole body fits the 4 KiB response buffer,
// otherwise the body is chunked (HTTP/1.1) or ends with the connection
// (HTTP/1.0). HEAD responses carry no body. "100 Continue" goes out when the
// handler first reads (or waits for) the body of a request that expects it. A request body
// that the handler left unread is discarded up to 256 KiB before the response
// header goes out; when more remains, the connection closes after the
// response ("Connection: close").
//
// Time limits: the header of a request must arrive within
// read_header_timeout (counted from the end of the TLS handshake, or from the
// first byte of a later request), a kept-alive connection may wait
// idle_timeout for its next request, and a TLS handshake must finish within
// read_header_timeout. There is no limit on reading a whole request or writing
// a whole response: handlers guard their transfers with the connection's read
// and write deadlines (ResponseWriter::SetReadDeadline/SetWriteDeadline). Both
// deadlines are removed when a request ends. What the server writes on its
// own while a body is read ("100 Continue", TLS records the session owes)
// is bounded by the read deadline when no write deadline is set.
//
// Memory: a connection that waits for a request holds no input buffer and
// no TLS record buffers; one that has waited park_after holds no coroutine
// and no request or response state either.
//
// Fairness: a connection that moves bytes as fast as its peer takes them
// gives up its thread after 256 KiB, so that the other connections of
// its thread wait no longer than that behind it.
//
// Threads: connections run as coroutines on an IoPool (one thread per CPU
// the process may use), each on one context of the pool, which one thread
// runs. Serve, Shutdown and Close may be called from any thread.
//
// Diagnostics go to error_log as single lines without a line feed:
//   "http: TLS handshake error from 1.2.3.4:5678: EOF"
//   "http: Accept error: accept tcp [::]:443: accept4: too many open files; retrying in 5ms"
//   "http: panic serving 1.2.3.4:5678: <what>"
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "base/time.h"
#include "http/handler.h"
#include "http/io_pool.h"
#include "http/listener.h"

namespace tls {
class ServerContext;
}

namespace http {

// What Serve and ServeTLS return after Shutdown or Close.
extern const base::Error kServerClosed;  // "http: Server closed"
// What Shutdown returns when its deadline passes first.
extern const base::Error kShutdownTimeout;  // "http: shutdown deadline passed"

struct ServerConfig {
  std::shared_ptr<Handler> handler;
  // Zero: no limit.
  base::Duration read_header_timeout{0};
  // Zero: no limit.
  base::Duration idle_timeout{0};
  // A connection that has waited this long for a request parks: it gives up
  // its coroutine and its request and response state, and waits on (under
  // the same time limit) with only its socket, its TLS session and a small
  // record, taking the rest again when the request comes. Zero: never.
  base::Duration park_after = std::chrono::milliseconds(500);
  // Largest request line plus header fields, in bytes.
  size_t max_header_bytes = 1 << 20;
  // Receives one diagnostic line at a time, from any thread. Empty: standard
  // error.
  std::function<void(std::string_view line)> error_log;
  // The TLS settings for ServeTLS.
  std::shared_ptr<const tls::ServerContext> tls;
  // The threads that run the connections. Empty: a pool of the server's own
  // with one thread per CPU the process may use.
  std::shared_ptr<IoPool> io;
};

class ServerCore;

class Server {
 public:
  explicit Server(ServerConfig config);
  // Closes the server and waits until every connection has ended. Every
  // Serve call must have returned before.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on ln and serves them, until Shutdown or Close (then
  // kServerClosed) or until accepting fails for good (that error). Always
  // returns an error. Temporary accept failures such as running out of file
  // descriptors are logged and retried after a pause of 5 ms, doubling up to
  // 1 s.
  base::Error Serve(Listener ln);
  // The same over TLS with config.tls.
  base::Error ServeTLS(Listener ln);

  // Stops accepting, closes idle connections and waits until the active ones
  // have finished their requests; kShutdownTimeout when the deadline passes
  // first (the remaining connections then stay open; Close drops them).
  // Blocks the calling thread: never call it from a handler.
  base::Error Shutdown(base::Time deadline);
  // Stops accepting and drops every connection at once.
  void Close();

  // The connections open now (accepted and not yet closed, TLS handshakes
  // included), and the most that were open at once since the previous call
  // or the start; the next period starts at the number open now.
  struct ConnectionCounts {
    int64_t open = 0;
    int64_t peak = 0;
  };
  ConnectionCounts TakeConnectionCounts();

 private:
  std::shared_ptr<ServerCore> core_;
};

}  // namespace http
