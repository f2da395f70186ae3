/*
 * Turns key text into a key map in three layers. ParsePublicKeys cuts the text into lines and
 * hands each key line to AddPublicKey, which has ParseKey split and decode it, then checks for a
 * duplicate and inserts. The first error travels back up unchanged, and the partly built map is
 * dropped.
 */
#include "token/keyline.h"

#include <algorithm>

#include "base/quote.h"
#include "base/text.h"
#include "token/base64.h"

namespace token {

const base::Error kKeyLineTooLong = base::Error::New("bufio.Scanner: token too long");

namespace {

std::string keyPrefix(std::string_view kid) { return "key " + base::Quote(kid) + ": "; }

}  // namespace

base::Result<std::pair<std::string, std::vector<uint8_t>>> ParseKey(std::string_view line,
                                                                    size_t size) {
  std::string_view trimmed = base::TrimSpace(line);
  // The first ":" splits the line; a later one lands in the key part, where the base64 decoder
  // refuses it.
  size_t colon = trimmed.find(':');
  // White space around the ":" belongs to neither the key id nor the key.
  std::string_view kid =
      base::TrimSpace(trimmed.substr(0, colon == std::string_view::npos ? 0 : colon));
  if (colon == std::string_view::npos || kid.empty() ||
      kid.find_first_of(" \t") != std::string_view::npos) {
    // Quotes line, not trimmed, so the message shows the input with its outer white space.
    return base::Error::New(keyPrefix(line) + "want kid:base64");
  }
  auto decoded = DecodeStd(base::TrimSpace(trimmed.substr(colon + 1)));
  if (!decoded.ok()) return base::Wrap(keyPrefix(kid), decoded.error());
  if (decoded->size() != size) {
    return base::Error::New(keyPrefix(kid) + "got " + std::to_string(decoded->size()) +
                            " bytes, want " + std::to_string(size));
  }
  return std::make_pair(std::string(kid), std::move(decoded).value());
}

base::Error AddPublicKey(KeyMap* keys, std::string_view line) {
  auto parsed = ParseKey(line, kPublicKeySize);
  if (!parsed.ok()) return parsed.error();
  auto& [kid, bytes] = *parsed;
  if (keys->contains(kid)) return base::Error::New(keyPrefix(kid) + "duplicate kid");
  PublicKey key;
  // ParseKey has accepted exactly kPublicKeySize bytes, so this fills key without running past its
  // end.
  std::copy(bytes.begin(), bytes.end(), key.begin());
  keys->emplace(std::move(kid), key);
  return {};
}

base::Result<KeyMap> ParsePublicKeys(std::string_view text) {
  KeyMap keys;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a line feed nl is npos, and substr then takes the whole rest as the last line.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Tested before the carriage return is removed and before comments are skipped, so both count
    // towards the limit.
    if (line.size() > kMaxKeyTextLine) return kKeyLineTooLong;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (base::Error err = AddPublicKey(&keys, line)) return err;
  }
  return keys;
}

}  // namespace token
