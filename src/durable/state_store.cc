#include "durable/state_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/process_cell.h"
#include "core/text.h"
#include "durable/snapshot_document.h"

namespace qz4::coordinator {

namespace {

core::ProcessCell<FileCoordinatorStore>& store_cell() {
  static core::ProcessCell<FileCoordinatorStore> cell;
  return cell;
}

// How long a save waits for the lock of its own new temporary file, which only a start-up that
// looks at it for a moment can hold.
constexpr std::chrono::milliseconds kTemporaryLockWait{100};

// The process id in `name` when it is a temporary name of a save of `base`
// ("{base}.{pid}.{nanos}.tmp").
std::optional<pid_t> temporary_owner(std::string_view name, std::string_view base) {
  if (!name.starts_with(base) || name.size() <= base.size() || name[base.size()] != '.' ||
      !name.ends_with(".tmp")) {
    return std::nullopt;
  }
  std::string_view middle = name.substr(base.size() + 1, name.size() - base.size() - 5);
  const std::size_t dot = middle.find('.');
  if (dot == std::string_view::npos || !core::parse_u64(middle.substr(dot + 1))) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> pid = core::parse_u32(middle.substr(0, dot));
  if (!pid || *pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*pid);
}

// True when no process of this system has the id `pid`.
bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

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
  // A temporary file left behind by a failed save would only fill the disk: no reader ever looks
  // at it.
  auto fail = [&](std::string why, SaveError::Kind kind = SaveError::Kind::kDisk) -> Result {
    (void)ops_.unlink(tmp);
    return std::unexpected(SaveError{kind, std::move(why)});
  };
  auto fd = ops_.open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return disk(fd.error().to_string());
  core::ScopedFd file(ops_, *fd);
  // The lock marks the file as a live save's until it is renamed or removed. It sits on a second
  // descriptor, so that the written one can be closed (and its deferred errors seen) first.
  core::ScopedFd lock = lock_temporary(tmp);
  if (auto r = core::write_all(ops_, file.get(), json); !r) return fail(r.error().to_string());
  if (auto r = ops_.fsync(file.get()); !r) return fail(r.error().to_string());
  if (auto r = file.close(); !r) return fail(r.error().to_string());
  {
    std::shared_ptr<void> hold;  // released once the rename is done
    if (rename_fence_) {
      auto fenced = rename_fence_(write_term, holding);
      if (!fenced) return fail(std::move(fenced.error()), SaveError::Kind::kLeadership);
      hold = std::move(*fenced);
    }
    if (auto r = ops_.rename(tmp, path_); !r) return fail(r.error().to_string());
  }
  // Without it a power failure may undo the rename and bring the previous snapshot back.
  if (auto r = core::sync_parent_dir(ops_, path_); !r) return disk(r.error().to_string());
  return {};
}

core::ScopedFd FileCoordinatorStore::lock_temporary(const std::string& tmp) {
  auto fd = ops_.open(tmp, O_RDONLY);
  if (!fd) return {};
  core::ScopedFd lock(ops_, *fd);
  // A start-up looking at the file holds the lock for a moment; a save that cannot lock goes on
  // without it (the file then looks dead to a start-up only once it is a minute old, or where
  // the lock works).
  if (!core::lock_exclusive_within(ops_, lock.get(), kTemporaryLockWait)) return {};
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
  for (const std::filesystem::directory_entry& e : it) {
    const std::string name = e.path().filename().string();
    const std::optional<pid_t> pid = temporary_owner(name, base);
    if (!pid) continue;
    const std::string full = core::join_path(*parent, name);
    if (*pid == getpid() || (process_gone(*pid) && abandoned(full))) {
      if (ops_.unlink(full)) ++removed;
    }
  }
  return removed;
}

bool FileCoordinatorStore::abandoned(const std::string& tmp) {
  auto fd = ops_.open(tmp, O_RDONLY);
  if (!fd) return false;
  core::ScopedFd file(ops_, *fd);
  auto locked = ops_.flock(file.get(), LOCK_EX | LOCK_NB);
  auto st = ops_.fstat(file.get());
  if (!st) return false;
  // Nothing writes a file that nobody holds and that is not empty: its save is over.
  if (locked) return st->st_size > 0;
  if (!core::lock_refused_by_file_system(locked.error())) return false;  // a save holds it
  return core::unix_time_ms() / 1000 >= static_cast<std::uint64_t>(st->st_mtime) + 60;
}

std::expected<std::optional<DurableCoordinatorSnapshot>, std::string> FileCoordinatorStore::load() {
  const std::string read_failed = "failed to read state store " + path_;
  if (auto st = ops_.stat(path_); !st) {
    // Only a path that names nothing means "no snapshot". A transient error (EIO, ESTALE) taken
    // for absence would let a new leader record its term without reloading, and overwrite the
    // real snapshot with its old state.
    const int code = st.error().code();
    if (code == ENOENT || code == ENOTDIR) return std::optional<DurableCoordinatorSnapshot>();
    return std::unexpected(read_failed);
  }
  auto bytes = core::read_file(ops_, path_);
  if (!bytes) return std::unexpected(read_failed);
  auto doc = decode_durable_snapshot_json(*bytes);
  if (!doc) return std::unexpected("invalid state store json " + path_);
  if (doc->schema_version != 1) {
    return std::unexpected("unsupported state store schema_version " +
                           std::to_string(doc->schema_version));
  }
  return std::optional<DurableCoordinatorSnapshot>(std::move(*doc));
}

std::shared_ptr<FileCoordinatorStore> state_store() { return store_cell().get(); }

bool publish_state_store(std::shared_ptr<FileCoordinatorStore> store) {
  return store_cell().publish(std::move(store));
}

void reset_state_store_for_testing() { store_cell().reset_for_testing(); }

}  // namespace qz4::coordinator
