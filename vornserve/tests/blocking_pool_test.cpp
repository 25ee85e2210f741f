#include "process/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>
#include <vector>

namespace vorn {
namespace {

namespace asio = boost::asio;

// A job that counts its runs, and says when it goes.
class Counted : public BlockingPool::Job {
 public:
  Counted(std::atomic<int> &runs, std::atomic<int> &gone) : runs_(runs), gone_(gone) {}
  ~Counted() override { ++gone_; }
  void run() noexcept override { ++runs_; }

 private:
  std::atomic<int> &runs_, &gone_;
};

TEST(BlockingPool, RunsOnItsThreadAndResumesTheCallerOnItsExecutor) {
  asio::io_context loop;
  BlockingPool pool(2);
  std::thread::id inside, after;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await pool.run([&] { inside = std::this_thread::get_id(); }, asio::use_awaitable);
        after = std::this_thread::get_id();
      },
      asio::detached);
  loop.run();  // returns once the coroutine has ended
  EXPECT_NE(inside, std::thread::id());
  EXPECT_NE(inside, std::this_thread::get_id());
  EXPECT_EQ(after, std::this_thread::get_id());
}

TEST(BlockingPool, JobsBeyondItsThreadsQueueAndEachRunsOnce) {
  std::atomic<int> running{0}, most{0}, done{0};
  std::promise<void> all;
  constexpr int kJobs = 400;
  {
    BlockingPool pool(3);
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t)
      submitters.emplace_back([&] {
        for (int i = 0; i < kJobs / 4; ++i) {
          pool.run(
              [&] {
                int now = ++running;
                for (int seen = most.load();
                     now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                std::this_thread::yield();
                --running;
                if (++done == kJobs) all.set_value();
              },
              [] {});
        }
      });
    for (auto &s : submitters) s.join();
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  EXPECT_EQ(done.load(), kJobs);
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
}

// Stopping waits for the running job; a queued job is either run or dropped, once.
TEST(BlockingPool, StoppingWaitsForTheRunningJobAndEndsEveryQueuedOne) {
  std::atomic<int> runs{0}, gone{0};
  std::atomic<bool> ended{false};
  std::promise<void> entered, release;
  auto pool = std::make_unique<BlockingPool>(1);
  pool->run(
      [&, go = release.get_future().share()] {
        entered.set_value();
        go.wait();
        ended = true;
      },
      [] {});
  entered.get_future().wait();
  for (int i = 0; i < 3; ++i) pool->submit(std::make_unique<Counted>(runs, gone));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pool.reset();
    stopped = ended.load();
  });
  release.set_value();
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(gone.load(), 3);
  EXPECT_LE(runs.load(), 3);
}

}  // namespace
}  // namespace vorn
