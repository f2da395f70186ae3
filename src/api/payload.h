// The download payload: pseudo-random bytes generated once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace api {

inline constexpr size_t kPayloadSize = 4 << 20;  // 4,194,304 bytes

// kPayloadSize bytes of ChaCha20 keystream under a key of 32 bytes read from
// the operating system's random source: different at every start, no fixed
// pattern. Read-only after construction (the pages are mapped read-only).
class Payload {
 public:
  static std::shared_ptr<const Payload> New();
  ~Payload();
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  const char* data() const { return data_; }
  size_t size() const { return kPayloadSize; }
  std::span<const char> span() const { return {data_, kPayloadSize}; }
  // An unnamed file with the same bytes, for sending without a copy
  // (sendfile); -1 where the system cannot make one.
  int fd() const { return fd_; }

 private:
  Payload() = default;
  char* data_ = nullptr;
  int fd_ = -1;
};

inline std::shared_ptr<const Payload> NewPayload() { return Payload::New(); }

}  // namespace api
