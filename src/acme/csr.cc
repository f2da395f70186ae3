/*
 * Builds a certificate request with OpenSSL: the subject and the extension are filled in, then the
 * public key is set, and the whole is signed and encoded as DER. The signature covers the other
 * fields, so anything added must go in before X509_REQ_sign.
 */
#include "acme/csr.h"

#include "acme/ossl.h"

namespace acme {

base::Result<std::string> CreateCSR(const EVP_PKEY* key, std::string_view domain) {
  ossl::X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return ossl::Error("creating a CSR");
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(domain.data()),
                                 static_cast<int>(domain.size()), -1, 0) != 1) {
    return ossl::Error("creating a CSR");
  }
  std::string san = "DNS:" + std::string(domain);
  ossl::X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
  if (!ext) return ossl::Error("creating a CSR");
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, ext.get());
  int added = X509_REQ_add_extensions(req.get(), exts);
  // Frees the stack alone: ext still owns the extension, and the request holds its own encoded
  // copy.
  sk_X509_EXTENSION_free(exts);
  if (added != 1 || X509_REQ_set_pubkey(req.get(), const_cast<EVP_PKEY*>(key)) != 1 ||
      X509_REQ_sign(req.get(), const_cast<EVP_PKEY*>(key), EVP_sha256()) <= 0) {
    return ossl::Error("creating a CSR");
  }
  // A null buf makes i2d allocate the output, which must be released with OPENSSL_free after
  // copying.
  unsigned char* buf = nullptr;
  int n = i2d_X509_REQ(req.get(), &buf);
  if (n <= 0) return ossl::Error("encoding a CSR");
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

}  // namespace acme
