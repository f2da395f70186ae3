/*
 * Signs ACME requests as JWS and derives key authorizations for challenges. SignJWS builds the
 * protected header, signs it together with the payload, and turns OpenSSL's DER signature into the
 * fixed-width form JWS requires. JWK supplies both the header of a request without a kid and the
 * input of the thumbprint, so its exact bytes matter. No state is kept between calls: the caller
 * provides a fresh nonce each time.
 */
#include "acme/jws.h"

#include <openssl/core_names.h>
#include <openssl/sha.h>

#include "acme/key.h"
#include "acme/ossl.h"
#include "base/log.h"

namespace acme {

namespace {

std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

base::Result<std::string> coordinate(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return ossl::Error("reading the public key");
  // Takes over the BIGNUM that OpenSSL allocated, so that both returns below free it.
  ossl::BNPtr owned(bn);
  unsigned char buf[32];
  // Pads to the full 32 bytes of a P-256 coordinate; a shorter number would otherwise lose its
  // leading zeros and change the JWK.
  if (BN_bn2binpad(bn, buf, sizeof buf) != sizeof buf) {
    return base::Error::New("public key coordinate out of range");
  }
  return std::string(reinterpret_cast<char*>(buf), sizeof buf);
}

std::string jsonString(std::string_view s) {
  std::string out;
  base::AppendJSONString(&out, s);
  return out;
}

}  // namespace

std::string Base64URL(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length, rounded up: 4 bytes give (16 + 2) / 3 = 6 characters.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                 (uint32_t{static_cast<unsigned char>(data[i + 1])} << 8) |
                 uint32_t{static_cast<unsigned char>(data[i + 2])};
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // No "=" is added for a short rest. One byte fills two characters: "f" (0x66) gives the indexes
  // 25 and 32, so "Zg".
  if (rest == 1) {
    uint32_t v = uint32_t{static_cast<unsigned char>(data[i])} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    // Two bytes fill three characters, the last holding four data bits and two zero bits: "fo"
    // gives "Zm8".
    uint32_t v = (uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                 (uint32_t{static_cast<unsigned char>(data[i + 1])} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

base::Result<std::string> JWK(const EVP_PKEY* key) {
  if (!IsP256(key)) return base::Error::New("account key is not an ECDSA P-256 key");
  auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x.ok()) return x.error();
  auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y.ok()) return y.error();
  // RFC 7638 hashes exactly these members in lexicographic order without spaces; any other layout
  // would give a thumbprint the CA does not compute.
  return R"({"crv":"P-256","kty":"EC","x":")" + Base64URL(*x) + R"(","y":")" + Base64URL(*y) +
         R"("})";
}

base::Result<std::string> Thumbprint(const EVP_PKEY* key) {
  auto jwk = JWK(key);
  if (!jwk.ok()) return jwk.error();
  return Base64URL(sha256(*jwk));
}

base::Result<std::string> KeyAuthorization(const EVP_PKEY* key, std::string_view token) {
  auto thumb = Thumbprint(key);
  if (!thumb.ok()) return thumb.error();
  return std::string(token) + "." + *thumb;
}

base::Result<std::string> SignJWS(const EVP_PKEY* key, std::string_view kid, std::string_view nonce,
                                  std::string_view url, std::string_view payload) {
  std::string header = R"({"alg":"ES256",)";
  // An empty kid means that there is no account URL to refer to, so the public key itself goes
  // into the header.
  if (kid.empty()) {
    auto jwk = JWK(key);
    if (!jwk.ok()) return jwk.error();
    header += R"("jwk":)" + *jwk;
  } else {
    header += R"("kid":)" + jsonString(kid);
  }
  header += R"(,"nonce":)" + jsonString(nonce) + R"(,"url":)" + jsonString(url) + "}";

  std::string protected64 = Base64URL(header);
  // An empty payload stays an empty string, which is how ACME marks a POST-as-GET.
  std::string payload64 = Base64URL(payload);
  // The signature covers the encoded text, so these same two strings must go into the result
  // unchanged.
  std::string input = protected64 + "." + payload64;

  ossl::MDCtxPtr md(EVP_MD_CTX_new());
  size_t der_len = 0;
  if (!md ||
      EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(key)) !=
          1 ||
      EVP_DigestSign(md.get(), nullptr, &der_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return ossl::Error("signing a request");
  }
  std::string der(der_len, '\0');
  // The call above only asked for the largest possible size. This one signs and sets der_len to
  // the real length, which may be smaller, so decoding goes by der_len and not by der.size().
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return ossl::Error("signing a request");
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return ossl::Error("decoding a signature");
  // Both numbers remain owned by sig: they must not be freed here, and sig must outlive their use.
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  unsigned char raw[64];
  // ES256 wants r and s side by side, 32 bytes each with leading zeros, whereas the length of a
  // DER signature varies.
  if (BN_bn2binpad(r, raw, 32) != 32 || BN_bn2binpad(s, raw + 32, 32) != 32) {
    return base::Error::New("signature out of range");
  }
  std::string signature64 = Base64URL(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  return R"({"protected":")" + protected64 + R"(","payload":")" + payload64 + R"(","signature":")" +
         signature64 + R"("})";
}

}  // namespace acme
