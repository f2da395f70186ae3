#include "api/payload.h"

#include <errno.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace api {

namespace {

// 32 bytes from the kernel's random source, or from OpenSSL's (itself seeded
// from the operating system) should getrandom be unavailable.
std::array<uint8_t, 32> osSeed() {
  std::array<uint8_t, 32> seed{};
  size_t got = 0;
  while (got < seed.size()) {
    ssize_t n = getrandom(seed.data() + got, seed.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < seed.size() && RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    std::abort();  // no randomness at all: nothing sensible to serve
  }
  return seed;
}

}  // namespace

std::shared_ptr<const std::vector<char>> NewPayload() {
  auto payload = std::make_shared<std::vector<char>>(kPayloadSize, 0);
  std::array<uint8_t, 32> key = osSeed();
  std::array<uint8_t, 16> iv{};  // counter and nonce start at zero
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()) == 1;
  // The keystream: ChaCha20 of zero bytes, encrypted in place.
  unsigned char* p = reinterpret_cast<unsigned char*>(payload->data());
  int out_len = 0;
  ok = ok && EVP_EncryptUpdate(ctx, p, &out_len, p, static_cast<int>(kPayloadSize)) == 1 &&
       out_len == static_cast<int>(kPayloadSize);
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) std::abort();
  return payload;
}

}  // namespace api
