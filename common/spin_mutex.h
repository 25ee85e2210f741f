// A mutual-exclusion lock for critical sections of about one system call: a thread that finds
// it taken first spins for a few microseconds, since the holder is most likely running on
// another core and about to let go, and only then sleeps in the kernel. Under contention this
// saves the sleep and the wake-up (two context switches) that a plain mutex pays every time.
// Not recursive. Meets the Lockable requirements, so std::lock_guard works with it.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace vorn {

class SpinMutex {
 public:
  constexpr SpinMutex() noexcept = default;
  SpinMutex(const SpinMutex &) = delete;
  SpinMutex &operator=(const SpinMutex &) = delete;

  void lock() noexcept {
    for (int i = 0; i < kSpins; ++i) {
      if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
      relax();
    }
    // Still taken: announce a sleeper and sleep until the holder lets go.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) futex(FUTEX_WAIT_PRIVATE);
  }

  bool try_lock() noexcept {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) futex(FUTEX_WAKE_PRIVATE);
  }

 private:
  static constexpr int kFree = 0, kTaken = 1, kContended = 2;
  static constexpr int kSpins = 200;

  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  void futex(int op) noexcept {
    // FUTEX_WAIT returns at once when the word is no longer kContended; FUTEX_WAKE wakes one.
    ::syscall(SYS_futex, reinterpret_cast<int *>(&state_), op, op == FUTEX_WAIT_PRIVATE ? kContended : 1,
              nullptr, nullptr, 0);
  }

  std::atomic<int> state_{kFree};
};

static_assert(sizeof(std::atomic<int>) == sizeof(int));

}  // namespace vorn
