// OpenSSL's record buffers from per-thread spares.
//
// A connection gives OpenSSL's read and write buffers back whenever it waits
// for input (a waiting connection holds neither), so every exchange on a
// keep-alive TLS connection makes OpenSSL allocate both again: a 64 KiB read
// buffer and a write buffer of one record, each too large for the
// allocator's per-thread cache, each a trip through its arena. With
// KeepRecordBuffers every thread keeps a few of each, given back by the
// connections it serves, for the next exchange to take again; all other
// allocations of OpenSSL go to malloc as before.
//
// A thread keeps at most kKeep buffers of each kind: enough for the
// exchanges it serves one after the other, not a cache of every waiting
// connection's memory. What a thread keeps is freed when it ends.
#pragma once

#include <cstddef>

namespace tls {

// OpenSSL's input buffer per connection (several records per read), which
// the server contexts set.
inline constexpr size_t kReadBuffer = 64 * 1024;

// What a thread keeps of each kind of buffer.
inline constexpr size_t kKeep = 2;

// Routes OpenSSL's allocations through the spares. Call it first thing in
// the process, before anything uses OpenSSL: once OpenSSL has allocated,
// its allocator cannot change, and false is returned (its allocations then
// stay with malloc, which is only slower).
bool KeepRecordBuffers();

// The allocation functions that KeepRecordBuffers installs, for tests.
namespace record_buffers {
void* Allocate(size_t n);
void* Reallocate(void* p, size_t n);
void Free(void* p);
// How many buffers of each kind (0: read, 1: write) the calling thread keeps.
size_t Kept(int kind);
}  // namespace record_buffers

}  // namespace tls
