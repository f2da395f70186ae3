#include "api/payload.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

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

// Maps kPayloadSize writable bytes. Page faults are dear, on virtual
// machines above all (touching 4 MiB a page at a time costs milliseconds of
// start-up), so the mapping asks for two huge pages, aligned for them, and is
// populated in one call; where the kernel does neither, the first write
// faults the pages in as usual.
char* mapPayload() {
  constexpr size_t kHuge = 2 << 20;
  static_assert(kPayloadSize % kHuge == 0);
  void* m = mmap(nullptr, kPayloadSize + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (m == MAP_FAILED) std::abort();  // no memory for the one buffer we need
  char* raw = static_cast<char*>(m);
  char* p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHuge - 1) & ~(kHuge - 1));
  if (p > raw) munmap(raw, static_cast<size_t>(p - raw));
  size_t tail = static_cast<size_t>(raw + kPayloadSize + kHuge - (p + kPayloadSize));
  if (tail > 0) munmap(p + kPayloadSize, tail);
  madvise(p, kPayloadSize, MADV_HUGEPAGE);
  madvise(p, kPayloadSize, MADV_POPULATE_WRITE);
  return p;
}

// Writes all of data to fd; false on any failure.
bool writeAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A file holding the payload, for sendfile(2). First an unnamed file in the
// temporary directory: on a disk file system its page cache is made of large
// folios, which the kernel hands to a socket at a fraction of the cost of the
// 4 KiB pages of a memory file (the page lookups alone are an eighth of a
// download's CPU time on loopback). Nobody else can open it: it has no name.
// Where that fails, a memory file, sealed so that nothing can change it.
// -1 (and nothing left open) when neither can be had.
int payloadFile(const char* data, size_t size) {
  const char* tmp = std::getenv("TMPDIR");
  int fd =
      ::open(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (writeAll(fd, data, size)) return fd;
    ::close(fd);
  }
  fd = memfd_create("tarvelo-payload", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (!writeAll(fd, data, size) ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::shared_ptr<const Payload> Payload::New() {
  std::shared_ptr<Payload> payload(new Payload());
  payload->data_ = mapPayload();
  std::array<uint8_t, 32> key = osSeed();
  std::array<uint8_t, 16> iv{};  // counter and nonce start at zero
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()) == 1;
  // The keystream: ChaCha20 of zero bytes, a block of zeros at a time.
  static const unsigned char kZeros[16384] = {};
  unsigned char* p = reinterpret_cast<unsigned char*>(payload->data_);
  for (size_t off = 0; ok && off < kPayloadSize; off += sizeof kZeros) {
    int out_len = 0;
    ok = EVP_EncryptUpdate(ctx, p + off, &out_len, kZeros, static_cast<int>(sizeof kZeros)) == 1 &&
         out_len == static_cast<int>(sizeof kZeros);
  }
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) std::abort();
  // Read-only from here on: no request can change what the others send.
  mprotect(payload->data_, kPayloadSize, PROT_READ);
  payload->fd_ = payloadFile(payload->data_, kPayloadSize);
  return payload;
}

Payload::~Payload() {
  munmap(data_, kPayloadSize);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace api
