// The lease write-ahead log on disk: an append-only text file bound to one manifest hash, holding
// a header line "H v1 <hash>", completion records "C <start> <end>" and progress records
// "P <start> <end> <cursor>". A restarted coordinator replays it to skip finished ranges and to
// resume partly consumed ones.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/file_ops.h"
#include "durable/lease_log.h"
#include "state/state.h"

namespace qz4::coordinator {

// Range end id -> highest cursor logged for a range with that end.
using LeaseProgressMap = std::unordered_map<std::uint64_t, std::uint64_t>;

// What a replay reads back from the file.
struct ReplayState {
  // The hash of the header line; absent when the file has none.
  std::optional<std::string> header;
  // Every completion record; a repeated pair counts once.
  CompletedSet completed;
  LeaseProgressMap progress;
  // The file exists and holds nothing but white space.
  bool content_empty = false;
  // The file is not empty and its last byte is not a line feed: a crash cut the last line short
  // (or the blank content has no line end). The next record must start on a line of its own.
  bool unterminated = false;
};

// What start-up keeps from the log for recovery.
struct RecoveredLeaseState {
  CompletedSet completed;
  LeaseProgressMap progress;
};

struct OpenedLeaseLog;

class FileLeaseLog final : public LeaseLog {
 public:
  // Creates the missing parent directories of `path`, opens the file for reading and appending
  // (creating it), replays what that descriptor reads and writes the header when it read nothing
  // but white space; otherwise the file's header must name `manifest_hash`. A file created here
  // has its directory synced. The error is the failure's display text.
  static std::expected<OpenedLeaseLog, std::string> open(
      const std::string& path, const std::string& manifest_hash,
      core::FileOps& ops = core::FileOps::posix());

  // Reads the file back. A path that names nothing replays as empty; damaged record lines are
  // skipped. Fails on any other metadata or read error, invalid UTF-8 or two different header
  // hashes.
  static std::expected<ReplayState, std::string> replay(
      const std::string& path, core::FileOps& ops = core::FileOps::posix());

  FileLeaseLog(const FileLeaseLog&) = delete;
  FileLeaseLog& operator=(const FileLeaseLog&) = delete;

  // Appends `bytes`, of a change made on the job state's load `made_on_load`, and syncs the file;
  // returns only once they are on disk (or failed). Concurrent calls are written in arrival order
  // and may share one sync.
  AppendResult write_raw(std::string_view bytes, std::uint64_t made_on_load = 0);

  // The check every write makes, with its change's load, right before its bytes go to the file:
  // a refusal fails that write, whose bytes are left out, while the rest of its group is written.
  // It must be quick: the group's callers wait for it.
  using AppendFence = std::function<AppendResult(std::uint64_t made_on_load)>;

  // Installs the append fence. Call before the log is shared. Start-up installs the write-leader
  // check of the leader lease when leader election is on, after the header is written.
  void set_append_fence(AppendFence fence) { append_fence_ = std::move(fence); }

  AppendResult append_completed(std::uint64_t start_id, std::uint64_t end_id,
                                std::uint64_t made_on_load = 0) override;
  AppendResult append_progress(std::uint64_t start_id, std::uint64_t end_id, std::uint64_t cursor,
                               std::uint64_t made_on_load = 0) override;
  const std::string& path() const override { return path_; }

 private:
  struct Writer;

  FileLeaseLog(std::string path, core::FileOps& ops, core::ScopedFd file, bool needs_newline);

  std::string path_;
  core::FileOps& ops_;
  core::ScopedFd file_;
  AppendFence append_fence_;

  std::mutex mu_;
  // Callers waiting to be written; the front one writes and syncs for all queued before it
  // starts. Guarded by mu_.
  std::deque<Writer*> writers_;
  // The file may end inside a line (torn tail found at opening, or a failed write), so the next
  // write starts with a line feed. Touched only by the writing front caller, under mu_.
  bool needs_newline_;
  // The bytes of one group write; used only by the front caller, which is unique.
  std::string batch_;
};

struct OpenedLeaseLog {
  std::shared_ptr<FileLeaseLog> log;
  RecoveredLeaseState recovered;
};

}  // namespace qz4::coordinator
