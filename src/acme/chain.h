// Certificate chains: PEM text to a list of DER certificates and back, and
// the checks a chain passes before it is served.
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace acme {

// The "CERTIFICATE" blocks of pem as DER, in order; other PEM blocks are
// skipped. No certificate, or one that does not parse, is an error.
base::Result<std::vector<std::string>> ParsePEMChain(std::string_view pem);

// The chain as concatenated "CERTIFICATE" PEM blocks.
std::string EncodePEMChain(const std::vector<std::string>& chain_der);

struct LeafInfo {
  base::Time not_before;
  base::Time not_after;
};

// Parses the first certificate of the chain and checks that its public key is
// the public half of key and that it names host (a DNS subject alternative
// name). Returns its validity period.
base::Result<LeafInfo> CheckLeaf(const std::vector<std::string>& chain_der, const EVP_PKEY* key,
                                 std::string_view host);

}  // namespace acme
