/*
 * Converts certificate chains between PEM text and DER strings, and checks a chain's first
 * certificate against a private key and a host name. DER strings are the common form: the parser
 * yields them, and the encoder and the leaf check take them with the leaf in front. Failures that
 * are expected clear OpenSSL's error queue, which is per thread and would otherwise carry stale
 * entries into later calls.
 */
#include "acme/chain.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "acme/ossl.h"
#include "tls/keypair.h"

namespace acme {

base::Result<std::vector<std::string>> ParsePEMChain(std::string_view pem) {
  ossl::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return ossl::Error("reading certificates");
  std::vector<std::string> chain;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();  // the end of the text
      break;
    }
    bool is_cert = std::strcmp(name, "CERTIFICATE") == 0;
    // Copied before the buffers are freed, so that the skip and the error return below have
    // nothing left to release.
    std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!is_cert) continue;
    if (!ossl::ParseDER(der)) return ossl::Error("malformed certificate");
    chain.push_back(std::move(der));
  }
  if (chain.empty()) return base::Error::New("no certificate");
  return chain;
}

std::string EncodePEMChain(const std::vector<std::string>& chain_der) {
  std::string out;
  for (const std::string& der : chain_der) {
    ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio(bio.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                  static_cast<long>(der.size()));
    out += ossl::BIOContents(bio.get());
  }
  return out;
}

base::Result<LeafInfo> CheckLeaf(const std::vector<std::string>& chain_der, const EVP_PKEY* key,
                                 std::string_view host) {
  if (chain_der.empty()) return base::Error::New("empty certificate chain");
  ossl::X509Ptr leaf = ossl::ParseDER(chain_der.front());
  if (!leaf) return ossl::Error("malformed leaf certificate");
  EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  // pub is borrowed from leaf and must not be freed. EVP_PKEY_eq gives 1 only for a match; 0 and
  // the negative results (different types, unsupported) are refused alike, as is a null key.
  if (pub == nullptr || key == nullptr || EVP_PKEY_eq(pub, key) != 1) {
    ERR_clear_error();
    return base::Error::New("leaf certificate does not match the private key");
  }
  // The flag keeps the subject's common name out of the check: a certificate that has host only as
  // its CN fails.
  if (X509_check_host(leaf.get(), host.data(), host.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                      nullptr) != 1) {
    ERR_clear_error();
    return base::Error::New("leaf certificate does not name " + std::string(host));
  }
  // The leaf has parsed already: what can fail here is its validity.
  base::Result<tls::Validity> validity = tls::ValidityOf(chain_der.front());
  if (!validity.ok()) return base::Error::New("certificate has an unreadable validity time");
  return LeafInfo{validity->not_before, validity->not_after};
}

}  // namespace acme
