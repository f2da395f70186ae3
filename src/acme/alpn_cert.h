// The TLS-ALPN-01 validation certificate (RFC 8737).
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "tls/certificate.h"

namespace acme {

// The application protocol of TLS-ALPN-01 validation handshakes.
inline constexpr std::string_view kACMETLSProtocol = "acme-tls/1";

// A self-signed certificate with a fresh ECDSA P-256 key for the one DNS name
// domain, carrying the critical id-pe-acmeIdentifier extension
// (1.3.6.1.5.5.7.1.31) whose value is the DER OCTET STRING of the SHA-256
// digest of key_authorization. Valid from an hour before now for a day.
base::Result<tls::CertificatePtr> TLSALPN01Certificate(std::string_view domain,
                                                       std::string_view key_authorization,
                                                       base::Time now);

}  // namespace acme
