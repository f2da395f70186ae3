/*
 * Exercises the key line parser layer by layer: single lines through ParseKey, insertion through
 * AddPublicKey, and whole texts through ParsePublicKeys. Nearly all cases are built from one fixed
 * key and its base64 text, and failures are compared by their full message, so a change of wording
 * or of a reported offset breaks these tests.
 */
#include "token/keyline.h"

#include <gtest/gtest.h>

#include "token/base64.h"

namespace token {
namespace {

// Fills the key with consecutive byte values from first, so testKey(1) is 1 to 32 and testKey(100)
// is 100 to 131; different starts give different keys.
PublicKey testKey(uint8_t first) {
  PublicKey k{};
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(first + i);
  return k;
}
const PublicKey kKey = testKey(1);
// Must stay below kKey, since constants in one source file are initialised in order. The 32 bytes
// encode as 40 characters for the first 30 and "xxx=" for the last two.
const std::string kB64 = EncodeStd(kKey);  // 44 characters ending in "="

TEST(ParseKey, AcceptsWhiteSpaceAroundLineAndColon) {
  for (std::string line : {"k1:" + kB64, "  k1:" + kB64 + "  ", "k1 : \t" + kB64 + " ",
                           "\tk1:" + kB64 + "\r", "k1:" + kB64 + "\r\n"}) {
    auto got = ParseKey(line, 32);
    ASSERT_TRUE(got.ok()) << line << ": " << got.error().Text();
    EXPECT_EQ(got->first, "k1");
    EXPECT_EQ(got->second, std::vector<uint8_t>(kKey.begin(), kKey.end()));
  }
}

TEST(ParseKey, KeyIdTakesAnythingButSpaceTabAndColon) {
  auto got = ParseKey("prov-2026.01_x/y:" + kB64, 32);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->first, "prov-2026.01_x/y");
}

TEST(ParseKey, Errors) {
  // One byte short of and one byte beyond the wanted 32, both in valid base64, so that the size
  // check fails and not the decoder.
  std::string short31 = EncodeStd(std::vector<uint8_t>(31, 7));
  std::string long33 = EncodeStd(std::vector<uint8_t>(33, 7));
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"a b:" + kB64, "key \"a b:" + kB64 + "\": want kid:base64"},
      {"a\tb:" + kB64, "key \"a\\tb:" + kB64 + "\": want kid:base64"},
      {":" + kB64, "key \":" + kB64 + "\": want kid:base64"},
      {" \t :" + kB64, "key \" \\t :" + kB64 + "\": want kid:base64"},
      {"  " + kB64 + " ", "key \"  " + kB64 + " \": want kid:base64"},  // untrimmed
      {"", "key \"\": want kid:base64"},
      {"k1:" + kB64.substr(0, 43), "key \"k1\": illegal base64 data at input byte 40"},
      {"k1:" + kB64 + ":x", "key \"k1\": illegal base64 data at input byte 44"},
      {"k1:", "key \"k1\": got 0 bytes, want 32"},
      {"k1:" + short31, "key \"k1\": got 31 bytes, want 32"},
      {"k1:" + long33, "key \"k1\": got 33 bytes, want 32"},
      {"k\xc3\xa9:" + long33, "key \"k\xc3\xa9\": got 33 bytes, want 32"},
  };
  // Cutting kB64 to 43 characters removes its "=", so the fault is reported at 40, where the last
  // group starts. With ":x" appended the encoding is complete and the fault is at 44, the first
  // character after it.
  for (const auto& c : cases) {
    auto got = ParseKey(c.line, 32);
    ASSERT_FALSE(got.ok()) << c.line;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ParseKey, DecoderErrorStaysRecognisable) {
  auto got = ParseKey("k1:" + kB64.substr(0, 43), 32);
  ASSERT_FALSE(got.ok());
  // The decoder's error must survive as a separate cause, not only as text inside the wrapped
  // message.
  ASSERT_EQ(got.error().Causes().size(), 1u);
  EXPECT_EQ(got.error().Causes()[0].Text(), "illegal base64 data at input byte 40");
}

TEST(AddPublicKey, RefusesDuplicateAndLeavesMapUnchanged) {
  KeyMap keys;
  ASSERT_TRUE(AddPublicKey(&keys, "k1:" + kB64).ok());
  // The second key has different bytes, so the final comparison with kKey would notice an
  // overwrite.
  std::string other = EncodeStd(testKey(100));
  base::Error err = AddPublicKey(&keys, "k1:" + other);
  EXPECT_EQ(err.Text(), "key \"k1\": duplicate kid");
  // "bad" uses valid characters but is an unfinished group of three, hence offset 0.
  EXPECT_EQ(AddPublicKey(&keys, "k2:bad").Text(),
            "key \"k2\": illegal base64 data at input byte 0");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.at("k1"), kKey);
}

TEST(ParsePublicKeys, ReadsLinesSkippingCommentsAndBlanks) {
  std::string k2 = EncodeStd(testKey(50));
  // The indented comment holds colons and would be a bad key line if "#" were looked for before
  // trimming. The blank lines cover a lone line feed and one made of spaces.
  std::string text =
      "# bootstrap keys: kid:base64, one per line\r\n\n   \n"
      "  # indented comment: with colons ::\n"
      "k1:" +
      kB64 +
      "\r\n"
      "\tk2 : " +
      k2;  // last line without a line feed
  auto got = ParsePublicKeys(text);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (KeyMap{{"k1", kKey}, {"k2", testKey(50)}}));

  auto empty = ParsePublicKeys("# only a comment\n\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // An empty text is a valid, empty key map, not an error.
  EXPECT_TRUE(ParsePublicKeys("").ok());
}

// Each text holds one or more faults, and the error must belong to the first. The overlong lines
// consist of "#" to show that even a comment is held to the limit, while "bad" ahead of such a
// line wins.
TEST(ParsePublicKeys, FailsWholeTextAtFirstBadLine) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"# comment\nnot a key\n", "key \"not a key\": want kid:base64"},
      {"k1:" + kB64 + "\nk1:" + kB64 + "\nbad\n", "key \"k1\": duplicate kid"},
      {"k1:" + kB64 + "\n" + std::string(kMaxKeyTextLine + 1, '#') + "\n", kKeyLineTooLong.Text()},
      {std::string(kMaxKeyTextLine + 1, '#'), "bufio.Scanner: token too long"},
      {"bad\n" + std::string(kMaxKeyTextLine + 1, '#'), "key \"bad\": want kid:base64"},
  };
  for (const auto& c : cases) {
    auto got = ParsePublicKeys(c.text);
    // Prints only the start of the text, as some cases exceed 64 KiB.
    ASSERT_FALSE(got.ok()) << c.text.substr(0, 80);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // The longest readable line is one byte shorter; the carriage return counts.
  EXPECT_TRUE(ParsePublicKeys(std::string(kMaxKeyTextLine, '#') + "\nk1:" + kB64).ok());
  EXPECT_TRUE(ParsePublicKeys(std::string(kMaxKeyTextLine, '#')).ok());
  // 65535 characters plus the carriage return make 65536, one over the limit.
  EXPECT_FALSE(ParsePublicKeys(std::string(kMaxKeyTextLine, '#') + "\r\n").ok());
}

}  // namespace
}  // namespace token
