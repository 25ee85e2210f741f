#include "adaptive_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

// More threads than cores, so that holders are preempted and waiters reach the sleeping path
// as well as the spinning one; a plain counter shows any lost exclusion.
TEST(AdaptiveMutex, ExcludesUnderContention) {
  vorn::AdaptiveMutex m;
  long counter = 0;
  constexpr int kThreads = 12, kRounds = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<vorn::AdaptiveMutex> g(m);
        long seen = counter;
        if (i % 1000 == 0) std::this_thread::yield();  // hold it across a reschedule now and then
        counter = seen + 1;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(AdaptiveMutex, TryLockFailsWhileHeld) {
  vorn::AdaptiveMutex m;
  ASSERT_TRUE(m.try_lock());
  bool other = true;
  std::thread([&] { other = m.try_lock(); }).join();
  EXPECT_FALSE(other);
  m.unlock();
  std::thread([&] { other = m.try_lock(); }).join();
  EXPECT_TRUE(other);
  m.unlock();
}

}  // namespace
