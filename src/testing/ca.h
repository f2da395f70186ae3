// Certificates for tests, made in memory with OpenSSL: a certificate
// authority that issues server certificates, and self-signed certificates.
//
//   testkit::TestCA ca;
//   testkit::KeyPair leaf = ca.Issue({"localhost", "127.0.0.1", "::1"});
//   setenv("SSL_CERT_FILE", ca.WriteCertFile(dir).c_str(), 1);  // trust it
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// A PEM certificate (chain) and its PEM private key.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  // A new P-256 CA key and self-signed CA certificate, valid for a day.
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& CertPEM() const { return ca_.cert_pem; }
  // A server certificate for names (DNS names or IP address literals),
  // signed by this CA, valid for the given number of days.
  KeyPair Issue(const std::vector<std::string>& names, int days = 1) const;
  // Writes CertPEM() to dir/ca.pem and returns that path.
  std::string WriteCertFile(const std::string& dir) const;

 private:
  KeyPair ca_;
};

// An ECDSA P-256 certificate for name (DNS) and 127.0.0.1, signed by its own
// key, valid from an hour ago for a day.
KeyPair SelfSigned(const std::string& name = "localhost");

// A self-signed P-256 certificate with common name name and no alternative
// names, valid for the day that ends at not_after_unix, DER-encoded.
std::string SelfSignedDER(const std::string& name, int64_t not_after_unix);

}  // namespace testkit
