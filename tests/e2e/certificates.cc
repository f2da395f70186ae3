/*
 * Puts the CA certificate and a newly issued certificate with its key into dir, keeping their
 * paths.
 */
#include "e2e/certificates.h"

namespace e2e {

OwnCertificate::OwnCertificate(const std::vector<std::string>& names, int days) {
  ca_file = ca.WriteCertFile(dir.path());
  testkit::KeyPair pair = ca.Issue(names, days);
  cert = dir.Write("cert.pem", pair.cert_pem);
  key = dir.Write("key.pem", pair.key_pem);
}

}  // namespace e2e
