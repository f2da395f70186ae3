// The download payload: pseudo-random bytes generated once per process.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace api {

inline constexpr size_t kPayloadSize = 4 << 20;  // 4,194,304 bytes

// kPayloadSize bytes of ChaCha20 keystream under a key of 32 bytes read from
// the operating system's random source: different at every start, no fixed
// pattern.
std::shared_ptr<const std::vector<char>> NewPayload();

}  // namespace api
