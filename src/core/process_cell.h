// A process-wide handle that is set once at start-up and read everywhere afterwards.
#pragma once

#include <memory>
#include <mutex>

namespace qz4::core {

template <typename T>
class ProcessCell {
 public:
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Sets the handle unless one is set; returns false (keeping the first) then.
  bool publish(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  // Test support: empties the cell.
  void reset_for_testing() {
    std::lock_guard lock(mu_);
    value_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace qz4::core
