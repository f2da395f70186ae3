// The program's own servers on loopback, as the manager's tests need them,
// and a TLS client handshake.
//
// TLSServer serves HTTPS on 127.0.0.1:port with the manager's TLS settings
// (certificate callback and protocol list) and a handler that answers 200
// "ok"; HTTPServer serves an http::Handler in plain HTTP on 127.0.0.1:port.
// Both are http::Server instances and stop when destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acme/manager.h"
#include "base/error.h"
#include "http/handler.h"
#include "http/server.h"

namespace acme::testing {

class LoopbackServer {
 public:
  // TLS with the given settings.
  static base::Result<std::unique_ptr<LoopbackServer>> StartTLS(uint16_t port,
                                                                const TLSSettings& settings);
  // Plain HTTP with the given handler.
  static base::Result<std::unique_ptr<LoopbackServer>> StartHTTP(
      uint16_t port, std::shared_ptr<http::Handler> handler);
  ~LoopbackServer();

  uint16_t port() const { return port_; }
  // The server's diagnostic lines so far.
  std::vector<std::string> ErrorLog() const;

 private:
  LoopbackServer() = default;
  static base::Result<std::unique_ptr<LoopbackServer>> start(
      uint16_t port, std::shared_ptr<http::Handler> handler,
      std::shared_ptr<const tls::ServerContext> tls);

  uint16_t port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> error_log_;
};

struct HandshakeResult {
  std::string leaf_der;  // the server's certificate
  std::string alpn;      // the negotiated protocol; empty when none
};

// A TLS 1.2+ handshake with 127.0.0.1:port offering server_name and alpn;
// the server's certificate is not verified.
base::Result<HandshakeResult> Handshake(uint16_t port, const std::string& server_name,
                                        const std::vector<std::string>& alpn);

}  // namespace acme::testing
