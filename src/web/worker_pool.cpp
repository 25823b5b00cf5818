/*
 * Runs posted tasks on worker threads that share one mutex and queue. Post wakes an idle worker,
 * starts a new one while fewer than core exist, or else wakes the monitor, which adds workers up
 * to max_threads once the oldest task has waited kGrowAfter and none is idle. The destructor sets
 * stopping_, wakes everyone and joins the monitor, then the workers, which first empty the queue.
 */
#include "web/worker_pool.h"

#include <algorithm>

WorkerPool::WorkerPool(size_t core, size_t max_threads)
    : core_(std::min(core, max_threads)), max_threads_(max_threads) {
  monitor_ = std::thread([this] { Monitor(); });
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.SignalAll();
  monitor_cv_.SignalAll();
  monitor_.join();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Post(std::function<void()> task) {
  MutexLock lock(mu_);
  tasks_.push_back({std::move(task), Clock::now()});
  // With 2 idle workers and 3 queued tasks, one task lacks a taker, so the pool starts a thread or
  // wakes the monitor.
  if (idle_ >= tasks_.size()) {
    cv_.Signal();
  } else if (threads_.size() < core_) {
    threads_.emplace_back([this] { Loop(); });
  } else {
    monitor_cv_.Signal();
  }
}

void WorkerPool::Loop() {
  MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    while (!stopping_ && tasks_.empty()) cv_.Wait(mu_);
    --idle_;
    if (tasks_.empty()) return;  // stopping, and nothing is left to run
    auto task = std::move(tasks_.front().run);
    tasks_.pop_front();
    lock.Unlock();
    task();
    task = nullptr;  // what the task holds goes before the lock is taken again
    lock.Lock();
  }
}

void WorkerPool::Monitor() {
  MutexLock lock(mu_);
  while (!stopping_) {
    if (tasks_.empty()) {
      monitor_cv_.Wait(mu_);
      continue;
    }
    auto waited = Clock::now() - tasks_.front().queued;
    if (waited >= kGrowAfter && idle_ == 0 && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { Loop(); });
    }
    // Rechecks every 5 ms (half of kGrowAfter) while tasks wait, so a task waits at most about 15
    // ms before a thread is added.
    monitor_cv_.WaitFor(mu_, kGrowAfter / 2);
  }
}
