#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <vector>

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

// The fatal line names a thread that could not be started (the std::system_error that
// std::thread throws), and gives any other failure's text as it is.
TEST(WorkerPoolDeathTest, ATaskThatThrowsEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> task;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"thread not started", [] { throw std::system_error(EAGAIN, std::generic_category()); },
       "^fatal: could not start a thread: Resource temporarily unavailable\n$"},
      {"other failure", [] { throw std::runtime_error("out of luck"); }, "^fatal: out of luck\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          WorkerPool pool(2);
          pool.submit(c.task);
        },
        testing::ExitedWithCode(101), c.line);
  }
}

}  // namespace
}  // namespace qz4::server
