#include "acme/jws.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include "acme/key.h"
#include "acme/ossl.h"
#include "base/json.h"

namespace acme {
namespace {

std::string unbase64url(std::string_view s) {
  std::string std64(s);
  for (char& c : std64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (std64.size() % 4 != 0) std64 += '=';
  std::string out(std64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(std64.data()),
                          static_cast<int>(std64.size()));
  EXPECT_GE(n, 0);
  size_t pad = std64.size() - s.size();
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The P-256 key of RFC 7515 appendix A.3.
constexpr char kX[] = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU";
constexpr char kY[] = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
constexpr char kD[] = "jpsQnnGQmL-YBIffH1136cspYG6-0iY7X-fIIlwTgQE";

KeyPtr rfcKey() {
  std::string pub = "\x04" + unbase64url(kX) + unbase64url(kY);
  std::string d = unbase64url(kD);
  ossl::BNPtr priv(BN_bin2bn(reinterpret_cast<const unsigned char*>(d.data()),
                             static_cast<int>(d.size()), nullptr));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return KeyPtr(key, EVP_PKEY_free);
}

TEST(Base64URL, EncodesWithoutPadding) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},
      {std::string("\x00\x00", 2), "AAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64URL(c.in), c.want) << c.in;
}

TEST(JWK, CanonicalFormAndThumbprint) {
  KeyPtr key = rfcKey();
  ASSERT_TRUE(key);
  auto jwk = JWK(key.get());
  ASSERT_TRUE(jwk.ok()) << jwk.error().Text();
  std::string want =
      std::string(R"({"crv":"P-256","kty":"EC","x":")") + kX + R"(","y":")" + kY + R"("})";
  EXPECT_EQ(*jwk, want);

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(want.data()), want.size(), digest);
  std::string thumb = Base64URL(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  EXPECT_EQ(*Thumbprint(key.get()), thumb);
  EXPECT_EQ(*KeyAuthorization(key.get(), "tok-123"), "tok-123." + thumb);
}

TEST(JWK, RefusesOtherKeys) {
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  ASSERT_NE(rsa, nullptr);
  EXPECT_FALSE(JWK(rsa).ok());
  EVP_PKEY_free(rsa);
}

// Verifies a JWS's ES256 signature and returns its decoded protected header.
boost::json::object verify(const std::string& jws, const EVP_PKEY* key, std::string* payload) {
  auto v = base::json::Parse(jws);
  EXPECT_TRUE(v.ok());
  const auto& obj = v->as_object();
  std::string prot(obj.at("protected").as_string());
  std::string pay(obj.at("payload").as_string());
  std::string sig = unbase64url(obj.at("signature").as_string());
  EXPECT_EQ(sig.size(), 64u);
  *payload = unbase64url(pay);

  ossl::ECDSASigPtr ecsig(ECDSA_SIG_new());
  ECDSA_SIG_set0(ecsig.get(),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(ecsig.get(), &der);
  std::string input = prot + "." + pay;
  ossl::MDCtxPtr md(EVP_MD_CTX_new());
  EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(key));
  int ok = EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_len),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size());
  OPENSSL_free(der);
  EXPECT_EQ(ok, 1) << "signature does not verify";
  auto header = base::json::Parse(unbase64url(prot));
  EXPECT_TRUE(header.ok());
  return header->as_object();
}

TEST(SignJWS, NewAccountCarriesTheKeyLaterRequestsTheAccountURL) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key.ok());
  std::string payload;

  auto first = SignJWS(key->get(), "", "nonce-1", "https://ca/new-acct", R"({"a":1})");
  ASSERT_TRUE(first.ok());
  auto h1 = verify(*first, key->get(), &payload);
  EXPECT_EQ(h1.at("alg"), "ES256");
  EXPECT_EQ(h1.at("nonce"), "nonce-1");
  EXPECT_EQ(h1.at("url"), "https://ca/new-acct");
  EXPECT_TRUE(h1.contains("jwk"));
  EXPECT_FALSE(h1.contains("kid"));
  EXPECT_EQ(h1.at("jwk").at("crv"), "P-256");
  EXPECT_EQ(payload, R"({"a":1})");

  auto later = SignJWS(key->get(), "https://ca/acct/7", "nonce-2", "https://ca/order/1", "");
  ASSERT_TRUE(later.ok());
  auto h2 = verify(*later, key->get(), &payload);
  EXPECT_EQ(h2.at("kid"), "https://ca/acct/7");
  EXPECT_FALSE(h2.contains("jwk"));
  EXPECT_EQ(payload, "");  // POST-as-GET
  EXPECT_NE(later->find(R"("payload":"")"), std::string::npos);
}

TEST(SignJWS, SignatureIsAlwaysFixedWidth) {
  // About one signature in 128 has an r or s shorter than 32 bytes; each
  // must still be padded to the 64-byte form that verifies.
  auto key = GenerateP256Key();
  ASSERT_TRUE(key.ok());
  std::string payload;
  for (int i = 0; i < 300; ++i) {
    auto jws = SignJWS(key->get(), "kid", "n" + std::to_string(i), "https://ca/x", "{}");
    ASSERT_TRUE(jws.ok());
    verify(*jws, key->get(), &payload);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Key, PEMRoundTripAndRefusal) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key.ok());
  auto pem = MarshalPrivateKeyPEM(key->get());
  ASSERT_TRUE(pem.ok());
  EXPECT_NE(pem->find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  auto back = ParsePrivateKeyPEM(*pem);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(EVP_PKEY_eq(back->get(), key->get()), 1);

  EXPECT_FALSE(ParsePrivateKeyPEM("garbage").ok());
  EXPECT_FALSE(ParsePrivateKeyPEM(pem->substr(0, pem->size() / 2)).ok());
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  auto rsa_pem = MarshalPrivateKeyPEM(rsa);
  EVP_PKEY_free(rsa);
  auto refused = ParsePrivateKeyPEM(*rsa_pem);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "private key is not an ECDSA P-256 key");
}

}  // namespace
}  // namespace acme
