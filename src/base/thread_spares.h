// A thread's spare allocations of one size, for memory that connections take
// and give back many times a second: a waiting connection holds none of it,
// and the next exchange takes it again without a trip through the allocator.
//
// Each I/O thread keeps at most Keep spares of Bytes bytes: enough for the
// exchanges its connections serve at the same time in a burst, not a cache of
// every idle connection's memory. Memory taken on one thread may be given
// back on another. Once the thread's store is destroyed (a connection's
// memory may outlive it at the thread's exit), allocations go straight to
// the Memory's allocator: operator new and delete, or malloc and free for
// memory that its users give to free(3).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace base {

struct NewDelete {
  static void* Make(size_t n) { return ::operator new(n); }
  static void Drop(void* p) { ::operator delete(p); }
};
struct MallocFree {
  static void* Make(size_t n) { return std::malloc(n); }  // null when out of memory
  static void Drop(void* p) { std::free(p); }
};

template <size_t Bytes, size_t Keep, typename Memory = NewDelete>
class ThreadSpares {
 public:
  static void* Take() {
    ThreadSpares* s = mine();
    if (s == nullptr || s->n_ == 0) return Memory::Make(Bytes);
    return s->mem_[--s->n_];
  }
  static void Give(void* p) {
    ThreadSpares* s = mine();
    if (s == nullptr || s->n_ == Keep) {
      Memory::Drop(p);
      return;
    }
    s->mem_[s->n_++] = p;
  }
  // How many spares the calling thread keeps.
  static size_t Kept() {
    ThreadSpares* s = mine();
    return s != nullptr ? s->n_ : 0;
  }

  ThreadSpares(const ThreadSpares&) = delete;
  ThreadSpares& operator=(const ThreadSpares&) = delete;

 private:
  ThreadSpares() = default;
  ~ThreadSpares() {
    gone_ = true;
    while (n_ > 0) Memory::Drop(mem_[--n_]);
  }
  static ThreadSpares* mine() {
    if (gone_) return nullptr;
    thread_local ThreadSpares s;
    return &s;
  }

  static inline thread_local bool gone_ = false;
  void* mem_[Keep];
  size_t n_ = 0;
};

// An allocator whose allocations of exactly N elements come from the
// thread's spares (at most Keep of them), and any other from operator new.
template <typename T, size_t N, size_t Keep>
struct SpareAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = SpareAllocator<U, N, Keep>;
  };
  using spares = ThreadSpares<sizeof(T) * N, Keep>;

  SpareAllocator() = default;
  template <typename U>
  SpareAllocator(const SpareAllocator<U, N, Keep>&) {}  // NOLINT: as std::allocator

  T* allocate(size_t n) {
    return static_cast<T*>(n == N ? spares::Take() : ::operator new(sizeof(T) * n));
  }
  void deallocate(T* p, size_t n) {
    if (n == N) {
      spares::Give(p);
    } else {
      ::operator delete(p);
    }
  }
  friend bool operator==(const SpareAllocator&, const SpareAllocator&) { return true; }
};

}  // namespace base
