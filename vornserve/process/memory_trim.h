// The process's memory policy for connections. glibc keeps the memory that connections freed
// in its arenas; this gives it back to the system when the last connection has gone, and
// otherwise at most once a second as connections end, so that a wave of clients leaves no
// lasting growth behind.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorn {

class MemoryTrim {
 public:
  void opened() { live_.fetch_add(1, std::memory_order_relaxed); }
  void closed();
  long live() const { return live_.load(std::memory_order_relaxed); }

 private:
  std::atomic<long> live_{0};
  std::atomic<std::int64_t> lastTrim_{0};  // steady-clock milliseconds
};

}  // namespace vorn
