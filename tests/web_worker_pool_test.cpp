// The handlers' worker pool, on its own: every task runs, blocked tasks make
// room for more threads up to the bound, and the end waits for all.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "web/worker_pool.h"

namespace {

using namespace std::chrono_literals;

// Tasks that block until released, counting how many run at once.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++running_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --running_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Whether `n` tasks are inside Pass within a generous time.
  bool WaitForRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return running_ >= n; });
  }
  int running() {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool open_ = false;
};

TEST(WorkerPool, RunsEveryTaskAndWaitsForThemAtTheEnd) {
  std::atomic<int> done = 0;
  {
    WorkerPool pool(2, 4);
    for (int i = 0; i < 500; ++i) {
      pool.Post([&done] {
        std::this_thread::sleep_for(10us);
        ++done;
      });
    }
  }
  EXPECT_EQ(done, 500);
}

TEST(WorkerPool, BlockedTasksMakeRoomForMoreThreadsUpToTheBound) {
  Gate gate;
  std::atomic<int> done = 0;
  {
    WorkerPool pool(1, 3);
    for (int i = 0; i < 5; ++i) {
      pool.Post([&] {
        gate.Pass();
        ++done;
      });
    }
    // One core thread, then two more added for the waiting tasks, no more.
    EXPECT_TRUE(gate.WaitForRunning(3));
    std::this_thread::sleep_for(WorkerPool::kGrowAfter * 5);
    EXPECT_EQ(gate.running(), 3);
    gate.Open();
  }
  EXPECT_EQ(done, 5);
}

}  // namespace
