#include "server/worker_pool.h"

#include <algorithm>
#include <exception>

#include "observe/log.h"

namespace qz4::server {

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  } catch (...) {
    // A std::thread that is still joinable when it is destroyed ends the process: the threads
    // that started end before the failure goes on to the caller.
    stop_and_join();
    throw;
  }
}

WorkerPool::~WorkerPool() { stop_and_join(); }

void WorkerPool::stop_and_join() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

std::size_t WorkerPool::default_threads() {
  return std::max<std::size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

void WorkerPool::run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      // Nobody waits for a task to pass an exception on to: what throws here (the first save's
      // threads, when a call makes it) ends the process at once with the fatal line and status
      // 101, without giving the leader lease back (see the loops' fatal end).
      observe::fatal(observe::fatal_text(e).c_str());
    }
  }
}

}  // namespace qz4::server
