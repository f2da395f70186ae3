#include "api/buffer_pool.h"

namespace api {

BufferPool::BufferPool(size_t buffer_size, size_t max_idle)
    : size_(buffer_size), max_idle_(max_idle) {
  idle_.reserve(max_idle);
}

BufferPool::Buffer::~Buffer() {
  if (data_) pool_->put(std::move(data_));
}

BufferPool::Buffer BufferPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<char[]> data = std::move(idle_.back());
      idle_.pop_back();
      return Buffer(this, std::move(data));
    }
  }
  // Not value-initialised: the contents are overwritten by every read.
  return Buffer(this, std::unique_ptr<char[]>(new char[size_]));
}

void BufferPool::put(std::unique_ptr<char[]> data) {
  std::lock_guard lock(mu_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(data));
}

size_t BufferPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace api
