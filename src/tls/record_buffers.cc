#include "tls/record_buffers.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdlib>

#include "base/thread_spares.h"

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

template <int Kind>
using spares = base::ThreadSpares<kKinds[Kind].block, kKeep, base::MallocFree>;

}  // namespace

void* Allocate(size_t n) {
  if (n == 0) return nullptr;  // as OpenSSL's own
  switch (kindOfRequest(n)) {
    case 0:
      return spares<0>::Take();
    case 1:
      return spares<1>::Take();
    default:
      return std::malloc(n);
  }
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
  switch (kindOfBlock(p)) {
    case 0:
      spares<0>::Give(p);
      break;
    case 1:
      spares<1>::Give(p);
      break;
    default:
      std::free(p);
  }
}

size_t Kept(int kind) { return kind == 0 ? spares<0>::Kept() : spares<1>::Kept(); }

}  // namespace record_buffers

namespace {

void* allocate(size_t n, const char*, int) { return record_buffers::Allocate(n); }
void* reallocate(void* p, size_t n, const char*, int) { return record_buffers::Reallocate(p, n); }
void release(void* p, const char*, int) { record_buffers::Free(p); }

}  // namespace

bool KeepRecordBuffers() { return CRYPTO_set_mem_functions(allocate, reallocate, release) == 1; }

}  // namespace tls
