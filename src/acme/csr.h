// Certificate signing requests for the finalisation of an order.
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace acme {

// A DER PKCS#10 request signed with key (SHA-256), for the one DNS name
// domain: the subject's common name and the only subject alternative name.
base::Result<std::string> CreateCSR(const EVP_PKEY* key, std::string_view domain);

}  // namespace acme
