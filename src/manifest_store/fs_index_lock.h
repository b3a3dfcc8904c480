// The indexer lock of one dataset base: a lock file that appears complete or not at all, taken
// over once its recorded time is older than the caller's staleness limit. Its holder also keeps a
// flock on it where the file system grants one, and says so in the file: such a file that nobody
// has locked is a dead holder's (a process ended by a signal cannot remove it), taken over at once
// instead of a minute later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_ops.h"
#include "manifest_store/manifest_store.h"

namespace qz4::manifest_store {

// "unix_time_ms=<ms>\npid=<pid>\nnode_id=<node_id>\n", followed by the line "lock=flock\n" when
// `flocked`: its holder keeps an exclusive flock on the file for as long as it holds the lock.
// Readers that know only the three lines pass over the fourth.
std::string lock_file_text(std::uint64_t unix_time_ms, std::int64_t pid, std::string_view node_id,
                           bool flocked = false);

// Whether a line of `content`, trimmed, is "lock=flock".
bool lock_file_says_flocked(std::string_view content);

// The time of the first line whose key, trimmed, is "unix_time_ms" and whose value, trimmed, is
// an unsigned decimal; nullopt when no line qualifies. Invalid UTF-8 is read leniently.
std::optional<std::uint64_t> lock_file_time(std::string_view content);

class FsIndexLockGuard final : public IndexLockGuard {
 public:
  // `fd` is the lock file, kept open so that its identity cannot be reused while it is held, and
  // its flock held with it.
  FsIndexLockGuard(core::FileOps& ops, std::string dir, std::string path, core::ScopedFd fd,
                   core::FileId id)
      : ops_(ops), dir_(std::move(dir)), path_(std::move(path)), fd_(std::move(fd)), id_(id) {}
  // Removes the lock file unless it has meanwhile been taken over by another holder. A removal
  // that fails is said at ERROR, naming the lock file and what failed.
  ~FsIndexLockGuard() override;

 private:
  core::FileOps& ops_;
  std::string dir_;
  std::string path_;
  core::ScopedFd fd_;
  core::FileId id_;
};

}  // namespace qz4::manifest_store
