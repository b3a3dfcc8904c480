/*
 * Lets several processes share a directory without overwriting or deleting each other's files.
 * Publishing fills a scratch file and hard-links it to its target, relying on link() failing when
 * the name is taken. Removal compares the identity of the file at a path with the expected one,
 * under a lock file of the directory. The identity that publishing reports is of the type that
 * removal takes as its expected file.
 */
#include "manifest_store/publish.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/clock.h"
#include "observe/lock_warning.h"
#include "observe/log.h"
#include "observe/targets.h"

namespace qz4::manifest_store {
namespace {

// Bounds the retries over scratch names that are already taken.
constexpr int kScratchAttempts = 16;

// One flag for the whole process, whatever the directory: exchange(true) returns the earlier
// value, so one caller alone sees false and logs.
std::atomic<bool>& removal_lock_refusal_logged() {
  static std::atomic<bool> logged{false};
  return logged;
}

}  // namespace

void reset_removal_lock_warning_for_testing() { removal_lock_refusal_logged().store(false); }

// Process 4711 making its first name for purpose "new" at time T gets "..new.4711.0.T". The
// counter separates threads and repeated calls, the pid separates live processes of one host, and
// the time helps where pids repeat.
std::string scratch_path(std::string_view dir, std::string_view purpose) {
  static std::atomic<std::uint64_t> counter{0};
  std::string name = "..";
  name += purpose;
  name += '.';
  name += std::to_string(::getpid());
  name += '.';
  name += std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  name += '.';
  name += std::to_string(core::unix_time_ns());
  return core::join_path(dir, name);
}

std::expected<Published, core::IoError> publish_new_file(
    core::FileOps& ops, const std::string& dir, const std::string& target,
    const std::function<std::expected<void, core::IoError>(int fd)>& fill) {
  std::string scratch;
  // Starting from EEXIST lets the loop run and doubles as the result if every attempt finds its
  // name taken.
  std::expected<int, core::IoError> fd = std::unexpected(core::IoError::from_errno(EEXIST));
  for (int attempt = 0; attempt < kScratchAttempts && !fd; ++attempt) {
    scratch = scratch_path(dir, "new");
    fd = ops.open(scratch, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (!fd && !fd.error().is_already_exists()) return std::unexpected(fd.error());
  }
  if (!fd) return std::unexpected(fd.error());

  Published out;
  out.fd = core::ScopedFd(ops, *fd);
  // The steps sit in a lambda so that each early return still reaches the unlink of the scratch
  // name below. The sync comes before the link because the target name must not lead to content
  // that is still unwritten.
  auto result = [&]() -> std::expected<void, core::IoError> {
    if (auto r = fill(out.fd.get()); !r) return r;
    if (auto r = ops.fsync(out.fd.get()); !r) return r;
    auto st = ops.fstat(out.fd.get());
    if (!st) return std::unexpected(st.error());
    out.id = core::file_id(*st);
    auto linked = ops.link(scratch, target);
    if (linked) {
      out.created = true;
    } else if (!linked.error().is_already_exists()) {
      return linked;
    }
    return {};
  }();
  (void)ops.unlink(scratch);
  if (!result) return std::unexpected(result.error());
  // The descriptor now refers to a discarded file without a name. The id still describes that
  // file, so callers must look at `created` before using it.
  if (!out.created) (void)out.fd.close();
  return out;
}

std::expected<RemoveOutcome, ManifestStoreError> remove_if_same(core::FileOps& ops,
                                                                const std::string& dir,
                                                                const std::string& path,
                                                                core::FileId expected) {
  // The removals of one directory are serialized by the lock of a file of its own there, opened
  // for writing as a network file system requires ("..remove.lock": no key holds ".."). Its
  // holders only stat and unlink, so the wait is short.
  const std::string lock_path = core::join_path(dir, "..remove.lock");
  auto serialized =
      core::lock_file_within(ops, lock_path, std::chrono::seconds(10), /*create=*/true);
  if (!serialized) {
    observe::warn_lock_failed(observe::target::kManifestStore, lock_path,
                              serialized.error().to_string());
    return io_error(serialized.error(), lock_path);
  }
  // Nothing has been touched yet, so `path` is as it was and the removal can be tried again.
  if (serialized->state == core::FileLock::State::kBusy) {
    return io_error(core::IoError::from_errno(EWOULDBLOCK), lock_path);
  }
  if (serialized->state == core::FileLock::State::kRefused &&
      !removal_lock_refusal_logged().exchange(true)) {
    // A file system that refuses locks outright would otherwise keep every lock file for ever;
    // there the identity check below has to do without the lock.
    observe::event(observe::Level::kWarn, observe::target::kManifestStore,
                   "lock refused by the file system; lock files are released and reaped "
                   "without it",
                   {observe::display("path", lock_path),
                    observe::display("error", serialized->refusal->to_string())});
  }
  auto st = ops.stat(path);
  if (!st) {
    if (st.error().is_not_found()) return RemoveOutcome::kGone;
    return io_error(st.error(), path);
  }
  // If the expected file was removed and another process has since published its own at `path`,
  // the identities differ and the newcomer's file survives.
  if (core::file_id(*st) != expected) return RemoveOutcome::kOther;
  if (auto removed = ops.unlink(path); !removed) {
    // The file can still vanish after the stat through someone who does not take this lock; that
    // is the outcome wanted, not an error.
    if (removed.error().is_not_found()) return RemoveOutcome::kGone;
    return io_error(removed.error(), path);
  }
  return RemoveOutcome::kRemoved;
}

}  // namespace qz4::manifest_store
