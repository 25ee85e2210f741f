/*
 * Counts a connection out and decides whether its end is worth a malloc_trim.
 */
#include "process/memory_trim.h"

#include <malloc.h>

#include <chrono>

namespace vorn {

void MemoryTrim::closed() {
  long live = live_.fetch_sub(1, std::memory_order_relaxed) - 1;
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  std::int64_t last = lastTrim_.load(std::memory_order_relaxed);
  if (live > 0 && now - last < 1000) return;
  // Fails when another thread has stored a newer time since the load above; the trim is left to
  // that thread.
  if (!lastTrim_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  malloc_trim(0);
}

}  // namespace vorn
