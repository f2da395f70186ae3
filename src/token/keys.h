// The key map: trusted Ed25519 public keys by key id.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace token {

inline constexpr size_t kPublicKeySize = 32;
using PublicKey = std::array<uint8_t, kPublicKeySize>;

// Key id (compared exactly) to 32-byte Ed25519 public key. Never changed once
// handed to the verifier.
using KeyMap = std::unordered_map<std::string, PublicKey>;

}  // namespace token
