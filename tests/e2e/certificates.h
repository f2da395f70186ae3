// Certificate files for an instance that serves its own certificate.
//
//   e2e::OwnCertificate own({"localhost"});
//   auto t = e2e::Instance::Start({..., "--cert", own.cert, "--key", own.key}, env);
//   e2e::Curl({"--cacert", own.ca_file, ...});
#pragma once

#include <string>
#include <vector>

#include "e2e/process.h"
#include "testing/ca.h"

namespace e2e {

// A certificate authority of the tests and a certificate it issued, as PEM
// files in a directory of their own: ca.pem, cert.pem and key.pem.
struct OwnCertificate {
  // A certificate for names (DNS names or IP address literals), valid for
  // days.
  explicit OwnCertificate(const std::vector<std::string>& names, int days = 1);

  TempDir dir;
  testkit::TestCA ca;
  std::string ca_file, cert, key;  // the paths
};

}  // namespace e2e
