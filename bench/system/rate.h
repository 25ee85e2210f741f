// The rate at which `threads` threads, each calling `one()` over and over, complete calls in
// `seconds` seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vorn::bench {

template <class Fn>
double callsPerSecond(int threads, int seconds, Fn one) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        one();
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto &t : pool) t.join();
  return double(calls) / seconds;
}

}  // namespace vorn::bench
