// The leader lease's locks. Every attempt that may write the lease, and every save's check of
// the lease, locks in this order the lease's directory (where the file system grants that lock:
// not on a network file system) and "{lease_path}.lock", the lease's lock file, created when
// missing and never removed (flock, through a descriptor open for writing, as a network file
// system requires); within one process they take turns at them first. Beside the lease,
// "{lease_path}.update_lock" exists only while one attempt reads, decides and rewrites the lease;
// an attempt that finds it already there only reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/file_ops.h"
#include "core/replace_file.h"

namespace qz4::coordinator::leader_lease {

// Holds the lease's locks: first this process's turn at them, then the exclusive flock of the
// lease's directory, then that of the lease's lock file, "{lease_path}.lock" beside the lease
// (created when missing, never removed, opened for writing: a network file system locks only
// through such a descriptor). A lease attempt holds them from before it creates its update-lock
// file until after it removed it, through the lease's temporary file's write and sync and the
// rename (its directory's sync comes after they are let go); a save's check of the lease holds
// them until its rename is done (the state file's own syncs come before and after). So no lease
// changes hands between such a check and its write.
//
// The turn is this process's alone (one per lease path and leader id), given in the order asked
// for, and held from before the flocks until after their descriptors are closed: a save's check
// and a renewal of one coordinator never wait on flock for each other, even while a close (an
// unlock on a network file system) is slow, and back-to-back saves cannot starve the renewal. Its
// wait (`own_wait`) is apart from the wait for other processes (`wait`), which only the flocks
// count.
//
// The directory's lock is the one that coordinators of the earlier layout take, and the one that
// no removal of a file inside the directory can break; the lock file is the one a network file
// system grants. Both are taken on whatever the paths name at that moment: a lock file removed,
// or the directory itself removed or replaced, while a holder is stopped, leaves that holder's
// lock on a file or directory that nobody else will lock again. Where the directory cannot be
// locked (logged once at INFO), the lock file alone serves. The directory is every lease's in it:
// a holder stopped inside its window holds up the coordinators of every job whose lease lies
// there.
//
// Some file systems refuse flock outright (ENOLCK, EOPNOTSUPP). There the callers go on without
// it and rely on the update-lock file and their identity checks alone, rather than fence every
// coordinator for ever. Locks not had within their waits are busy: another process's holder may
// be stopped, or this process's own holder was slower than `own_wait`. Any other failure (a file
// that cannot be opened for writing, no descriptor left) is the caller's failure, logged at WARN
// once per error: it says nothing about another holder.
class LeaseLock {
 public:
  // Takes this process's turn within `own_wait`, then both flocks within `wait`, or learns that
  // they are busy or why they failed. `leader_id` names this coordinator: its turns are its own.
  LeaseLock(core::FileOps& ops, const std::string& lease_path, const std::string& leader_id,
            std::chrono::milliseconds wait, std::chrono::milliseconds own_wait);
  LeaseLock(const LeaseLock&) = delete;
  LeaseLock& operator=(const LeaseLock&) = delete;

  // Locked, or refused by the file system (go on without it).
  bool usable() const { return held() || state_ == core::FileLock::State::kRefused; }
  // Locked: no other attempt or save's check of any coordinator runs meanwhile.
  bool held() const { return !failure_ && state_ == core::FileLock::State::kHeld; }
  // Busy because this process's own turn did not come within `own_wait` (rather than another
  // process's lock).
  bool busy_in_process() const { return !turn_; }
  // Why the lock could not be tried, when it failed for a reason other than a holder.
  const std::optional<core::Error>& failure() const { return failure_; }

 private:
  void fail(const std::string& path, const std::string& error);

  // Taken before the locks (initialised first, before the constructor's body) and released last,
  // after both descriptors are closed (members go in reverse order): the next turn of this
  // process then finds the flocks free, rather than wait for a close on flock with the short wait
  // meant for other processes.
  core::Hold turn_;
  core::FileLock::State state_ = core::FileLock::State::kBusy;
  // Released after the lock file's.
  core::ScopedFd dir_fd_;
  core::ScopedFd fd_;
  std::optional<core::Error> failure_;
};

// Whether the lock file at `path` is still the one that holds `token`. The content is compared
// rather than the inode, which a file created right after a removal may reuse.
bool holds_token(core::FileOps& ops, const std::string& path, const std::string& token);

// Owns the update-lock file for the rest of an attempt and removes it when dropped, whatever the
// attempt's end, but only while the path still names the file this attempt created: without the
// lease's lock a lock that was reaped and created anew by another attempt is that attempt's.
// Dropped before the lease's lock is released.
class UpdateLockGuard {
 public:
  UpdateLockGuard(core::FileOps& ops, std::string lock_path, std::string token)
      : ops_(ops), lock_path_(std::move(lock_path)), token_(std::move(token)) {}
  ~UpdateLockGuard() {
    if (holds_token(ops_, lock_path_, token_)) (void)ops_.unlink(lock_path_);
  }
  UpdateLockGuard(const UpdateLockGuard&) = delete;
  UpdateLockGuard& operator=(const UpdateLockGuard&) = delete;

  const std::string& path() const { return lock_path_; }
  const std::string& token() const { return token_; }

 private:
  core::FileOps& ops_;
  std::string lock_path_;
  std::string token_;
};

// How long a lease attempt waits for the lease's lock: its holder may be a coordinator stopped
// inside its window, and a wait without bound would stop this one too. Well under the lease
// lifetime, so that a leader's renewal goes on whatever another does.
std::chrono::milliseconds lock_wait(std::uint64_t ttl_ms);

// Takes the update lock while `locks` is usable: the file created exclusively, holding a token of
// this attempt. Under the lease's lock a file already there is a dead attempt's and is
// removed first; without it, only once it is stale. Null when another attempt holds it.
// `leader_id` goes into the file's token, and `ttl_ms` says when a lock is stale. A lock that
// cannot be created, or a dead one that cannot be removed (a directory, say), fails with a text
// that names its path: it is never taken for another attempt's.
std::expected<std::unique_ptr<UpdateLockGuard>, core::Error> take_update_lock(
    core::FileOps& ops, const LeaseLock& locks, const std::string& lease_path,
    const std::string& leader_id, std::uint64_t ttl_ms, std::uint64_t now);

// Test support: lets the next refusal of the lease's lock be logged again, and forgets the lock
// failures logged.
void reset_lock_warning_for_testing();

}  // namespace qz4::coordinator::leader_lease
