// A mutual-exclusion lock for critical sections of about one system call: glibc's adaptive
// mutex, which spins a bounded while (adjusted to how long the lock was held before) when it
// finds the lock taken, and only then sleeps in the kernel. Not recursive. Meets the Lockable
// requirements, so std::lock_guard works with it.
#pragma once

#include <pthread.h>

namespace vorn {

class AdaptiveMutex {
 public:
  constexpr AdaptiveMutex() noexcept = default;
  AdaptiveMutex(const AdaptiveMutex &) = delete;
  AdaptiveMutex &operator=(const AdaptiveMutex &) = delete;

  void lock() noexcept { ::pthread_mutex_lock(&m_); }
  bool try_lock() noexcept { return ::pthread_mutex_trylock(&m_) == 0; }
  void unlock() noexcept { ::pthread_mutex_unlock(&m_); }

 private:
  // Statically initialised: holds no resource, so it needs no pthread_mutex_destroy.
  pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace vorn
