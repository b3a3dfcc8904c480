#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace qz4::server {
namespace {

TEST(WorkerPool, RunsEveryQueuedTaskBeforeItEnds) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(3);
    for (int i = 0; i < 100; ++i) pool.submit([&ran] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(WorkerPoolDeathTest, ATaskThatThrowsEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WorkerPool pool(2);
        pool.submit([] { throw std::runtime_error("Resource temporarily unavailable"); });
      },
      testing::ExitedWithCode(101), "^fatal: Resource temporarily unavailable\n$");
}

}  // namespace
}  // namespace qz4::server
