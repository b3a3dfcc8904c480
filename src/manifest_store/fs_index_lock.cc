#include "manifest_store/fs_index_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include "core/clock.h"
#include "core/text.h"
#include "manifest_store/fs_manifest_store.h"
#include "manifest_store/keys.h"
#include "manifest_store/publish.h"
#include "observe/lock_warning.h"
#include "observe/log.h"
#include "observe/targets.h"

namespace qz4::manifest_store {

namespace {

constexpr std::string_view kFlockedLine = "lock=flock";

}  // namespace

std::string lock_file_text(std::uint64_t unix_time_ms, std::int64_t pid, std::string_view node_id,
                           bool flocked) {
  std::string text = "unix_time_ms=" + std::to_string(unix_time_ms) +
                     "\npid=" + std::to_string(pid) + "\nnode_id=";
  text.append(node_id);
  text.push_back('\n');
  if (flocked) {
    text.append(kFlockedLine);
    text.push_back('\n');
  }
  return text;
}

bool lock_file_says_flocked(std::string_view content) {
  const std::string text = core::decode_utf8_lossy(content);
  core::Lines lines(text);
  while (const auto next = lines.next()) {
    if (core::trim(*next) == kFlockedLine) return true;
  }
  return false;
}

std::optional<std::uint64_t> lock_file_time(std::string_view content) {
  const std::string text = core::decode_utf8_lossy(content);
  core::Lines lines(text);
  while (const auto next = lines.next()) {
    const std::string_view line = *next;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || core::trim(line.substr(0, eq)) != "unix_time_ms") continue;
    if (auto ms = core::parse_u64(core::trim(line.substr(eq + 1)))) return ms;
  }
  return std::nullopt;
}

FsIndexLockGuard::~FsIndexLockGuard() {
  // A holder whose lock went stale and was taken over must not delete the new holder's file.
  auto removed = remove_if_same(ops_, dir_, path_, id_);
  if (!removed) {
    // The file stays, and the next indexer of the base waits for it to be taken over (at once
    // once this holder's flock is gone, else when it turns stale) or for the file to be mended.
    const std::vector<std::string> causes = removed.error().causes();
    observe::event(
        observe::Level::kError, observe::target::kManifestStore, "index lock could not be removed",
        {observe::display("path", path_),
         observe::display("error", causes.empty() ? removed.error().to_string() : causes.front())});
  }
}

namespace {

using Holder = IndexLockStatus::Holder;

// Whether anybody keeps the lock file open as `fd` locked, for a file that says its holder does.
// Asked with a shared lock, which a network file system grants through a descriptor open for
// reading, and which only an exclusive holder refuses; the answer is let go with `fd`.
Holder holder_of(core::FileOps& ops, int fd, const std::string& path) {
  auto probed = ops.flock(fd, LOCK_SH | LOCK_NB);
  if (probed) return Holder::kDead;
  if (probed.error().code() == EWOULDBLOCK) return Holder::kLive;
  // Refused outright by the file system, the holder's own lock could not have been taken either;
  // any other failure says nothing of the holder. Both leave the staleness limit to decide.
  if (!core::lock_refused_by_file_system(probed.error())) {
    observe::warn_lock_failed(observe::target::kManifestStore, path, probed.error().to_string());
  }
  return Holder::kUnknown;
}

// An index lock file read through a descriptor kept open, so that its identity stays unique
// while the caller decides.
struct ReadLock {
  core::ScopedFd fd;
  core::FileId id;
  std::string content;
};

// Reads the lock file at `path`; nullopt when it is not there (its holder has just released it).
// Opened through core::open_regular: a FIFO in its place fails at once instead of holding the
// caller, and a directory fails at its read.
std::expected<std::optional<ReadLock>, core::IoError> read_lock(core::FileOps& ops,
                                                                const std::string& path) {
  auto fd = core::open_regular(ops, path, O_RDONLY);
  if (!fd) {
    if (fd.error().is_not_found()) return std::nullopt;
    return std::unexpected(fd.error());
  }
  ReadLock lock{core::ScopedFd(ops, *fd), {}, {}};
  auto st = ops.fstat(lock.fd.get());
  if (!st) return std::unexpected(st.error());
  lock.id = core::file_id(*st);
  auto content = core::read_to_end(ops, lock.fd.get());
  if (!content) return std::unexpected(content.error());
  lock.content = std::move(*content);
  return lock;
}

// When a lock written at `locked_at` turns stale under `stale_after`; nullopt for never.
std::optional<std::uint64_t> stale_at(std::optional<std::uint64_t> locked_at,
                                      std::chrono::nanoseconds stale_after) {
  if (!locked_at || stale_after <= std::chrono::nanoseconds::zero()) return std::nullopt;
  const std::uint64_t limit = core::whole_millis(stale_after);
  // Below a millisecond every lock is stale, one whose time lies ahead included.
  if (limit == 0) return 0;
  return *locked_at > std::numeric_limits<std::uint64_t>::max() - limit
             ? std::numeric_limits<std::uint64_t>::max()
             : *locked_at + limit;
}

// What the lock file read as `lock` at `path` says of its holder, and when it turns stale under
// `stale_after`. Only a file that says its holder keeps it locked is asked whether anybody does.
IndexLockStatus judge(core::FileOps& ops, const ReadLock& lock, const std::string& path,
                      std::chrono::nanoseconds stale_after) {
  return IndexLockStatus{
      path,
      lock_file_says_flocked(lock.content) ? holder_of(ops, lock.fd.get(), path) : Holder::kUnknown,
      stale_at(lock_file_time(lock.content), stale_after)};
}

}  // namespace

std::optional<std::string> FsManifestStore::index_lock_path(std::string_view intent_key) const {
  if (!validate_key_component(intent_key)) return std::nullopt;
  std::string path = core::join_path(core::join_path(root_, "locks"), intent_key);
  path += ".lock";
  return path;
}

std::expected<std::unique_ptr<IndexLockGuard>, ManifestStoreError>
FsManifestStore::try_acquire_index_lock(std::string_view intent_key,
                                        std::chrono::nanoseconds stale_after,
                                        std::optional<std::string_view> node_id) {
  const std::optional<std::string> lock_path = index_lock_path(intent_key);
  if (!lock_path) return std::unexpected(ManifestStoreError::invalid_intent_key());
  const std::string& path = *lock_path;
  const std::string dir = core::join_path(root_, "locks");
  if (auto made = core::create_dir_all(ops_, dir); !made) return io_error(made.error(), dir);

  const std::uint64_t now = core::unix_time_ms();
  auto fill = [&](int fd) -> std::expected<void, core::IoError> {
    // Locked before the file has its name: no reader can find it unlocked while its holder lives.
    auto locked = core::lock_exclusive_within(ops_, fd, std::chrono::milliseconds(0));
    if (!locked && !core::lock_refused_by_file_system(locked.error())) {
      observe::warn_lock_failed(observe::target::kManifestStore, path, locked.error().to_string());
    }
    return core::write_all(
        ops_, fd, lock_file_text(now, ::getpid(), node_id.value_or(""), locked.has_value()));
  };
  auto create = [&]() -> std::expected<std::unique_ptr<IndexLockGuard>, ManifestStoreError> {
    auto published = publish_new_file(ops_, dir, path, fill);
    if (!published) return io_error(published.error(), path);
    if (!published->created) return nullptr;
    return std::make_unique<FsIndexLockGuard>(ops_, dir, path, std::move(published->fd),
                                              published->id);
  };

  auto taken = create();
  if (!taken || *taken != nullptr) return taken;

  // The lock stands: read it, keeping it open so that its identity stays unique while we decide.
  // Read also where it is never reaped: a FIFO or a directory in its place is nobody's lock and
  // nobody releases it, which the caller must hear now rather than after waiting for a snapshot.
  auto read = read_lock(ops_, path);
  if (!read) return io_error(read.error(), path);
  if (!*read) return nullptr;  // its holder has just released it
  if (stale_after <= std::chrono::nanoseconds::zero()) return nullptr;
  const IndexLockStatus status = judge(ops_, **read, path, stale_after);
  // A lock without a readable time is never reaped, unless its holder is gone.
  if (status.holder != Holder::kDead &&
      (!status.stale_at_unix_ms || now < *status.stale_at_unix_ms)) {
    return nullptr;
  }

  // Stale, or its holder is gone. Only the file judged so is removed: if another reaper got there
  // first and a fresh lock now stands, that lock is left in place and the caller does not hold it.
  // A stale lock that cannot be removed would stand for good, so that failure is the caller's.
  auto removed = remove_if_same(ops_, dir, path, (*read)->id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (*removed == RemoveOutcome::kOther) return nullptr;
  return create();
}

std::optional<IndexLockStatus> FsManifestStore::index_lock_status(
    std::string_view intent_key, std::chrono::nanoseconds stale_after) {
  const std::optional<std::string> path = index_lock_path(intent_key);
  if (!path) return std::nullopt;
  auto read = read_lock(ops_, *path);
  if (!read) return std::nullopt;
  if (!*read) return IndexLockStatus{*path, Holder::kGone, std::nullopt};
  return judge(ops_, **read, *path, stale_after);
}

}  // namespace qz4::manifest_store
