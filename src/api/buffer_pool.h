// BufferPool: a thread-safe pool of equally sized byte buffers that keeps
// one idle buffer per thread at hand.
//
// Get hands out the calling thread's own idle buffer when it has one, else a
// shared idle one, else a new one; the buffer returns to the pool when its
// handle is destroyed, to the returning thread first. A thread therefore
// reuses the buffer that is still in its cache. At most max_idle buffers are
// kept idle in all; the rest are freed on return. A thread keeps a buffer of
// one pool at a time; when it ends, its buffer goes back to the shared ones.
//
// Callers that only count bytes (uploads) take a buffer for one read at a
// time, when input is there, and give it back before they wait again: each
// I/O thread then works with one buffer whatever the number of transfers.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace api {

class BufferPool {
 public:
  BufferPool(size_t buffer_size, size_t max_idle);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  struct State;

  // A borrowed buffer; goes back to its pool when destroyed.
  class Buffer {
   public:
    Buffer(Buffer&& other) noexcept : pool_(other.pool_), data_(std::move(other.data_)) {}
    Buffer& operator=(Buffer&&) = delete;
    ~Buffer();
    std::span<char> span() { return {data_.get(), size()}; }
    char* data() { return data_.get(); }
    size_t size() const;

   private:
    friend class BufferPool;
    Buffer(std::shared_ptr<State> pool, std::unique_ptr<char[]> data)
        : pool_(std::move(pool)), data_(std::move(data)) {}
    std::shared_ptr<State> pool_;
    std::unique_ptr<char[]> data_;
  };

  Buffer Get();
  // Buffers kept idle right now, in thread caches and shared.
  size_t Idle() const;
  // Buffers handed out and not yet returned.
  size_t Lent() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace api
