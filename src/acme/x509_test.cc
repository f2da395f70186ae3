// The certificates and requests the manager makes or accepts: the CSR, the
// TLS-ALPN-01 validation certificate and chains in PEM.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "acme/alpn_cert.h"
#include "acme/chain.h"
#include "acme/csr.h"
#include "acme/key.h"
#include "acme/ossl.h"

namespace acme {
namespace {

// Entries of other kinds become "<other>" instead of being skipped, so comparing with a one-name
// list also fails when an IP address or the like was added.
std::vector<std::string> dnsNames(const GENERAL_NAMES* names) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                       ASN1_STRING_length(gn->d.dNSName));
    } else {
      out.emplace_back("<other>");
    }
  }
  return out;
}

// Decodes the DER again with OpenSSL and checks the key, the signature and the names from the
// parsed request, not from what CreateCSR was given.
TEST(CSR, SignedForTheOneName) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key.ok());
  auto der = CreateCSR(key->get(), "speed.example.com");
  ASSERT_TRUE(der.ok()) << der.error().Text();
  // d2i_X509_REQ advances the pointer it gets, so it works on a copy.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<X509_REQ, ossl::Deleter<X509_REQ_free>> req(
      d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
  ASSERT_TRUE(req);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  EXPECT_EQ(EVP_PKEY_eq(pub, key->get()), 1);
  // X509_REQ_verify returns 1 for a good signature, 0 for a bad one and a negative number on
  // errors, so the test compares with 1 and not with true.
  EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA256);

  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  ossl::GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr)));
  // names is a decoded structure of its own, so the extensions can go now. Freeing them before the
  // ASSERT matters, because a failing ASSERT leaves the function at once.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  ASSERT_TRUE(names);
  EXPECT_EQ(dnsNames(names.get()), std::vector<std::string>{"speed.example.com"});
}

// The extension is compared byte for byte with a digest computed here, and the times with the
// fixed now that was passed in, so the clock does not influence the expected values.
TEST(TLSALPN01Certificate, CarriesTheCriticalDigestOfTheKeyAuthorization) {
  base::Time now = base::Time::FromUnix(1'800'000'000);
  const std::string key_auth = "token-abc.thumbprint-xyz";
  auto cert = TLSALPN01Certificate("alpn.example.test", key_auth, now);
  ASSERT_TRUE(cert.ok()) << cert.error().Text();
  ASSERT_EQ((*cert)->chain_der.size(), 1u);
  ossl::X509Ptr x = ossl::ParseDER((*cert)->chain_der[0]);
  ASSERT_TRUE(x);

  // The one DNS name, a key that matches, self-signed.
  ossl::GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr)));
  ASSERT_TRUE(names);
  EXPECT_EQ(dnsNames(names.get()), std::vector<std::string>{"alpn.example.test"});
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x.get()), (*cert)->key.get()), 1);
  // Verifying against the certificate's own public key is what shows it is self-signed.
  EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1);
  EXPECT_TRUE(IsP256((*cert)->key.get()));

  // id-pe-acmeIdentifier: critical, value = DER OCTET STRING of SHA-256.
  ossl::ASN1ObjectPtr oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  // Starting at -1 searches from the first extension. The result is an index, and 0 is a valid
  // one; a negative value means not found.
  int idx = X509_get_ext_by_OBJ(x.get(), oid.get(), -1);
  ASSERT_GE(idx, 0);
  X509_EXTENSION* ext = X509_get_ext(x.get(), idx);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                    ASN1_STRING_length(data));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key_auth.data()), key_auth.size(), digest);
  // The value is 34 bytes: tag 0x04, length 0x20 = 32, then the digest. This inner OCTET STRING
  // sits inside the one that X.509 wraps around extension values.
  EXPECT_EQ(value, std::string("\x04\x20", 2) + std::string(reinterpret_cast<char*>(digest), 32));

  // Valid around now.
  auto info = CheckLeaf((*cert)->chain_der, (*cert)->key.get(), "alpn.example.test");
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_TRUE(info->not_before.Before(now));
  EXPECT_TRUE(now.Before(info->not_after));
  // The expiry kept beside the chain must equal the one read back from the certificate.
  EXPECT_EQ((*cert)->leaf_not_after, info->not_after);
}

// The two certificates are unrelated, which shows that ParsePEMChain does not require one to have
// signed the other; it has to return them in the order of the text.
TEST(Chain, PEMRoundTripSkipsOtherBlocks) {
  base::Time now = base::Time::Now();
  auto a = TLSALPN01Certificate("a.example", "x", now);
  auto b = TLSALPN01Certificate("b.example", "y", now);
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<std::string> chain = {(*a)->chain_der[0], (*b)->chain_der[0]};
  auto key_pem = MarshalPrivateKeyPEM((*a)->key.get());
  // The private key comes first, so the parser must pass over a block of another type to reach the
  // certificates.
  std::string text = *key_pem + EncodePEMChain(chain);
  auto back = ParsePEMChain(text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, chain);
}

// First texts that give no chain, then chains that CheckLeaf must turn down. The exact messages
// are compared, so rewording them breaks this test.
TEST(Chain, Refusals) {
  auto a = TLSALPN01Certificate("a.example", "x", base::Time::Now());
  ASSERT_TRUE(a.ok());
  std::string pem = EncodePEMChain((*a)->chain_der);
  EXPECT_FALSE(ParsePEMChain("").ok());
  EXPECT_FALSE(ParsePEMChain("not pem at all").ok());
  // Well-formed PEM, but with no certificate block in it, is an error and not an empty chain.
  EXPECT_FALSE(ParsePEMChain(*MarshalPrivateKeyPEM((*a)->key.get())).ok());
  // A CERTIFICATE block whose contents are not a certificate.
  EXPECT_FALSE(
      ParsePEMChain("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").ok());

  auto other = GenerateP256Key();
  // Name and certificate fit here and only the key is foreign; the next call swaps that round, so
  // each message is tied to one cause.
  auto wrong_key = CheckLeaf((*a)->chain_der, other->get(), "a.example");
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_EQ(wrong_key.error().Text(), "leaf certificate does not match the private key");
  auto wrong_name = CheckLeaf((*a)->chain_der, (*a)->key.get(), "b.example");
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_EQ(wrong_name.error().Text(), "leaf certificate does not name b.example");
  // An empty chain and an element that is not DER must come back as errors.
  EXPECT_FALSE(CheckLeaf({}, (*a)->key.get(), "a.example").ok());
  EXPECT_FALSE(CheckLeaf({"garbage"}, (*a)->key.get(), "a.example").ok());
}

}  // namespace
}  // namespace acme
