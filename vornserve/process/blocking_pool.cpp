/*
 * Gives each accepted job to a waiting worker, or queues it when none waits. The queue, the idle
 * list and the job count are guarded by mu_, while run() and stop() are called outside it, so a
 * job may take its time.
 */
#include "process/blocking_pool.h"

#include <mutex>

namespace vorn {

BlockingPool::BlockingPool(std::size_t threads, std::size_t maxJobs) : maxJobs_(maxJobs) {
  // Room for every worker up front: the push_back in work() never allocates under the lock.
  idle_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    Worker &w = *workers_.back();
    w.thread = std::thread([this, &w] { work(w); });
  }
}

BlockingPool::~BlockingPool() {
  Job *dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped = head_;
    head_ = tail_ = nullptr;
    // A worker that submit() already took off idle_ is not woken here; it runs its job, then finds
    // stopping_ set.
    for (Worker *w : idle_) w->wake.release();  // with no job: stop
    idle_.clear();
  }
  for (auto &w : workers_) w->thread.join();
  while (dropped) {
    std::unique_ptr<Job> job(std::exchange(dropped, dropped->next_));
    job->stop(Outcome::stopped);
  }
}

void BlockingPool::submit(std::unique_ptr<Job> job) {
  Worker *w = nullptr;
  Outcome refused = Outcome::full;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      refused = Outcome::stopped;
    } else if (jobs_ < maxJobs_) {
      ++jobs_;
      if (idle_.empty()) {
        Job *j = job.release();
        (tail_ ? tail_->next_ : head_) = j;
        tail_ = j;
        return;
      }
      w = idle_.back();
      idle_.pop_back();
      w->job = job.release();
    }
  }
  if (w == nullptr) {
    job->stop(refused);
    return;
  }
  w->wake.release();
}

void BlockingPool::work(Worker &w) {
  bool ran = false;
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::lock_guard lock(mu_);
      // Counted out only now: with maxJobs 1, a job submitted before this point is refused
      // although the previous run() has returned.
      if (ran) --jobs_;
      ran = false;
      if (head_) {
        job.reset(std::exchange(head_, head_->next_));
        if (!head_) tail_ = nullptr;
      } else if (stopping_) {
        return;
      } else {
        idle_.push_back(&w);
      }
    }
    if (!job) {
      w.wake.acquire();
      job.reset(std::exchange(w.job, nullptr));
      if (!job) return;
    }
    job->run();
    ran = true;
  }
}

}  // namespace vorn
