// A mutex for short critical sections that many threads enter at once:
// a thread that finds it taken spins for a while (glibc's adaptive mutex)
// before it sleeps in the kernel. With an ordinary mutex every collision
// costs a futex(2) call to sleep and another to wake; here the holder is
// usually gone before the spin ends. Lockable, for std::lock_guard.
#pragma once

#include <pthread.h>

namespace base {

class SpinningMutex {
 public:
  SpinningMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~SpinningMutex() { pthread_mutex_destroy(&mu_); }
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;

  void lock() { pthread_mutex_lock(&mu_); }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace base
