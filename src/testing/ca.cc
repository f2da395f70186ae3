/*
 * Builds X.509 certificates for tests through OpenSSL and hands them out as PEM or DER text. Each
 * one takes the same path: a fresh P-256 key, a blank certificate from newCert, then issuer name,
 * extensions and, last, the signature, which covers all that was set before. TestCA keeps its own
 * certificate and key as PEM and parses them again for each certificate it issues. A failed check
 * throws, and owning pointers free the OpenSSL objects on the way out.
 */
#include "testing/ca.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace testkit {
namespace {

// One deleter for three OpenSSL types; the overload is chosen by the pointer's type.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;
using Bio = std::unique_ptr<BIO, Deleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// The data pointer belongs to the BIO, so the bytes are copied out before the caller's BIO is
// freed.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string certPEM(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(b.get(), c) == 1, "write certificate");
  return bioText(b.get());
}

// No cipher and no passphrase are given, so the key is written unencrypted and can be loaded
// without a prompt.
std::string keyPEM(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  return bioText(b.get());
}

Key readKey(const std::string& pem) {
  // The memory BIO reads straight from pem without copying it, so pem must outlive b, as it does
  // within this call.
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

Cert readCert(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

// Adds one extension, given in the text syntax of OpenSSL's config files. Self-signed callers pass
// the same certificate as cert and issuer. The key identifiers are worked out from these two, so
// the public key must already be set.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the original is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for key with subject CN=cn, still to be given its issuer,
// extensions and signature; valid from an hour ago for days, or for the day
// that ends at not_after_unix when that is set.
Cert newCert(EVP_PKEY* key, const std::string& cn, int days = 1, int64_t not_after_unix = 0) {
  // Shared by all certificates of the process and atomic, so each gets its own serial number even
  // when threads issue at once.
  static std::atomic<long> serial{1};
  Cert c(X509_new());
  // Versions are encoded from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  // Zero stands for "not set", so an end at the Unix epoch itself cannot be asked for. With a time
  // given, days is ignored.
  if (not_after_unix != 0) {
    ASN1_TIME_set(X509_getm_notBefore(c.get()), not_after_unix - 86400);
    ASN1_TIME_set(X509_getm_notAfter(c.get()), not_after_unix);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400L * days);
  }
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

bool isIP(const std::string& s) {
  // 16 bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TestCA::TestCA() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "CA key");
  Cert c = newCert(key.get(), "tarvelo test CA");
  // Issuer and subject are the same name, which marks the certificate as a root.
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  addExt(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Needed for issuing: the "keyid:always" extension in Issue copies this identifier from the CA
  // certificate and fails if there is none.
  addExt(c.get(), c.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(c.get(), key.get(), EVP_sha256()) > 0, "sign CA");
  ca_.cert_pem = certPEM(c.get());
  ca_.key_pem = keyPEM(key.get());
}

TestCA::~TestCA() = default;

KeyPair TestCA::Issue(const std::vector<std::string>& names, int days) const {
  Key ca_key = readKey(ca_.key_pem);
  Cert ca_cert = readCert(ca_.cert_pem);
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "server key");
  Cert c = newCert(key.get(), names.empty() ? "test server" : names[0], days);
  // The issuer must match the CA's subject exactly, or a verifier cannot build the chain.
  X509_set_issuer_name(c.get(), X509_get_subject_name(ca_cert.get()));
  addExt(c.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(c.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  addExt(c.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  addExt(c.get(), ca_cert.get(), NID_subject_key_identifier, "hash");
  addExt(c.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const std::string& n : names) {
    if (!san.empty()) san += ",";
    san += (isIP(n) ? "IP:" : "DNS:") + n;
  }
  if (!san.empty()) addExt(c.get(), ca_cert.get(), NID_subject_alt_name, san);
  // Signed with the CA's key, not the new one; the new key is returned to the caller with the
  // certificate.
  check(X509_sign(c.get(), ca_key.get(), EVP_sha256()) > 0, "sign server certificate");
  return KeyPair{certPEM(c.get()), keyPEM(key.get())};
}

std::string TestCA::WriteCertFile(const std::string& dir) const {
  std::string path = dir + "/ca.pem";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ca_.cert_pem;
  // The flush brings out write errors before the path is returned, and a file that could not be
  // opened fails here as well.
  check(static_cast<bool>(out.flush()), "write CA file");
  return path;
}

KeyPair SelfSigned(const std::string& name) {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "self-signed key");
  Cert c = newCert(key.get(), name);
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  addExt(c.get(), c.get(), NID_subject_alt_name, "DNS:" + name + ",IP:127.0.0.1");
  check(X509_sign(c.get(), key.get(), EVP_sha256()) > 0, "sign self-signed certificate");
  return KeyPair{certPEM(c.get()), keyPEM(key.get())};
}

std::string SelfSignedDER(const std::string& name, int64_t not_after_unix) {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "self-signed key");
  Cert c = newCert(key.get(), name, 1, not_after_unix);
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  check(X509_sign(c.get(), key.get(), EVP_sha256()) > 0, "sign self-signed certificate");
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, which is why it is copied and then
  // released with OPENSSL_free.
  int n = i2d_X509(c.get(), &der);
  check(n > 0, "encode certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace testkit
