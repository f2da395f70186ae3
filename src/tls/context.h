// TLS server contexts.
//
// A context holds the settings shared by every server-side TLS connection of
// one HTTPS server: minimum version TLS 1.2, the application protocols (ALPN)
// offered, and where certificates come from: one fixed certificate, a
// per-handshake callback that answers at once, or a per-handshake callback
// that may answer later:
//
//   tls::ServerConfig own;
//   own.certificate = *tls::LoadX509KeyPair("cert.pem", "key.pem");
//   auto ctx = tls::ServerContext::New(own);
//
//   tls::ServerConfig automatic;
//   automatic.get_certificate_async = issuer_callback;
//   automatic.alpn_protocols = {"h2", "http/1.1", "acme-tls/1"};
//   auto ctx = tls::ServerContext::New(automatic);
//
// The servers speak HTTP/1.1 only, so "h2" is dropped from the protocol list
// and "http/1.1" is always offered. The server chooses, in its own order of
// preference, the first protocol that the client offers; "acme-tls/1" is
// chosen only when the client offers exactly that one protocol (a
// TLS-ALPN-01 validation). A client that offers protocols of which none is
// served fails the handshake with "tls: client requested unsupported
// application protocols ([h2])".
//
// With a callback, every handshake collects the client hello (tls::ClientHello)
// and asks the callback for the certificate on the connection's I/O thread:
// the synchronous one answers in the call (ServerSession::ResolveCertificate);
// the asynchronous one may answer later from any thread, and the connection
// waits for the answer without holding a thread, under its handshake
// deadline (ServerSession::RequestCertificate, SetCertificate). An error of
// the callback aborts the handshake and becomes its error text.
// The parsed certificate objects are cached per tls::Certificate, so a
// callback that returns the same certificate again costs no parsing.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tls/certificate.h"

namespace tls {

inline constexpr const char* kALPNHTTP11 = "http/1.1";
inline constexpr const char* kALPNACME = "acme-tls/1";

struct ServerConfig {
  // One of the three; a callback is used before the fixed certificate, and
  // the asynchronous callback before the synchronous one.
  CertificatePtr certificate;
  GetCertificateFunc get_certificate;
  GetCertificateAsyncFunc get_certificate_async;
  // The application protocols in order of preference; "h2" is dropped and
  // "http/1.1" added when missing. Empty: "http/1.1" alone.
  std::vector<std::string> alpn_protocols;
};

class ServerContext {
 public:
  // Errors: "tls: no certificate and no certificate callback", and the
  // reasons a certificate cannot be installed.
  static base::Result<std::shared_ptr<ServerContext>> New(ServerConfig config);
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  SSL_CTX* native() const { return ctx_; }
  // The protocols offered, in order of preference.
  const std::vector<std::string>& alpn_protocols() const { return alpn_; }
  bool HasCallback() const { return get_certificate_ || get_certificate_async_; }
  const GetCertificateFunc& get_certificate() const { return get_certificate_; }
  const GetCertificateAsyncFunc& get_certificate_async() const { return get_certificate_async_; }

 private:
  ServerContext() = default;
  SSL_CTX* ctx_ = nullptr;
  std::vector<std::string> alpn_;
  GetCertificateFunc get_certificate_;
  GetCertificateAsyncFunc get_certificate_async_;
  // The parsed form of a fixed certificate, released after SSL_CTX_free
  // (see UseCertificate).
  std::shared_ptr<const void> parsed_;
};

// Installs a certificate chain and key on a connection (used for the
// callback's answers). Parsed objects are cached per Certificate, and shared
// by every connection that uses it. The returned handle holds the
// connection's parsed objects; release it after SSL_free, so that the last
// release of a shared X509, on whichever thread, is ordered after every
// connection's use of it by a reference count that the thread sanitizer
// sees (OpenSSL's own counts are atomics in an uninstrumented library).
base::Result<std::shared_ptr<const void>> UseCertificate(SSL* ssl, const CertificatePtr& cert);

}  // namespace tls
