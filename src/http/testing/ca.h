// A certificate authority for tests, made in memory with OpenSSL.
//
//   http::testing::TestCA ca;
//   http::testing::KeyPair leaf = ca.Issue({"localhost", "127.0.0.1", "::1"});
//   setenv("SSL_CERT_FILE", ca.WriteCertFile(dir).c_str(), 1);  // trust it
#pragma once

#include <string>
#include <vector>

namespace http::testing {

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

}  // namespace http::testing
