/*
 * Checks how Parse turns JSON key set documents into a map of Ed25519 public keys by key id. The
 * fixture's two signing keys supply both the text put into the documents and, through KeyMapOf,
 * the maps expected back. One half pins down what is accepted or silently skipped, the other what
 * makes the whole document fail, and with which of two errors. A final randomised test damages a
 * valid document and requires the same two outcomes: a non-empty map or one of those errors.
 */
#include "keyset/document.h"

#include <gtest/gtest.h>

#include <random>

#include "token/base64.h"
#include "token/testing.h"

namespace keyset {
namespace {

using token::testkit::SigningKey;

// Joins the pieces without any JSON escaping, so an argument holding a quote or a backslash would
// break the document instead of testing the value.
std::string jwk(std::string_view kty, std::string_view crv, std::string_view kid,
                std::string_view x) {
  return "{\"kty\":\"" + std::string(kty) + "\",\"crv\":\"" + std::string(crv) + "\",\"kid\":\"" +
         std::string(kid) + "\",\"x\":\"" + std::string(x) + "\"}";
}

class DocumentTest : public ::testing::Test {
 protected:
  SigningKey a_ = SigningKey::Generate("a");
  SigningKey b_ = SigningKey::Generate("b");
  // Members are initialised in order of declaration, so a_ and b_ must stay above the two
  // encodings made from them.
  std::string xa_ = token::EncodeRawURL(a_.Public());
  std::string xb_ = token::EncodeRawURL(b_.Public());
};

TEST_F(DocumentTest, ReadsEd25519Keys) {
  auto keys = Parse(token::testkit::KeySetDocument({a_, b_}));
  ASSERT_TRUE(keys.ok()) << keys.error().Text();
  EXPECT_EQ(*keys, token::testkit::KeyMapOf({a_, b_}));

  // Member names in any letter case; other members ignored.
  auto lenient = Parse(R"({"Keys":[{"KTY":"OKP","Crv":"Ed25519","KID":"a","X":")" + xa_ +
                       R"(","use":"sig","alg":"EdDSA"}],"other":1})");
  ASSERT_TRUE(lenient.ok()) << lenient.error().Text();
  EXPECT_EQ(*lenient, token::testkit::KeyMapOf({a_}));
}

TEST_F(DocumentTest, SkipsUnusableElements) {
  std::string rsa = R"({"kty":"RSA","kid":"r","n":"AQAB","e":"AQAB"})";
  std::string x32 = xb_;
  // 31 and 33 bytes encode to 42 and 44 well-formed characters, so only the decoded length can
  // rule these two out.
  std::string x31 = token::EncodeRawURL(std::vector<uint8_t>(31, 1));
  std::string x33 = token::EncodeRawURL(std::vector<uint8_t>(33, 1));
  std::string std_alphabet = token::EncodeStd(b_.Public());  // may carry "+" or "/" and "="
  // 42 characters carry 252 of the key's 256 bits; the 43rd adds the last 4 and has 2 bits to
  // spare. "B" is 000001, which leaves 01 in those spare bits.
  std::string leftover = x32.substr(0, 42) + "B";            // non-zero leftover bits
  // Each unusable element with a text id has one of its own, so accepting it would add an entry
  // and fail the comparison below. The usable key comes after them, which shows that skipping goes
  // on to the end of the list.
  std::vector<std::string> elements = {
      rsa,
      jwk("OKP", "X25519", "x1", x32),         // another curve
      jwk("OKP", "Ed25519", "x2", x32 + "="),  // padded
      jwk("okp", "Ed25519", "x3", x32),        // values are compared exactly
      jwk("OKP", "ed25519", "x4", x32),
      jwk("OKP", "Ed25519", "", x32),  // empty kid
      jwk("OKP", "Ed25519", "x5", x31),
      jwk("OKP", "Ed25519", "x6", x33),
      jwk("OKP", "Ed25519", "x7", std_alphabet),
      jwk("OKP", "Ed25519", "x8", leftover),
      jwk("OKP", "Ed25519", "x9", " " + x32),
      R"({"kty":"OKP","crv":"Ed25519","kid":7,"x":")" + x32 + "\"}",
      R"({"kty":"OKP","crv":"Ed25519","kid":"x10","x":null})",
      R"("a string")",
      "42",
      "null",
      "[]",
      jwk("OKP", "Ed25519", "a", xa_),
      jwk("OKP", "Ed25519", "a", xb_),  // a later duplicate: the first wins
  };
  std::string doc = "{\"keys\":[";
  for (size_t i = 0; i < elements.size(); i++) doc += (i ? "," : "") + elements[i];
  doc += "]}";
  auto keys = Parse(doc);
  ASSERT_TRUE(keys.ok()) << keys.error().Text();
  EXPECT_EQ(*keys, token::testkit::KeyMapOf({a_}));
}

// A missing, null or empty "keys" counts as a set without usable keys, while any other non-array
// there, or a top level that is no object, is a reading error.
TEST_F(DocumentTest, Errors) {
  struct Case {
    std::string doc;
    std::string prefix;  // the text starts with this
  } cases[] = {
      {"{}", "no usable Ed25519 key in the set"},
      {R"({"keys":[]})", "no usable Ed25519 key in the set"},
      {R"({"keys":null})", "no usable Ed25519 key in the set"},
      {"{\"keys\":[" + jwk("OKP", "X25519", "a", xa_) + "]}", "no usable Ed25519 key in the set"},
      {"[" + jwk("OKP", "Ed25519", "a", xa_) + "]", "key set: "},
      {"{\"keys\":{\"a\":" + jwk("OKP", "Ed25519", "a", xa_) + "}}", "key set: "},
      {R"({"keys":"abc"})", "key set: "},
      {"null", "key set: "},
      {"", "key set: "},
      {R"({"keys":[)", "key set: "},
      {"{\"keys\":[" + jwk("OKP", "Ed25519", "a", xa_) + "]} trailing", "key set: "},
  };
  for (const auto& c : cases) {
    auto keys = Parse(c.doc);
    ASSERT_FALSE(keys.ok()) << c.doc;
    EXPECT_TRUE(keys.error().Text().starts_with(c.prefix)) << c.doc << ": " << keys.error().Text();
    // The expected prefix also selects the second check: a reading error must hold exactly one
    // cause, the other must match kNoUsableKey.
    if (c.prefix == "key set: ") {
      EXPECT_EQ(keys.error().Causes().size(), 1u) << c.doc;  // the reader's error is wrapped
    } else {
      EXPECT_TRUE(base::Is(keys.error(), kNoUsableKey));
    }
  }
}

// Damaged documents either still yield keys or fail with one of the two
// texts; nothing else happens to them.
TEST_F(DocumentTest, DamagedDocumentsFailCleanly) {
  std::string good = token::testkit::KeySetDocument({a_, b_});
  // The fixed seed gives the same sequence of random numbers in every run.
  std::mt19937 rng(11);
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length. As a plain C string it would end at the NUL and
  // lose the 0xff byte too.
  const std::string alphabet = "{}[]\",:0123456789eE.-+ntrufalsOKPEd25519xkid\\\0\xff"s;
  for (int i = 0; i < 3000; i++) {
    std::string doc = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; e++) {
      // The position may equal the size, which is valid only for an insertion at the end; the
      // overwrite branch therefore tests at < doc.size().
      size_t at = rng() % (doc.size() + 1);
      if (rng() % 2 == 0 && at < doc.size()) {
        doc[at] = alphabet[rng() % alphabet.size()];
      } else {
        doc.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    auto keys = Parse(doc);
    if (keys.ok()) {
      EXPECT_FALSE(keys->empty());
      continue;
    }
    const std::string& text = keys.error().Text();
    EXPECT_TRUE(text.starts_with("key set: ") || base::Is(keys.error(), kNoUsableKey)) << text;
  }
}

}  // namespace
}  // namespace keyset
