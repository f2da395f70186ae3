// Certificate chains and private keys from PEM, and the validity of a leaf.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tls/certificate.h"

namespace tls {

// Reads a PEM certificate chain (leaf first) and a PEM private key from two
// files and checks that the key belongs to the leaf. Errors read well after a
// prefix such as "--cert and --key: ":
//   "open /etc/x.pem: no such file or directory"
//   "tls: failed to find any PEM data in certificate input"
//   "tls: failed to find any PEM data in key input"
//   "tls: failed to parse private key"
//   "tls: private key does not match public key"
base::Result<CertificatePtr> LoadX509KeyPair(const std::string& cert_file,
                                             const std::string& key_file);
// The same from PEM texts.
base::Result<CertificatePtr> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// The end of validity (notAfter) of a DER certificate.
base::Result<base::Time> NotAfter(std::string_view der);

// What an operator wants to know of a certificate.
struct CertificateFacts {
  std::string subject;                 // e.g. "CN=speed.example.com,O=Example"
  std::vector<std::string> dns_names;  // the DNS names of subjectAltName, in order
  base::Time not_after;
};
// The facts of a DER certificate. Errors: "x509: malformed certificate",
// "x509: malformed validity".
base::Result<CertificateFacts> Facts(std::string_view der);

}  // namespace tls
