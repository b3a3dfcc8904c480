// The lease write-ahead log as ReportProgress sees it: durable completion and progress records.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qz4::coordinator {

// How an append's failure begins when the write-leader check refused it: nothing was written, and
// the coordinator does not lead (a failure of the disk reads otherwise).
inline constexpr std::string_view kAppendNotLeader = "not leader for lease log append";

// Each append writes one record and syncs it to disk before returning; appends are serialised
// by the log's own lock, never taken while the state lock is held.
class LeaseLog {
 public:
  virtual ~LeaseLog() = default;

  // Records that [start_id, end_id) is finished.
  virtual std::expected<void, std::string> append_completed(std::uint64_t start_id,
                                                            std::uint64_t end_id) = 0;
  // Records that [start_id, end_id) has been consumed up to `cursor`.
  virtual std::expected<void, std::string> append_progress(std::uint64_t start_id,
                                                           std::uint64_t end_id,
                                                           std::uint64_t cursor) = 0;
  // The log file's path, for error events.
  virtual const std::string& path() const = 0;
};

}  // namespace qz4::coordinator
