#include "api/buffer_pool.h"

#include <atomic>
#include <utility>

namespace api {

// What the pool, its buffers and the thread caches share: the pool may go
// before a thread that still caches one of its buffers.
struct BufferPool::State {
  State(size_t size, size_t max_idle) : size(size), max_idle(max_idle) {}

  // Keeps data idle in the shared list if the pool has room for it.
  void giveBack(std::unique_ptr<char[]> data) {
    std::lock_guard lock(mu);
    if (idle.size() + cached < max_idle) idle.push_back(std::move(data));
  }

  const size_t size;
  const size_t max_idle;
  std::mutex mu;
  std::vector<std::unique_ptr<char[]>> idle;  // guarded by mu
  size_t cached = 0;                          // idle buffers in thread caches; guarded by mu
  std::atomic<size_t> lent{0};                // handed out, not yet returned
};

namespace {

// The idle buffer a thread keeps, of the pool it returned a buffer to last.
struct threadCache {
  ~threadCache() { clear(); }
  // Hands the buffer back to its pool's shared list.
  void clear() {
    if (!data) return;
    {
      std::lock_guard lock(owner->mu);
      owner->cached--;
    }
    owner->giveBack(std::move(data));
    owner.reset();
  }

  std::shared_ptr<BufferPool::State> owner;
  std::unique_ptr<char[]> data;
};

thread_local threadCache cache;

}  // namespace

BufferPool::BufferPool(size_t buffer_size, size_t max_idle)
    : state_(std::make_shared<State>(buffer_size, max_idle)) {
  state_->idle.reserve(max_idle);
}

size_t BufferPool::Buffer::size() const { return pool_->size; }

BufferPool::Buffer::~Buffer() {
  if (!data_) return;
  State& st = *pool_;
  st.lent.fetch_sub(1, std::memory_order_relaxed);
  // Another pool's buffer in this thread's cache makes room for this one.
  if (cache.data && cache.owner != pool_) cache.clear();
  std::unique_ptr<char[]> drop;  // freed outside the lock
  {
    std::lock_guard lock(st.mu);
    if (st.idle.size() + st.cached >= st.max_idle) {
      drop = std::move(data_);
    } else if (!cache.data) {
      cache.owner = pool_;
      cache.data = std::move(data_);
      st.cached++;
    } else {
      st.idle.push_back(std::move(data_));
    }
  }
}

BufferPool::Buffer BufferPool::Get() {
  State& st = *state_;
  st.lent.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(st.mu);
    if (cache.data && cache.owner == state_) {
      st.cached--;
      cache.owner.reset();
      return Buffer(state_, std::move(cache.data));
    }
    if (!st.idle.empty()) {
      std::unique_ptr<char[]> data = std::move(st.idle.back());
      st.idle.pop_back();
      return Buffer(state_, std::move(data));
    }
  }
  // Not value-initialised: the contents are overwritten by every read.
  return Buffer(state_, std::unique_ptr<char[]>(new char[st.size]));
}

size_t BufferPool::Lent() const { return state_->lent.load(std::memory_order_relaxed); }

size_t BufferPool::Idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size() + state_->cached;
}

}  // namespace api
