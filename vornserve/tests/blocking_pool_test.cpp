#include "process/blocking_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A job that counts its runs and its stops, and says when it goes.
class Counted : public BlockingPool::Job {
 public:
  Counted(std::atomic<int> &runs, std::atomic<int> &gone, std::atomic<int> *stops = nullptr)
      : runs_(runs), gone_(gone), stops_(stops) {}
  ~Counted() override { ++gone_; }
  void run() noexcept override { ++runs_; }
  void stop(BlockingPool::Outcome) noexcept override {
    if (stops_) ++*stops_;
  }

 private:
  std::atomic<int> &runs_, &gone_;
  std::atomic<int> *stops_;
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
              [](BlockingPool::Outcome) {});
        }
      });
    for (auto &s : submitters) s.join();
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  EXPECT_EQ(done.load(), kJobs);
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
}

// Stopping waits for the running job; a queued job is either run or stopped, once.
TEST(BlockingPool, StoppingWaitsForTheRunningJobAndEndsEveryQueuedOne) {
  std::atomic<int> runs{0}, gone{0}, stops{0};
  std::atomic<bool> ended{false};
  std::promise<void> entered, release;
  auto pool = std::make_unique<BlockingPool>(1);
  pool->run(
      [&, go = release.get_future().share()] {
        entered.set_value();
        go.wait();
        ended = true;
      },
      [](BlockingPool::Outcome) {});
  entered.get_future().wait();
  for (int i = 0; i < 3; ++i) pool->submit(std::make_unique<Counted>(runs, gone, &stops));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pool.reset();
    stopped = ended.load();
  });
  release.set_value();
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(gone.load(), 3);
  EXPECT_EQ(runs.load() + stops.load(), 3);
}

// The pool takes as many jobs as it was made for, queued and running together; the others are
// refused at once, never run, and their callers resume. A caller whose job was still queued
// when the pool stopped resumes too, told so: no coroutine is left waiting for ever.
TEST(BlockingPool, RefusesJobsBeyondItsBoundAndResumesEveryCaller) {
  asio::io_context loop;
  std::promise<void> entered, release;
  auto go = release.get_future().share();
  auto pool = std::make_unique<BlockingPool>(1, 3);
  std::vector<BlockingPool::Outcome> outcomes;
  std::atomic<int> runs{0};
  for (int i = 0; i < 5; ++i)
    asio::co_spawn(
        loop,
        [&, i]() -> asio::awaitable<void> {
          outcomes.push_back(co_await pool->run(
              [&, i] {
                if (i == 0) {
                  entered.set_value();
                  go.wait();
                }
                ++runs;
              },
              asio::use_awaitable));
        },
        asio::detached);
  // Five submitted: one running, two queued, two refused.
  loop.run_for(std::chrono::milliseconds(200));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  using O = BlockingPool::Outcome;
  EXPECT_EQ(outcomes, (std::vector<O>{O::full, O::full}));
  std::thread stopper([&] { pool.reset(); });
  release.set_value();
  stopper.join();
  loop.restart();
  loop.run();
  EXPECT_EQ(runs.load() + std::count(outcomes.begin(), outcomes.end(), O::stopped), 3);
  EXPECT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(outcomes[2], O::ran);
}

}  // namespace
}  // namespace vorn
