#include "acme/key.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <cstring>

#include "acme/ossl.h"

namespace acme {

base::Result<KeyPtr> GenerateP256Key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return ossl::Error("generating a P-256 key");
  return KeyPtr(key, EVP_PKEY_free);
}

base::Result<std::string> MarshalPrivateKeyPEM(const EVP_PKEY* key) {
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return ossl::Error("encoding a private key");
  }
  return ossl::BIOContents(bio.get());
}

base::Result<KeyPtr> ParsePrivateKeyPEM(std::string_view pem) {
  ossl::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return ossl::Error("reading a private key");
  // An empty passphrase callback: an encrypted key fails instead of prompting.
  auto no_pass = [](char*, int, int, void*) -> int { return 0; };
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass, nullptr);
  if (key == nullptr) return ossl::Error("no private key");
  KeyPtr owned(key, EVP_PKEY_free);
  if (!IsP256(key)) return base::Error::New("private key is not an ECDSA P-256 key");
  return owned;
}

bool IsP256(const EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1) {
    return false;
  }
  return std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0;
}

}  // namespace acme
