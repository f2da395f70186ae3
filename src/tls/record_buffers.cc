#include "tls/record_buffers.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdlib>

namespace tls {
namespace record_buffers {
namespace {

// The two kinds, by the sizes OpenSSL asks for. Its read buffer is the
// contexts' kReadBuffer; its write buffer holds one record of at most 16 KiB
// of plaintext with the largest overhead of any cipher suite, which stays
// below 1 KiB. A kind's buffers are all of its block size.
struct Kind {
  size_t above;  // requests of more than this ...
  size_t block;  // ... and at most this are of the kind
};
constexpr Kind kKinds[] = {
    {kReadBuffer - 4096, kReadBuffer},
    {16 * 1024, 17 * 1024},
};
constexpr int kNone = -1;

int kindOfRequest(size_t n) {
  for (int k = 0; k < 2; ++k) {
    if (n > kKinds[k].above && n <= kKinds[k].block) return k;
  }
  return kNone;
}

// A block of the kind's size has at least that much room, and less than one
// allocator granule more.
int kindOfBlock(void* p) {
  const size_t room = malloc_usable_size(p);
  for (int k = 0; k < 2; ++k) {
    if (room >= kKinds[k].block && room < kKinds[k].block + 64) return k;
  }
  return kNone;
}

class Store {
 public:
  static Store* Mine() {
    if (gone_) return nullptr;
    thread_local Store s;
    return &s;
  }
  void* Take(int k) { return n_[k] > 0 ? blocks_[k][--n_[k]] : nullptr; }
  bool Keep(int k, void* p) {
    if (n_[k] == kKeep) return false;
    blocks_[k][n_[k]++] = p;
    return true;
  }
  size_t Count(int k) const { return n_[k]; }

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  Store() = default;
  // OpenSSL frees the thread's own state after this, straight to free.
  ~Store() {
    gone_ = true;
    for (int k = 0; k < 2; ++k) {
      while (n_[k] > 0) std::free(blocks_[k][--n_[k]]);
    }
  }

  static inline thread_local bool gone_ = false;
  void* blocks_[2][kKeep];
  size_t n_[2] = {0, 0};
};

}  // namespace

void* Allocate(size_t n) {
  if (n == 0) return nullptr;  // as OpenSSL's own
  const int k = kindOfRequest(n);
  if (k == kNone) return std::malloc(n);
  if (Store* s = Store::Mine()) {
    if (void* p = s->Take(k)) return p;
  }
  return std::malloc(kKinds[k].block);
}

void* Reallocate(void* p, size_t n) {
  if (p == nullptr) return Allocate(n);
  if (n == 0) {
    Free(p);
    return nullptr;
  }
  return std::realloc(p, n);
}

void Free(void* p) {
  if (p == nullptr) return;
  const int k = kindOfBlock(p);
  if (k != kNone) {
    if (Store* s = Store::Mine(); s != nullptr && s->Keep(k, p)) return;
  }
  std::free(p);
}

size_t Kept(int kind) {
  Store* s = Store::Mine();
  return s != nullptr ? s->Count(kind) : 0;
}

}  // namespace record_buffers

namespace {

void* allocate(size_t n, const char*, int) { return record_buffers::Allocate(n); }
void* reallocate(void* p, size_t n, const char*, int) { return record_buffers::Reallocate(p, n); }
void release(void* p, const char*, int) { record_buffers::Free(p); }

}  // namespace

bool KeepRecordBuffers() { return CRYPTO_set_mem_functions(allocate, reallocate, release) == 1; }

}  // namespace tls
