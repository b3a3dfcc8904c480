// A process-wide handle that is set once at start-up and read on every call afterwards.
#pragma once

#include <atomic>
#include <memory>

namespace qz4::core {

template <typename T>
class ProcessCell {
 public:
  // Read by every mutating call: an atomic load, no mutex.
  std::shared_ptr<T> get() const { return value_.load(std::memory_order_acquire); }
  // Sets the handle unless one is set; returns false (keeping the first) then.
  bool publish(std::shared_ptr<T> value) {
    std::shared_ptr<T> empty;
    return value_.compare_exchange_strong(empty, std::move(value), std::memory_order_acq_rel);
  }
  // Test support: empties the cell.
  void reset_for_testing() { value_.store(nullptr, std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<T>> value_;
};

}  // namespace qz4::core
