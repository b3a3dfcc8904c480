// The lease write-ahead log as ReportProgress sees it: durable completion and progress records.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qz4::coordinator {

// How a refusal of the write-leader check begins (AppendError::Kind::kNotLeader).
inline constexpr std::string_view kAppendNotLeader = "not leader for lease log append";

// Why an append wrote no record, or not all of it.
struct AppendError {
  enum class Kind {
    // The write-leader check refused: this coordinator does not lead now, or its job state was
    // loaded before its current holding of the lease began. Nothing was written. The text begins
    // with kAppendNotLeader.
    kNotLeader,
    // The change was made on a job state that a reload of the stored snapshot has since replaced:
    // no state holds it any more, so nothing was written.
    kReplaced,
    // The file system failed: the record is missing, or only part of it is there.
    kDisk,
  };

  Kind kind = Kind::kDisk;
  std::string text;

  bool operator==(const AppendError&) const = default;
};

using AppendResult = std::expected<void, AppendError>;

// Each append writes one record and syncs it to disk before returning; appends are serialised
// by the log's own lock, never taken while the state lock is held. `made_on_load` is the load of
// the job state (LockedState::load) that the record's change was made on.
class LeaseLog {
 public:
  virtual ~LeaseLog() = default;

  // Records that [start_id, end_id) is finished.
  virtual AppendResult append_completed(std::uint64_t start_id, std::uint64_t end_id,
                                        std::uint64_t made_on_load) = 0;
  // Records that [start_id, end_id) has been consumed up to `cursor`.
  virtual AppendResult append_progress(std::uint64_t start_id, std::uint64_t end_id,
                                       std::uint64_t cursor, std::uint64_t made_on_load) = 0;
  // The log file's path, for error events.
  virtual const std::string& path() const = 0;
};

}  // namespace qz4::coordinator
