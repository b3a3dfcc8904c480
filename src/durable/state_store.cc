#include "durable/state_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/process_cell.h"
#include "core/replace_file.h"
#include "core/text.h"
#include "durable/snapshot_document.h"
#include "observe/dir_sync_warning.h"
#include "observe/lock_warning.h"
#include "observe/targets.h"

namespace qz4::coordinator {

namespace {

core::ProcessCell<FileCoordinatorStore>& store_cell() {
  static core::ProcessCell<FileCoordinatorStore> cell;
  return cell;
}

// How long a save waits for the lock of its own new temporary file, which only a start-up that
// looks at it for a moment can hold.
constexpr std::chrono::milliseconds kTemporaryLockWait{100};

// Whether `name` is a temporary name of a save of `base` ("{base}.{pid}.{nanos}.tmp").
bool is_temporary_name(std::string_view name, std::string_view base) {
  if (!name.starts_with(base) || name.size() <= base.size() || name[base.size()] != '.' ||
      !name.ends_with(".tmp")) {
    return false;
  }
  std::string_view middle = name.substr(base.size() + 1, name.size() - base.size() - 5);
  const std::size_t dot = middle.find('.');
  return dot != std::string_view::npos && core::parse_u32(middle.substr(0, dot)) &&
         core::parse_u64(middle.substr(dot + 1));
}

}  // namespace

FileCoordinatorStore::FileCoordinatorStore(std::string path, core::FileOps& ops, RenameFence fence)
    : path_(std::move(path)), ops_(ops), rename_fence_(std::move(fence)) {}

FileCoordinatorStore::Result FileCoordinatorStore::save(const std::string& json,
                                                        std::uint64_t write_term,
                                                        std::uint64_t holding) {
  auto disk = [](std::string why) {
    return std::unexpected(SaveError{SaveError::Kind::kDisk, std::move(why)});
  };
  if (auto r = core::create_parent_dirs(ops_, path_); !r) return disk(r.error().to_string());
  const std::string tmp =
      path_ + "." + std::to_string(getpid()) + "." + std::to_string(core::unix_time_ns()) + ".tmp";
  core::ReplaceSteps steps;
  // The lock marks the file as a live save's until it is renamed or removed. It sits on a second
  // descriptor, so that the written one can be closed (and its deferred errors seen) first.
  steps.on_created = [&] { return lock_temporary(tmp); };
  bool refused_by_fence = false;
  if (rename_fence_) {
    steps.before_rename = [&]() -> std::expected<core::Hold, std::string> {
      auto fenced = rename_fence_(write_term, holding);
      refused_by_fence = !fenced;
      return fenced;
    };
  }
  // A temporary file left behind by a failed save would only fill the disk: no reader ever looks
  // at it.
  steps.remove_on_failure = true;
  auto replaced = core::replace_file_durably(ops_, tmp, path_, json, O_CREAT | O_TRUNC, steps);
  if (!replaced) {
    return std::unexpected(
        SaveError{refused_by_fence ? SaveError::Kind::kLeadership : SaveError::Kind::kDisk,
                  replaced.error().to_string()});
  }
  if (replaced->refused) {
    observe::warn_dir_sync_refused(replaced->dir, replaced->refused->to_string());
  }
  return {};
}

std::expected<core::Hold, std::string> FileCoordinatorStore::lock_temporary(
    const std::string& tmp) {
  // Opened for writing: a network file system grants an exclusive lock only through such a
  // descriptor.
  auto fd = ops_.open(tmp, O_RDWR);
  if (!fd) {
    observe::warn_lock_failed(observe::target::kCoordinator, tmp, fd.error().to_string());
    return std::unexpected(fd.error().to_string());
  }
  auto lock = std::make_shared<core::ScopedFd>(ops_, *fd);
  // A start-up looking at the file holds the lock for a moment. A save that cannot have it
  // fails rather than go on unlocked: a start-up would take its written file for a dead one and
  // remove it under the rename. Where the file system refuses locks, start-ups go by the file's
  // age instead, and the save goes on.
  auto locked = core::lock_exclusive_within(ops_, lock->get(), kTemporaryLockWait);
  if (!locked && !core::lock_refused_by_file_system(locked.error())) {
    const std::string error = locked.error().to_string();
    // A holder is no failure of the file system; anything else is said once, as every lock is.
    if (locked.error().code() != EWOULDBLOCK) {
      observe::warn_lock_failed(observe::target::kCoordinator, tmp, error);
    }
    return std::unexpected("failed to lock state store temporary file " + tmp + ": " + error);
  }
  return lock;
}

std::size_t FileCoordinatorStore::remove_dead_temporaries() {
  const std::optional<std::string> parent = core::parent_dir(path_);
  if (!parent) return 0;
  // npos + 1 is 0: a bare file name is its own base name.
  const std::string base = path_.substr(path_.rfind('/') + 1);
  std::error_code ec;
  std::filesystem::directory_iterator it(parent->empty() ? "." : *parent, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  // Stepped with an error code: a directory that fails to read on ends the sweep, not start-up.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temporary_name(name, base)) continue;
    if (remove_if_abandoned(core::join_path(*parent, name))) ++removed;
  }
  return removed;
}

bool FileCoordinatorStore::remove_if_abandoned(const std::string& tmp) {
  // The lock is held through the removal, so that no save can take the file meanwhile. A file
  // that cannot be opened for writing or locked for a reason other than a holder stays: nothing
  // tells whether a save still writes it.
  auto lock = core::lock_file_within(ops_, tmp, std::chrono::milliseconds(0), /*create=*/false);
  if (!lock) {
    if (!lock.error().is_not_found()) {
      observe::warn_lock_failed(observe::target::kCoordinator, tmp, lock.error().to_string());
    }
    return false;
  }
  if (lock->state == core::FileLock::State::kBusy) return false;  // a save's
  const bool locked = lock->state == core::FileLock::State::kHeld;
  auto st = ops_.fstat(lock->fd.get());
  if (!st) return false;
  const bool unchanged_for_a_minute =
      core::unix_time_ms() / 1000 >= static_cast<std::uint64_t>(st->st_mtime) + 60;
  // The process id in the name decides nothing: every coordinator in a container is process 1,
  // and ids coincide across hosts on a shared file system. A file nobody holds that has bytes is
  // no save's any more (a save locks before its first byte); an empty one may be a save's between
  // its create and its lock. Without locks, only the file's age can tell.
  const bool dead = locked ? st->st_size > 0 || unchanged_for_a_minute : unchanged_for_a_minute;
  return dead && ops_.unlink(tmp).has_value();
}

std::expected<std::optional<DurableCoordinatorSnapshot>, core::Error> FileCoordinatorStore::load(
    std::uint64_t total_samples) {
  const std::string read_failed = "failed to read state store " + path_;
  if (auto st = ops_.stat(path_); !st) {
    // Only a path that names nothing means "no snapshot". A transient error (EIO, ESTALE) taken
    // for absence would let a new leader record its term without reloading, and overwrite the
    // real snapshot with its old state.
    const int code = st.error().code();
    if (code == ENOENT || code == ENOTDIR) return std::optional<DurableCoordinatorSnapshot>();
    return std::unexpected(core::Error(read_failed, {st.error().to_string()}));
  }
  // A FIFO in the file's place would hold start-up for ever: only a regular file is read.
  auto bytes = core::read_regular_file(ops_, path_);
  if (!bytes) return std::unexpected(core::Error(read_failed, {bytes.error().to_string()}));
  auto doc = decode_durable_snapshot_json(*bytes);
  if (!doc) return std::unexpected(core::Error("invalid state store json " + path_, {doc.error()}));
  if (doc->schema_version != 1) {
    return std::unexpected(core::Error("unsupported state store schema_version " +
                                       std::to_string(doc->schema_version)));
  }
  // A document that contradicts itself comes from damage or a hand edit, never from a save: it is
  // refused as one that does not parse, rather than served into a job that can never drain.
  if (auto checked = check_durable_snapshot(*doc, total_samples); !checked) {
    return std::unexpected(core::Error("invalid state store json " + path_, {checked.error()}));
  }
  return std::optional<DurableCoordinatorSnapshot>(std::move(*doc));
}

std::shared_ptr<FileCoordinatorStore> state_store() { return store_cell().get(); }

bool publish_state_store(std::shared_ptr<FileCoordinatorStore> store) {
  return store_cell().publish(std::move(store));
}

void reset_state_store_for_testing() { store_cell().reset_for_testing(); }

}  // namespace qz4::coordinator
