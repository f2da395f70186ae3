// What a TLS handshake tells a certificate callback, and what the callback
// gives back.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tls {

// Facts of a client hello, as offered by the client.
struct ClientHello {
  std::string server_name;                  // SNI; empty when none
  std::vector<std::string> alpn_protocols;  // in the client's order
  std::vector<uint16_t> signature_schemes;  // e.g. 0x0403 ecdsa_secp256r1_sha256
  std::vector<uint16_t> supported_curves;   // e.g. 23 (P-256)
  std::vector<uint16_t> cipher_suites;      // e.g. 0xC02B
};

// A certificate chain with its private key.
struct Certificate {
  std::vector<std::string> chain_der;  // leaf first
  std::shared_ptr<EVP_PKEY> key;       // private key
  // The leaf's end of validity when already parsed.
  std::optional<base::Time> leaf_not_after;
};

using CertificatePtr = std::shared_ptr<const Certificate>;

// The per-handshake certificate callback: a certificate or an error. It runs
// on the connection's I/O thread and must answer at once (no disk, no
// network, no waiting on locks held for long).
using GetCertificateFunc = std::function<base::Result<CertificatePtr>(const ClientHello&)>;

// The answer to an asynchronous certificate request. Called once, from any
// thread, at any time; an answer that comes after the handshake has given up
// (its deadline passed, the connection was closed) is dropped.
using CertificateDone = std::function<void(base::Result<CertificatePtr>)>;

// The per-handshake certificate callback for sources that may have to wait
// (a certificate authority at work). It must return at once: it calls done
// before returning when it knows the answer, or later from another thread.
// The hello is valid only during the call. The handshake waits for done
// without holding a thread.
using GetCertificateAsyncFunc = std::function<void(const ClientHello&, CertificateDone)>;

}  // namespace tls
