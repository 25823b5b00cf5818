#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/mutex.h"

namespace {

// Threads released together take a new SharedMutex, the first use of it being
// contended; a writer must find nobody else inside, a reader no writer.
TEST(SharedMutex, ExcludesFromItsFirstUse) {
  constexpr int kThreads = 4;
  struct {
    const char* name;
    int writers;  // the first `writers` threads write, the others read
  } cases[] = {{"writers only", kThreads}, {"a writer among readers", 1}};
  for (const auto& c : cases) {
    int rounds_with_overlap = 0;
    for (int round = 0; round < 30; ++round) {
      SharedMutex mu;
      std::atomic<int> waiting{kThreads};
      std::atomic<int> writers_inside{0};
      std::atomic<int> readers_inside{0};
      std::atomic<bool> overlap{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, writer = t < c.writers] {
          waiting.fetch_sub(1);
          while (waiting.load() > 0) std::this_thread::yield();
          if (writer) {
            WriterLock lock(mu);
            if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) overlap = true;
            std::this_thread::yield();
            writers_inside.fetch_sub(1);
          } else {
            ReaderLock lock(mu);
            readers_inside.fetch_add(1);
            if (writers_inside.load() != 0) overlap = true;
            std::this_thread::yield();
            readers_inside.fetch_sub(1);
          }
        });
      }
      for (auto& thread : threads) thread.join();
      rounds_with_overlap += overlap;
    }
    EXPECT_EQ(rounds_with_overlap, 0) << c.name;
  }
}

}  // namespace
