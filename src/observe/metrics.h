// Lock-free counter and gauge cells.
#pragma once

#include <atomic>
#include <cstdint>

namespace qz4::observe {

// One atomic unsigned 64-bit cell, 0 when created. Increments wrap past the largest value.
// Every operation is a single relaxed atomic access: nothing orders it against other memory.
class Counter {
 public:
  std::uint64_t get() const { return v_.load(std::memory_order_relaxed); }
  void set(std::uint64_t v) { v_.store(v, std::memory_order_relaxed); }
  void inc() { v_.fetch_add(1, std::memory_order_relaxed); }
  void inc_by(std::uint64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// Same cell as Counter; only set and read.
class Gauge {
 public:
  std::uint64_t get() const { return v_.load(std::memory_order_relaxed); }
  void set(std::uint64_t v) { v_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

}  // namespace qz4::observe
