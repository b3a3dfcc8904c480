#include "leader_lease/lease_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>

#include "core/text.h"
#include "leader_lease/lease_record.h"
#include "observe/lock_warning.h"
#include "observe/log.h"
#include "observe/targets.h"

namespace qz4::coordinator::leader_lease {
namespace {

using core::Error;

// An update-lock file left by an attempt that never finished (its process died) would fence
// every coordinator for ever. Where the lease can be locked, every attempt holds that
// lock for as long as its update-lock file exists, so a file found under it is a dead attempt's
// and goes at once. Where the file system refuses such locks, a lock older than this is reaped;
// an attempt takes milliseconds.
std::uint64_t stale_update_lock_ms(std::uint64_t ttl_ms) {
  return std::max<std::uint64_t>(ttl_ms > UINT64_MAX / 10 ? UINT64_MAX : ttl_ms * 10, 10'000);
}

std::atomic<bool>& lock_refusal_logged() {
  static std::atomic<bool> logged{false};
  return logged;
}

std::atomic<bool>& dir_lock_refusal_logged() {
  static std::atomic<bool> logged{false};
  return logged;
}

// How an exclusive flock of the lease's directory ended.
enum class DirLockState {
  kHeld,
  kBusy,
  // The directory cannot be locked here: a network file system locks only through descriptors
  // open for writing (EBADF), or the file system does no flock at all.
  kUnlockable,
};

// Locks the lease's directory within `wait`; a failure for any other reason is returned.
std::expected<DirLockState, core::IoError> lock_lease_dir(core::FileOps& ops,
                                                          const std::string& dir,
                                                          std::chrono::milliseconds wait,
                                                          core::ScopedFd& fd) {
  auto opened = ops.open(dir, O_RDONLY | O_DIRECTORY);
  if (!opened) return std::unexpected(opened.error());
  fd = core::ScopedFd(ops, *opened);
  auto locked = core::lock_exclusive_within(ops, fd.get(), wait);
  if (locked) return DirLockState::kHeld;
  const int code = locked.error().code();
  (void)fd.close();
  if (code == EWOULDBLOCK) return DirLockState::kBusy;
  if (code == EBADF || core::lock_refused_by_file_system(locked.error())) {
    if (!dir_lock_refusal_logged().exchange(true)) {
      observe::event(
          observe::Level::kInfo, observe::target::kLeaderLease,
          "lease directory cannot be locked here; the lease's lock file alone "
          "excludes other coordinators",
          {observe::display("path", dir), observe::display("error", locked.error().to_string())});
    }
    return DirLockState::kUnlockable;
  }
  return std::unexpected(locked.error());
}

// A text no other attempt writes into its lock file.
std::string unique_lock_token(const std::string& leader_id) {
  static std::atomic<std::uint64_t> counter{0};
  const auto nanos = std::chrono::steady_clock::now().time_since_epoch().count();
  return leader_id + " " + std::to_string(getpid()) + " " + std::to_string(nanos) + " " +
         std::to_string(counter.fetch_add(1));
}

// Why the update lock at `lock_path`, which no attempt can hold any more, could not be removed
// (`err`): whatever stands there keeps every attempt of every coordinator out until someone
// removes it, so it fails the attempt (logged at ERROR each time) instead of passing as another
// attempt's lock.
Error unremovable_update_lock(core::FileOps& ops, const std::string& lock_path,
                              const core::IoError& err) {
  if (auto in_the_way = not_a_regular_lease_file(lock_path, ops)) return std::move(*in_the_way);
  return Error("cannot remove the leader lease's update lock " +
               core::decode_utf8_lossy(lock_path) +
               ", which no attempt holds any more: " + err.to_string());
}

// Removes the update lock at `lock_path`, which no attempt can hold any more. A lock already gone
// is removed; one that stays fails with unremovable_update_lock().
std::expected<void, Error> remove_dead_update_lock(core::FileOps& ops,
                                                   const std::string& lock_path) {
  auto removed = ops.unlink(lock_path);
  // An unlink that failed on a name that names nothing any more has nothing left to remove.
  if (removed || removed.error().is_not_found() || !ops.stat(lock_path)) return {};
  return std::unexpected(unremovable_update_lock(ops, lock_path, removed.error()));
}

// Removes the update lock at `lock_path` when its modification time is more than `stale_ms`
// before `now_ms`. Returns whether it was removed (or went meanwhile); a stale lock that stays
// fails as remove_dead_update_lock() does.
std::expected<bool, Error> reap_stale_update_lock(core::FileOps& ops, const std::string& lock_path,
                                                  std::uint64_t now_ms, std::uint64_t stale_ms) {
  auto st = ops.stat(lock_path);
  if (!st) return false;
  const std::uint64_t mtime_ms =
      st->st_mtim.tv_sec < 0 ? 0
                             : static_cast<std::uint64_t>(st->st_mtim.tv_sec) * 1000 +
                                   static_cast<std::uint64_t>(st->st_mtim.tv_nsec) / 1'000'000;
  if (now_ms <= mtime_ms || now_ms - mtime_ms <= stale_ms) return false;
  if (auto removed = remove_dead_update_lock(ops, lock_path); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return true;
}

// One coordinator's turns at the lease's locks, first come first served. A flock is no queue:
// a renewal that polls it loses to saves that take it back to back.
class Turns {
 public:
  // This caller's turn, held until the returned hold is dropped; null when the turns before it
  // took longer than `wait`.
  core::Hold take(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mu_);
    const auto me = queue_.insert(queue_.end(), next_++);
    while (queue_.front() != *me) {
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && queue_.front() != *me) {
        queue_.erase(me);
        return nullptr;
      }
    }
    return core::Hold(this, [](Turns* turns) { turns->end_turn(); });
  }

 private:
  void end_turn() {
    {
      std::lock_guard lock(mu_);
      queue_.pop_front();
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::uint64_t> queue_;  // guarded by mu_: the front one holds the turn
  std::uint64_t next_ = 0;          // guarded by mu_
};

// The turns of the coordinator `leader_id` at the lease at `lease_path`: one per pair for the
// life of the process (a process has one or two).
Turns& turns_for(const std::string& lease_path, const std::string& leader_id) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, Turns> all;
  std::lock_guard lock(mu);
  return all[{lease_path, leader_id}];
}

}  // namespace

LeaseLock::LeaseLock(core::FileOps& ops, const std::string& lease_path,
                     const std::string& leader_id, std::chrono::milliseconds wait,
                     std::chrono::milliseconds own_wait)
    : turn_(turns_for(lease_path, leader_id).take(own_wait)) {
  if (!turn_) return;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string dir = core::dir_holding(lease_path);
  auto dir_lock = lock_lease_dir(ops, dir, wait, dir_fd_);
  if (!dir_lock) {
    fail(dir, dir_lock.error().to_string());
    return;
  }
  if (*dir_lock == DirLockState::kBusy) return;
  const bool dir_held = *dir_lock == DirLockState::kHeld;
  const std::string path = lease_path + ".lock";
  const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                             deadline - std::chrono::steady_clock::now());
  auto lock = core::lock_file_within(
      ops, path, std::chrono::duration_cast<std::chrono::milliseconds>(left), /*create=*/true);
  if (!lock) {
    fail(path, lock.error().to_string());
    return;
  }
  state_ = lock->state;
  fd_ = std::move(lock->fd);
  // The directory's lock alone excludes every coordinator that takes it, where the file
  // system refuses the lock file's.
  if (dir_held && state_ == core::FileLock::State::kRefused) {
    state_ = core::FileLock::State::kHeld;
  }
  if (state_ == core::FileLock::State::kRefused && !lock_refusal_logged().exchange(true)) {
    observe::event(observe::Level::kWarn, observe::target::kLeaderLease,
                   "lease lock refused by the file system; leader lease updates go on "
                   "without it",
                   {observe::display("path", path),
                    observe::display("error", lock->refusal ? lock->refusal->to_string() : "")});
  }
}

void LeaseLock::fail(const std::string& path, const std::string& error) {
  observe::warn_lock_failed(observe::target::kLeaderLease, path, error);
  failure_ =
      Error("failed to lock the leader lease at " + core::decode_utf8_lossy(path) + ": " + error);
}

bool holds_token(core::FileOps& ops, const std::string& path, const std::string& token) {
  // Never waits: it runs under the lease's locks, and the path may name anything by now.
  auto content = core::read_regular_file(ops, path);
  return content && *content == token;
}

std::chrono::milliseconds lock_wait(std::uint64_t ttl_ms) {
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(ttl_ms / 10, 1, 100));
}

std::expected<std::unique_ptr<UpdateLockGuard>, Error> take_update_lock(
    core::FileOps& ops, const LeaseLock& locks, const std::string& lease_path,
    const std::string& leader_id, std::uint64_t ttl_ms, std::uint64_t now) {
  std::string lock_path = lease_path + ".update_lock";
  if (locks.held()) {
    if (auto removed = remove_dead_update_lock(ops, lock_path); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
  }
  auto create = [&] { return core::open_regular(ops, lock_path, O_WRONLY | O_CREAT | O_EXCL); };
  auto fd = create();
  if (!fd && fd.error().is_already_exists()) {
    // No attempt creates anything but a regular file: whatever else stands there is no lock.
    if (auto in_the_way = not_a_regular_lease_file(lock_path, ops)) {
      return std::unexpected(std::move(*in_the_way));
    }
    auto reaped = reap_stale_update_lock(ops, lock_path, now, stale_update_lock_ms(ttl_ms));
    if (!reaped) return std::unexpected(std::move(reaped.error()));
    if (*reaped) fd = create();
  }
  if (!fd) {
    if (fd.error().is_already_exists()) return nullptr;
    return std::unexpected(Error("cannot create the leader lease's update lock " +
                                 core::decode_utf8_lossy(lock_path) + ": " +
                                 fd.error().to_string()));
  }
  // The lock is the file's existence; the token in it tells this attempt's lock from a later one.
  std::string token = unique_lock_token(leader_id);
  auto written = core::write_all(ops, *fd, token);
  (void)ops.close(*fd);
  if (!written) {
    (void)ops.unlink(lock_path);
    return std::unexpected(Error(written.error().to_string()));
  }
  return std::make_unique<UpdateLockGuard>(ops, std::move(lock_path), std::move(token));
}

void reset_lock_warning_for_testing() {
  lock_refusal_logged().store(false);
  dir_lock_refusal_logged().store(false);
  observe::reset_lock_warnings_for_testing();
}

}  // namespace qz4::coordinator::leader_lease
