/*
 * Builds, in memory, the self-signed certificate that answers a TLS-ALPN-01 challenge. A single
 * function runs straight through: new key, serial, validity, names, two extensions, signature; it
 * hands back the DER together with the key. The OpenSSL objects sit in owning pointers, so an
 * early return needs no cleanup. Signing has to stay last, since the signature covers the fields
 * set before it.
 */
#include "acme/alpn_cert.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "acme/key.h"
#include "acme/ossl.h"

namespace acme {

namespace {

constexpr char kACMEIdentifierOID[] = "1.3.6.1.5.5.7.1.31";

}  // namespace

base::Result<tls::CertificatePtr> TLSALPN01Certificate(std::string_view domain,
                                                       std::string_view key_authorization,
                                                       base::Time now) {
  auto key = GenerateP256Key();
  if (!key.ok()) return key.error();

  ossl::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return ossl::Error("creating a certificate");

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return ossl::Error("random serial");
  // DER integers are signed: a first byte of 0x80 or more would need a zero byte in front, 17
  // bytes in all. Masking turns 0xff into 0x7f and keeps the serial within 16.
  serial_bytes[0] &= 0x7f;
  ossl::BNPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return ossl::Error("creating a certificate");
  }

  time_t start = static_cast<time_t>(now.Unix()) - 3600;
  // Both ends count from start, an hour before now. With now = 100000, start is 96400, and a day
  // plus 3600 s later is 186400, which is now + 86400.
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &start) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 1, 3600, &start)) {
    return ossl::Error("creating a certificate");
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(domain.data()),
                                 static_cast<int>(domain.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key->get()) != 1) {
    return ossl::Error("creating a certificate");
  }

  std::string san = "DNS:" + std::string(domain);
  ossl::X509ExtPtr san_ext(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
  if (!san_ext || X509_add_ext(cert.get(), san_ext.get(), -1) != 1) {
    return ossl::Error("creating a certificate");
  }

  // extnValue holds the DER encoding of Authorization ::= OCTET STRING
  // (SIZE (32)): the tag, the length and the digest.
  unsigned char value[2 + SHA256_DIGEST_LENGTH] = {0x04, SHA256_DIGEST_LENGTH};
  SHA256(reinterpret_cast<const unsigned char*>(key_authorization.data()), key_authorization.size(),
         value + 2);
  ossl::ASN1OctetPtr octets(ASN1_OCTET_STRING_new());
  // The 1 admits only the dotted numeric form, so no table of names is consulted.
  ossl::ASN1ObjectPtr oid(OBJ_txt2obj(kACMEIdentifierOID, 1));
  // octets is the extension's outer string; its 34 bytes of content (04 20, then the digest) are
  // an OCTET STRING again, so the digest is wrapped twice.
  if (!octets || !oid || ASN1_OCTET_STRING_set(octets.get(), value, sizeof value) != 1) {
    return ossl::Error("creating a certificate");
  }
  ossl::X509ExtPtr acme_ext(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), /*crit=*/1, octets.get()));
  if (!acme_ext || X509_add_ext(cert.get(), acme_ext.get(), -1) != 1) {
    return ossl::Error("creating a certificate");
  }

  if (X509_sign(cert.get(), key->get(), EVP_sha256()) <= 0) {
    return ossl::Error("signing a certificate");
  }
  auto out = std::make_shared<tls::Certificate>();
  out->chain_der.push_back(ossl::ToDER(cert.get()));
  out->key = *key;
  // Repeats the notAfter sum from above; the two must change together.
  out->leaf_not_after = base::Time::FromUnix(static_cast<int64_t>(start) + 86400 + 3600);
  return tls::CertificatePtr(std::move(out));
}

}  // namespace acme
