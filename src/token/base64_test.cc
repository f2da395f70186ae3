/*
 * Runs both base64 forms against fixed tables. Known vectors pass through the encoder and decoder
 * of each alphabet, faulty padded input must report an exact offset, and faulty unpadded input
 * must yield no value. The tables also pin where the decoders differ: the padded one skips line
 * breaks and ignores leftover bits, while the URL-safe one refuses both.
 */
#include "token/base64.h"

#include <gtest/gtest.h>

namespace token {
namespace {

std::string str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
// The span borrows the characters of s, so the string behind it must outlive the call that reads
// the span.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Base64, RoundTripsKnownVectors) {
  // RFC 4648 section 10, plus bytes that differ between the two alphabets.
  struct Case {
    std::string plain, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  // The last row packs fb ff fe into the 6-bit values 62, 63, 63, 62, the two values whose
  // characters differ between the alphabets.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeStd(bytes(c.plain)), c.std);
    EXPECT_EQ(EncodeRawURL(bytes(c.plain)), c.url);
    auto d = DecodeStd(c.std);
    ASSERT_TRUE(d.ok()) << c.std << ": " << d.error().Text();
    EXPECT_EQ(str(*d), c.plain);
    auto u = DecodeRawURLStrict(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    EXPECT_EQ(str(*u), c.plain);
  }
}

TEST(Base64, StdDecodeNamesFirstBadByte) {
  // "Zm9vYg" fails at 4, where its unfinished second group starts, whereas "Zg=" fails at 3, its
  // length, because only the closing "=" is absent.
  struct Case {
    std::string in;
    std::string want;  // error text, or the decoded text when ok
    bool ok;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 0", false},  // padding missing
      {"Zm9vYg", "illegal base64 data at input byte 4", false},
      {std::string(40, 'A') + "AAA", "illegal base64 data at input byte 40", false},
      {"Zg=", "illegal base64 data at input byte 3", false},
      {"Zg=x", "illegal base64 data at input byte 2", false},
      {"Z===", "illegal base64 data at input byte 1", false},
      {"=", "illegal base64 data at input byte 0", false},
      {"Zm9v!", "illegal base64 data at input byte 4", false},
      {"Zm9v-_", "illegal base64 data at input byte 4", false},  // URL alphabet
      {"Zg==Zg==", "illegal base64 data at input byte 4", false},
      {"Zm8=x", "illegal base64 data at input byte 4", false},
      {"Zm 9v", "illegal base64 data at input byte 2", false},
      {"Zm9v\r\nYmFy\n", "foobar", true},  // line breaks are skipped
      {"Zh==", "f", true},                 // leftover bits are ignored
  };
  for (const auto& c : cases) {
    auto d = DecodeStd(c.in);
    if (c.ok) {
      ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().Text();
      EXPECT_EQ(str(*d), c.want);
    } else {
      ASSERT_FALSE(d.ok()) << c.in;
      EXPECT_EQ(d.error().Text(), c.want) << c.in;
    }
  }
}

TEST(Base64, RawURLStrictRejectsEverythingButTheOneEncoding) {
  // "Zm9vY" has five characters, a remainder of 1 modulo 4. "Zh" ends in value 33, binary 100001,
  // whose low four bits fill no byte and are not zero.
  for (std::string_view in : {"Zg=", "Zg==", "Zm9v=", "+//+", "Zm9", "Zm9v\n", "Zm\r9v", "Z",
                              "Zm9vY", "Zh", "Zm9", "Zm-", "Zm9vYmE?", " Zm9v"}) {
    EXPECT_FALSE(DecodeRawURLStrict(in).has_value()) << in;
  }
  // "Zm9" carries non-zero leftover bits; "Zm8" is the encoding of "fo".
  EXPECT_EQ(str(*DecodeRawURLStrict("Zm8")), "fo");
  EXPECT_EQ(str(*DecodeRawURLStrict("Zg")), "f");
}

}  // namespace
}  // namespace token
