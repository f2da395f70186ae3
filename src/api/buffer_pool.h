// BufferPool: a thread-safe pool of equally sized byte buffers.
//
// Get hands out a buffer (a new one when no idle buffer is kept); the buffer
// returns to the pool when its handle is destroyed. At most max_idle buffers
// are kept idle; the rest are freed on return.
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

  // A borrowed buffer; goes back to its pool when destroyed.
  class Buffer {
   public:
    Buffer(Buffer&& other) noexcept : pool_(other.pool_), data_(std::move(other.data_)) {}
    Buffer& operator=(Buffer&&) = delete;
    ~Buffer();
    std::span<char> span() { return {data_.get(), pool_->size_}; }
    char* data() { return data_.get(); }
    size_t size() const { return pool_->size_; }

   private:
    friend class BufferPool;
    Buffer(BufferPool* pool, std::unique_ptr<char[]> data) : pool_(pool), data_(std::move(data)) {}
    BufferPool* pool_;
    std::unique_ptr<char[]> data_;
  };

  Buffer Get();
  size_t buffer_size() const { return size_; }
  // Buffers kept idle right now.
  size_t Idle() const;

 private:
  void put(std::unique_ptr<char[]> data);

  const size_t size_;
  const size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> idle_;  // guarded by mu_
};

}  // namespace api
