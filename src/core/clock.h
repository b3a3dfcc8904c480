// Wall-clock readings (times stored in files and records, and unique temporary names) and
// durations in whole milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace qz4::core {

// Milliseconds since the Unix epoch; 0 for a clock before the epoch.
inline std::uint64_t unix_time_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Nanoseconds since the Unix epoch; 0 for a clock before the epoch.
inline std::uint64_t unix_time_ns() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Whole milliseconds, fractions dropped; 0 for a negative duration.
inline std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace qz4::core
