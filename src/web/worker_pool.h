#pragma once
// Worker threads for the HTTP handlers. Up to `core` threads start as tasks
// arrive; beyond them a thread is added only when the oldest waiting task has
// waited `kGrowAfter` with every worker busy (long exports, slow queries), up
// to `max_threads`. So short requests run on few threads, and long ones never
// hold up the rest for more than a moment. Threads stay until the pool ends.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "util/mutex.h"

class WorkerPool {
 public:
  static constexpr auto kGrowAfter = std::chrono::milliseconds(10);

  // `core` is capped at `max_threads`, which must be at least 1.
  WorkerPool(size_t core, size_t max_threads);
  // Runs every task posted before, waits for them all, then ends the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` to run once on a worker thread. Any thread; not from the
  // destructor's thread once it has begun.
  void Post(std::function<void()> task);

 private:
  using Clock = std::chrono::steady_clock;
  struct Task {
    std::function<void()> run;
    Clock::time_point queued;
  };

  void Loop() EXCLUDES(mu_);     // a worker: runs tasks until the pool ends
  void Monitor() EXCLUDES(mu_);  // adds a worker when a task has waited too long

  const size_t core_;
  const size_t max_threads_;
  Mutex mu_;
  CondVar cv_;          // workers wait for tasks
  CondVar monitor_cv_;  // the monitor waits for waiting tasks
  std::deque<Task> tasks_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::thread monitor_;
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};
