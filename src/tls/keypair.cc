/*
 * Turns PEM text or files into a Certificate that holds its chain as DER strings in input order,
 * and reads facts back out of such DER. LoadX509KeyPair reads both files and passes their text to
 * X509KeyPair, which collects the certificates, parses the key and checks that it belongs to the
 * first certificate. The parsed X509 objects live only within a call; the key is kept, shared, in
 * the result.
 */
#include "tls/keypair.h"

#include <errno.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace tls {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because the calls below may change errno.
    int err = errno;
    char buf[256];
    std::string text = strerror_r(err, buf, sizeof buf);
    // Lowers the first letter to fit behind the path: 'N' (78) + 32 is 'n' (110), so the text
    // reads "no such file or directory".
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
      text[0] = static_cast<char>(text[0] + 32);
    return base::Error::New("open " + path + ": " + text);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Error::New("read " + path + ": input/output error");
  return ss.str();
}

// The BIO reads s in place without copying, so the text must outlive it.
BioPtr memBio(std::string_view s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

std::string toDer(X509* x) {
  // The first call only measures. The second writes and moves p to the end, which is why p is a
  // separate variable.
  int len = i2d_X509(x, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

}  // namespace

base::Result<base::Time> NotAfter(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return base::Error::New("x509: malformed certificate");
  tm t{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &t) != 1) {
    return base::Error::New("x509: malformed validity");
  }
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return base::Time::FromUnix(static_cast<int64_t>(timegm(&t)));
}

// Fails only when the certificate or its end of validity cannot be read. A subject or alternative
// names that cannot be had leave their fields empty.
base::Result<CertificateFacts> Facts(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) {
    ERR_clear_error();
    return base::Error::New("x509: malformed certificate");
  }
  CertificateFacts f;
  tm t{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &t) != 1) {
    ERR_clear_error();
    return base::Error::New("x509: malformed validity");
  }
  f.not_after = base::Time::FromUnix(static_cast<int64_t>(timegm(&t)));

  BioPtr out(BIO_new(BIO_s_mem()));
  // Without ESC_MSB, bytes above 127 stay as they are: an é appears as UTF-8 and not as \C3\A9.
  if (out && X509_NAME_print_ex(out.get(), X509_get_subject_name(x.get()), 0,
                                XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    char* data = nullptr;
    long n = BIO_get_mem_data(out.get(), &data);
    // data points into the BIO's memory, so it is copied before the BIO goes.
    if (n > 0) f.subject.assign(data, static_cast<size_t>(n));
  }

  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = name->d.dNSName;
      // Takes the length from the ASN.1 string, so a zero byte does not cut the name short.
      f.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                               static_cast<size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(names);
  }
  // Errors left by the optional parts would otherwise surface in a later OpenSSL call on this
  // thread.
  ERR_clear_error();
  return f;
}

base::Result<CertificatePtr> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  ERR_clear_error();
  auto cert = std::make_shared<Certificate>();
  {
    BioPtr bio = memBio(cert_pem);
    for (;;) {
      // PEM blocks of other types are skipped, so the key may stand in the same text. Reading
      // stops at the end of input or at a certificate that does not parse, and keeps those before
      // it.
      X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!x) break;
      cert->chain_der.push_back(toDer(x.get()));
    }
    ERR_clear_error();
  }
  if (cert->chain_der.empty()) {
    return base::Error::New("tls: failed to find any PEM data in certificate input");
  }
  // Tells input without any PEM block from a block that is no usable key.
  if (key_pem.find("-----BEGIN") == std::string_view::npos) {
    return base::Error::New("tls: failed to find any PEM data in key input");
  }
  {
    BioPtr bio = memBio(key_pem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    ERR_clear_error();
    if (key == nullptr) return base::Error::New("tls: failed to parse private key");
    cert->key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(cert->chain_der[0].data());
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(cert->chain_der[0].size())));
  if (!leaf) return base::Error::New("tls: failed to parse certificate");
  // Only the first certificate is compared, so the leaf has to lead the input; an intermediate in
  // front ends in this error.
  if (X509_check_private_key(leaf.get(), cert->key.get()) != 1) {
    ERR_clear_error();
    return base::Error::New("tls: private key does not match public key");
  }
  auto not_after = NotAfter(cert->chain_der[0]);
  // An unreadable date is no failure here; leaf_not_after just stays empty.
  if (not_after.ok()) cert->leaf_not_after = *not_after;
  return CertificatePtr(std::move(cert));
}

base::Result<CertificatePtr> LoadX509KeyPair(const std::string& cert_file,
                                             const std::string& key_file) {
  // The certificate file is read first, so its error is the one returned when both files are
  // missing.
  auto cert_pem = readFile(cert_file);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = readFile(key_file);
  if (!key_pem.ok()) return key_pem.error();
  return X509KeyPair(*cert_pem, *key_pem);
}

}  // namespace tls
