// Test support: runs a call that may be held by a FIFO, so that a test of such a call fails
// instead of hanging.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace qz4::manifest_store {

// Runs `call` on a thread of its own and tells whether it ended within `bound`. A call still
// held afterwards in an open or a read of the FIFO at `fifo` is let go by writers that come and
// go (its open then returns and its read finds the end of the file), so the test goes on either
// way.
inline bool ends_within(const std::function<void()>& call, const std::string& fifo,
                        std::chrono::milliseconds bound) {
  std::packaged_task<void()> task(call);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool in_time = done.wait_for(bound) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  runner.join();
  return in_time;
}

}  // namespace qz4::manifest_store
