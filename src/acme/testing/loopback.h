// Minimal loopback servers that stand in for the program's HTTPS and HTTP
// servers in the manager's tests, and a TLS client handshake.
//
// TLSServer accepts TLS on 127.0.0.1:port, hands each client hello (server
// name and ALPN list) to a certificate callback and serves what it returns,
// selecting "acme-tls/1" when the client offers it, else "http/1.1" when
// offered. HTTPServer answers each request on 127.0.0.1:port with an
// http::Handler (one request per connection). Both handle one connection at a
// time on their own thread until destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "http/handler.h"
#include "tls/certificate.h"

namespace acme::testing {

class TLSServer {
 public:
  static base::Result<std::unique_ptr<TLSServer>> Start(uint16_t port, tls::GetCertificateFunc get);
  ~TLSServer();
  uint16_t port() const { return port_; }
  // Handshakes that the callback refused.
  int refused() const { return refused_.load(); }

 private:
  TLSServer() = default;
  void loop();
  int fd_ = -1;
  uint16_t port_ = 0;
  tls::GetCertificateFunc get_;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::thread thread_;
  void* ctx_ = nullptr;  // SSL_CTX
};

class HTTPServer {
 public:
  static base::Result<std::unique_ptr<HTTPServer>> Start(uint16_t port,
                                                         std::shared_ptr<http::Handler> handler);
  ~HTTPServer();
  uint16_t port() const { return port_; }

 private:
  HTTPServer() = default;
  void loop();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::shared_ptr<http::Handler> handler_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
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
