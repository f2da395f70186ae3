// The HTTP servers of the serving modes: their settings, how each is served,
// and how they are stopped together.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "http/handler.h"
#include "http/io_pool.h"
#include "http/listener.h"
#include "http/server.h"
#include "tls/context.h"

namespace tarvelo {

// How a server is served on its listener; returns only when the server
// stops, always with an error.
using ServeFunc = std::function<base::Error(http::Server& srv, http::Listener ln)>;

// One HTTP server with its open listener and its serve operation.
struct ServerRun {
  std::shared_ptr<http::Server> srv;
  http::Listener ln;
  ServeFunc serve;
};

// An API server: handler with nothing around it, HTTP/1 only, a 10 s limit
// for reading a request's header, 120 s for an idle keep-alive connection,
// request headers of at most 32768 bytes, no limit for reading a whole
// request or writing a whole response (transfers guard themselves), logger's
// line writer as error log. tls holds the TLS settings for serveTLS (null for
// plain HTTP); io the threads that run the connections.
std::shared_ptr<http::Server> newServer(std::shared_ptr<http::Handler> handler,
                                        const base::LoggerPtr& logger,
                                        std::shared_ptr<const tls::ServerContext> tls,
                                        std::shared_ptr<http::IoPool> io);

// The challenge and redirect server of automatic-certificate mode: the
// certificate manager's handler, a 10 s header read limit, 30 s for an idle
// connection, logger's line writer as error log; the HTTP server's defaults
// otherwise.
std::shared_ptr<http::Server> newChallengeServer(std::shared_ptr<http::Handler> handler,
                                                 const base::LoggerPtr& logger,
                                                 std::shared_ptr<http::IoPool> io);

// Plain HTTP on the listener.
base::Error servePlain(http::Server& srv, http::Listener ln);
// HTTPS on the listener with the server's TLS settings (the certificates
// come from there).
base::Error serveTLS(http::Server& srv, http::Listener ln);

// How long the servers get, together, to finish their requests once the
// process is told to stop.
inline constexpr base::Duration kGracePeriod = 15 * base::kSecond;

// Stops the servers one after the other with one deadline, kGracePeriod from
// now, shared by all: each is shut down gracefully (no new connections, idle
// ones closed, active requests finished) and closed at once, dropping its
// remaining connections, when the deadline passes first. A server that uses
// up the grace period leaves nothing of it for the servers after it. Errors
// are not reported.
void shutdown(const std::vector<ServerRun>& runs);

}  // namespace tarvelo
