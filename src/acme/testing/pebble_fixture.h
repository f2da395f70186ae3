// A Pebble ACME test CA (with pebble-challtestsrv as its DNS, answering
// 127.0.0.1 for every name) on free loopback ports, started and stopped by
// scripts/pebble-env.sh. Validation connects to 127.0.0.1 on http_port()
// (HTTP-01) and tls_port() (TLS-ALPN-01), whatever the name.
//
// Start sets SSL_CERT_FILE of this process to the listener CA, which every
// Pebble of the process shares, so the default HTTP transport trusts the
// ACME API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace acme::testing {

struct PebbleOptions {
  int nonce_reject_percent = 0;   // PEBBLE_WFE_NONCEREJECT
  int authz_reuse_percent = 0;    // PEBBLE_AUTHZREUSE
  int cert_validity_seconds = 0;  // certificateValidityPeriod; 0: Pebble's five years
  // Where TLS-ALPN-01 validation connects; 0: a free port. A CA started
  // again for the same server passes the port of the first.
  uint16_t tls_port = 0;
  // The process whose end stops the CA, even when that process dies without
  // stopping it; 0: this process.
  int owner_pid = 0;
};

// Whether the pebble and pebble-challtestsrv binaries are installed.
bool PebbleInstalled();

class Pebble {
 public:
  static base::Result<std::unique_ptr<Pebble>> Start(const PebbleOptions& opts);
  ~Pebble();  // Stop()

  // Stops both processes and waits until their ports are free.
  void Stop();

  std::string DirectoryURL() const;
  uint16_t http_port() const { return http_port_; }
  uint16_t tls_port() const { return tls_port_; }
  // The pebble process's PID; 0 once stopped.
  int pid() const;
  // Where the script keeps the instance's state (its *.pid files, logs).
  const std::string& state_dir() const { return state_; }
  const std::string& root_pem() const { return root_pem_; }                  // path
  const std::string& intermediate_pem() const { return intermediate_pem_; }  // path

  // `openssl verify` of the chain's leaf against Pebble's root and
  // intermediate; empty when it verifies, else openssl's output.
  base::Error VerifyChain(const std::vector<std::string>& chain_der) const;

 private:
  Pebble() = default;
  base::Error runScript(const std::string& command);

  std::string state_;
  uint16_t acme_port_ = 0, mgmt_port_ = 0, dns_port_ = 0, cts_port_ = 0;
  uint16_t http_port_ = 0, tls_port_ = 0;
  PebbleOptions opts_;
  std::string root_pem_, intermediate_pem_;
  bool running_ = false;
};

}  // namespace acme::testing
