// Threads for handlers that block (on a service), so that no event-loop thread ever waits.
//
// A job goes straight to the thread that went idle last, which waits on a semaphore of its
// own: one wake per job, no herd on a shared condition, and the threads that run are the
// ones whose caches are warm. When every thread is busy, jobs queue in order and the next
// thread to finish takes one without sleeping.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <semaphore.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "adaptive_mutex.h"

namespace vorn {

class BlockingPool {
 public:
  // How a job ended: it ran; it was refused because the pool holds as many jobs as it takes;
  // or the pool stopped while it was still queued, and it never ran.
  enum class Outcome { ran, full, stopped };

  // Work for a thread of the pool. The pool calls exactly one of run() and stop() (the
  // latter for a job still queued when the pool stops, or refused when it is full), then
  // deletes it.
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() noexcept = 0;
    virtual void stop(Outcome why) noexcept = 0;

   private:
    friend class BlockingPool;
    Job *next_ = nullptr;
  };

  // `maxJobs`: jobs queued or running at once, in all; each holds what its caller gave it
  // (a request and its response), so the pool bounds them, like any queue that clients fill.
  explicit BlockingPool(std::size_t threads, std::size_t maxJobs = SIZE_MAX);
  // Lets the running jobs finish, stops the queued ones, and joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool &) = delete;
  BlockingPool &operator=(const BlockingPool &) = delete;

  void submit(std::unique_ptr<Job> job);

  // Runs fn() on a thread of the pool, then completes with Outcome::ran on the caller's
  // executor: `co_await pool.run(fn, asio::use_awaitable)` suspends the coroutine meanwhile.
  // When the pool is full, or stops before fn has run, fn is not run and the caller resumes
  // with that outcome.
  template <class Fn, class Token>
  auto run(Fn fn, Token &&token) {
    return boost::asio::async_initiate<Token, void(Outcome)>(
        [this](auto handler, Fn f) {
          submit(std::make_unique<Call<Fn, decltype(handler)>>(std::move(f), std::move(handler)));
        },
        token, std::move(fn));
  }

 private:
  template <class Fn, class Handler>
  class Call : public Job {
   public:
    Call(Fn fn, Handler handler) : fn_(std::move(fn)), handler_(std::move(handler)) {}
    void run() noexcept override {
      fn_();
      complete(Outcome::ran);
    }
    void stop(Outcome why) noexcept override { complete(why); }

   private:
    void complete(Outcome o) {
      auto ex = boost::asio::get_associated_executor(handler_);
      boost::asio::post(ex, [h = std::move(handler_), o]() mutable { std::move(h)(o); });
    }
    Fn fn_;
    Handler handler_;
  };

  // A thread's own wake-up call. (libstdc++'s std::binary_semaphore spins on sched_yield
  // before it sleeps: a system call per turn, and a switch to another busy thread each time.)
  class Wake {
   public:
    Wake() { ::sem_init(&sem_, 0, 0); }
    ~Wake() { ::sem_destroy(&sem_); }
    Wake(const Wake &) = delete;
    Wake &operator=(const Wake &) = delete;
    void release() { ::sem_post(&sem_); }
    void acquire() {
      while (::sem_wait(&sem_) != 0) {  // only EINTR
      }
    }

   private:
    sem_t sem_;
  };

  struct Worker {
    Wake wake;
    Job *job = nullptr;  // handed over before wake is released; null: stop
    std::thread thread;
  };

  void work(Worker &w);

  const std::size_t maxJobs_;
  AdaptiveMutex mu_;
  std::size_t jobs_ = 0;  // queued or running
  Job *head_ = nullptr;   // queued jobs, oldest first
  Job *tail_ = nullptr;
  std::vector<Worker *> idle_;  // the last one went idle last
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace vorn
