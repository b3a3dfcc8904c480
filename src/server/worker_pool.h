// A fixed pool of threads for the work of calls: operations may block on locks and disk, so they
// never run on gRPC's own callback threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qz4::server {

class WorkerPool {
 public:
  // Throws std::system_error when a thread cannot be started; no thread of the pool runs then.
  explicit WorkerPool(std::size_t threads);
  // Runs every queued task before the threads end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on one of the threads. A task that throws ends the process with status 101 and
  // a "fatal: " line on standard error.
  void submit(std::function<void()> task);

  // One thread per processor, twice over, since tasks can wait on disk syncs.
  static std::size_t default_threads();

 private:
  void run();
  // Runs every queued task and waits for the threads to end.
  void stop_and_join();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qz4::server
