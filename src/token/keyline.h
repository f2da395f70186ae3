// Key lines: public keys written as "kid:base64".
//
// A key line is a key id (non-empty, without space, tab or ":"), a ":", and
// the raw Ed25519 public key in standard base64 with "=" padding. White space
// around the line and around the key is ignored. A key text holds one key line
// per line; empty lines and lines starting with "#" are skipped. The bootstrap
// keys and every "--public-key" value use this form.
//
// Errors:
//   "key %q: want kid:base64"        the line, untrimmed, is not kid:base64
//   "key %q: %w"                     kid; the base64 decoder's error
//   "key %q: got %d bytes, want %d"  kid; decoded length; wanted size
//   "key %q: duplicate kid"          kid (AddPublicKey)
//   "bufio.Scanner: token too long"  a line of 64 KiB or more (ParsePublicKeys)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "token/keys.h"

namespace token {

// The longest line that ParsePublicKeys reads, line break excluded.
inline constexpr size_t kMaxKeyTextLine = 64 * 1024 - 1;

// The error of a key text with a line of more than kMaxKeyTextLine bytes.
extern const base::Error kKeyLineTooLong;

// Parses one key line whose key must decode to exactly `size` bytes; returns
// the key id and the key bytes.
base::Result<std::pair<std::string, std::vector<uint8_t>>> ParseKey(std::string_view line,
                                                                    size_t size);

// Parses one key line (a 32-byte key) and adds it to *keys; refuses a key id
// that *keys already holds. On an error *keys is unchanged.
base::Error AddPublicKey(KeyMap* keys, std::string_view line);

// Parses a key text into a new key map. Stops at the first bad line. Lines end
// at a line feed; a carriage return before it is dropped.
base::Result<KeyMap> ParsePublicKeys(std::string_view text);

}  // namespace token
