// Base64 (RFC 4648) in the two forms that signing keys and tokens use.
//
// The standard alphabet with "=" padding carries key lines ("kid:base64");
// the URL-safe alphabet without padding carries tokens and the "x" member of
// published keys. The URL-safe decoder is strict: "=", any character outside
// the alphabet (line breaks included), a length that cannot be an encoding and
// non-zero leftover bits all fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace token {

// Standard alphabet, padded.
std::string EncodeStd(std::span<const uint8_t> data);

// Decodes standard, padded base64. Line feeds and carriage returns are
// skipped and leftover bits are ignored; any other fault fails with
// "illegal base64 data at input byte N", N the offset of the first character
// that cannot be part of a valid encoding (the input length when padding is
// missing at the end).
base::Result<std::vector<uint8_t>> DecodeStd(std::string_view text);

// URL-safe alphabet, unpadded.
std::string EncodeRawURL(std::span<const uint8_t> data);

// The number of bytes that `chars` characters of unpadded base64 decode to;
// nullopt for a length that no encoding has (a remainder of 1 modulo 4).
std::optional<size_t> RawDecodedLen(size_t chars);

// Strictly decodes unpadded URL-safe base64 into out, which must hold
// RawDecodedLen(text.size()) bytes. Returns false on any fault.
bool DecodeRawURLStrict(std::string_view text, uint8_t* out);

// Strictly decodes unpadded URL-safe base64; nullopt on any fault.
std::optional<std::vector<uint8_t>> DecodeRawURLStrict(std::string_view text);

}  // namespace token
