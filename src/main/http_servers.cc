/*
 * Fills an http::ServerConfig for each kind of server, moves it into a shared http::Server, and
 * later runs or stops that server. Both builders call through logger, so it must not be null. A
 * server runs through servePlain or serveTLS, which fit ServeFunc and take over the listener
 * passed to them; shutdown then works through a list of ServerRun entries in order.
 */
#include "main/http_servers.h"

#include <string>
#include <utility>

namespace tarvelo {

namespace {

// Limits of the API servers.
constexpr base::Duration kReadHeaderTimeout = 10 * base::kSecond;
constexpr base::Duration kIdleTimeout = 120 * base::kSecond;
constexpr size_t kMaxHeaderBytes = 32768;
// The challenge and redirect server keeps idle connections a shorter time.
constexpr base::Duration kChallengeIdleTimeout = 30 * base::kSecond;

}  // namespace

std::shared_ptr<http::Server> newServer(std::shared_ptr<http::Handler> handler,
                                        const base::LoggerPtr& logger,
                                        std::shared_ptr<const tls::ServerContext> tls,
                                        std::shared_ptr<http::IoPool> io) {
  http::ServerConfig cfg;
  cfg.handler = std::move(handler);
  cfg.read_header_timeout = kReadHeaderTimeout;
  cfg.idle_timeout = kIdleTimeout;
  cfg.max_header_bytes = kMaxHeaderBytes;
  cfg.error_log = logger->LineWriter();
  cfg.tls = std::move(tls);
  cfg.io = std::move(io);
  return std::make_shared<http::Server>(std::move(cfg));
}

std::shared_ptr<http::Server> newChallengeServer(std::shared_ptr<http::Handler> handler,
                                                 const base::LoggerPtr& logger,
                                                 std::shared_ptr<http::IoPool> io) {
  http::ServerConfig cfg;
  cfg.handler = std::move(handler);
  cfg.read_header_timeout = kReadHeaderTimeout;
  cfg.idle_timeout = kChallengeIdleTimeout;
  cfg.error_log = logger->LineWriter();
  cfg.io = std::move(io);
  return std::make_shared<http::Server>(std::move(cfg));
}

base::Error servePlain(http::Server& srv, http::Listener ln) { return srv.Serve(std::move(ln)); }

base::Error serveTLS(http::Server& srv, http::Listener ln) { return srv.ServeTLS(std::move(ln)); }

void shutdown(const std::vector<ServerRun>& runs) {
  // This is a point in time, fixed before the loop, not a span per server: if the first server
  // takes 12 s of the 15 s, the second has 3 s left before Close.
  const base::Time deadline = base::Time::Now().Add(kGracePeriod);
  for (const ServerRun& run : runs) {
    if (run.srv->Shutdown(deadline)) run.srv->Close();
  }
}

}  // namespace tarvelo
