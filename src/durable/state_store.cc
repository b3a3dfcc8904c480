#include "durable/state_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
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

// How long a free disk waits for callers to come back, as a share of a save's write time and
// within fixed bounds: long enough for a burst of replies to turn into new calls, short against
// the save itself.
constexpr std::chrono::microseconds kGatherMin{500};
constexpr std::chrono::milliseconds kGatherMax{50};
constexpr int kGatherShareOfWrite = 4;  // a quarter

// How long a save waits for the lock of its own new temporary file, which only a start-up that
// looks at it for a moment can hold.
constexpr std::chrono::milliseconds kTemporaryLockWait{100};

// A running estimate that follows recent samples.
std::chrono::steady_clock::duration blend(std::chrono::steady_clock::duration estimate,
                                          std::chrono::steady_clock::duration sample) {
  if (estimate == std::chrono::steady_clock::duration::zero()) return sample;
  return (estimate * 3 + sample) / 4;
}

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

FileCoordinatorStore::FileCoordinatorStore(std::string path, core::FileOps& ops)
    : path_(std::move(path)), ops_(ops) {
  encoder_ = std::thread([this] { run_encoder(); });
  writer_ = std::thread([this] { run_writer(); });
}

FileCoordinatorStore::~FileCoordinatorStore() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  encoder_cv_.notify_all();
  encoder_.join();
  {
    std::lock_guard lock(mu_);
    encoder_done_ = true;
  }
  writer_cv_.notify_all();
  writer_.join();
}

void FileCoordinatorStore::persist_async(Build build, Done done, bool rejoins) {
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    if (pending_.empty()) first_arrival_ = now;
    pending_.push_back(Request{std::move(build), std::move(done)});
    if (rejoins) ++pending_rejoining_;
  }
  encoder_cv_.notify_one();
}

FileCoordinatorStore::Result FileCoordinatorStore::persist(Build build) {
  auto outcome = std::make_shared<std::promise<Result>>();
  std::future<Result> result = outcome->get_future();
  persist_async(std::move(build), [outcome](const Result& r) { outcome->set_value(r); });
  return result.get();
}

FileCoordinatorStore::Clock::time_point FileCoordinatorStore::next_build_time() const {
  if (stopping_) return Clock::time_point::min();
  if (writing_) {
    // While the disk is the slower stage, a document built during a write would hold only the
    // calls that arrived during that write, and the calls that write answers would wait for yet
    // another save: a closed loop of nodes would split into groups that take turns and never
    // merge again. So the next document is built early, to be ready when the write ends, only
    // when building takes longer than writing.
    if (encode_estimate_ <= write_estimate_) return Clock::time_point::max();
    return write_started_ + write_estimate_ - encode_estimate_;
  }
  // The disk is free. Callers that the last save answered are on their way back; wait a moment
  // until as many wait as there were callers then (those answered and those already waiting), so
  // that one save covers them all again. The wait is short against the save: one that comes
  // late is already waiting when the next save gathers.
  if (pending_rejoining_ >= expected_callers_) return Clock::now();
  const Clock::duration wait =
      std::clamp<Clock::duration>(write_estimate_ / kGatherShareOfWrite, kGatherMin, kGatherMax);
  return std::max(first_arrival_, idle_since_) + wait;
}

void FileCoordinatorStore::run_encoder() {
  std::unique_lock lock(mu_);
  while (true) {
    if (pending_.empty() || queued_) {
      if (stopping_ && pending_.empty()) return;
      encoder_cv_.wait(lock);
      continue;
    }
    const Clock::time_point when = next_build_time();
    if (when == Clock::time_point::max()) {
      encoder_cv_.wait(lock);
      continue;
    }
    if (Clock::now() < when) {
      encoder_cv_.wait_until(lock, when);
      continue;
    }
    // Every request taken now was made after its change, so the document built next holds them.
    std::vector<Request> batch;
    batch.swap(pending_);
    const std::size_t rejoining = std::exchange(pending_rejoining_, 0);
    lock.unlock();

    Encoded encoded;
    encoded.rejoining = rejoining;
    const Clock::time_point started = Clock::now();
    try {
      std::expected<Document, std::string> doc = batch.back().build();
      if (doc) {
        encoded.bytes = std::move(doc->bytes);
        encoded.write_term = doc->write_term;
      } else {
        encoded.error = std::move(doc.error());
      }
    } catch (const std::exception& e) {
      encoded.error = e.what();
    }
    const Clock::duration took = Clock::now() - started;
    encoded.dones.reserve(batch.size());
    for (Request& r : batch) encoded.dones.push_back(std::move(r.done));
    batch.clear();

    lock.lock();
    encode_estimate_ = blend(encode_estimate_, took);
    queued_ = std::move(encoded);
    writer_cv_.notify_one();
  }
}

void FileCoordinatorStore::run_writer() {
  std::unique_lock lock(mu_);
  while (true) {
    if (!queued_) {
      if (encoder_done_) return;
      writer_cv_.wait(lock);
      continue;
    }
    Encoded encoded = std::move(*queued_);
    queued_.reset();
    writing_ = true;
    write_started_ = Clock::now();
    lock.unlock();
    encoder_cv_.notify_one();

    Result result = encoded.error ? Result(std::unexpected(*encoded.error))
                                  : save(encoded.bytes, encoded.write_term);
    const Clock::duration took = Clock::now() - write_started_;
    // The document's memory goes before the callers are answered.
    std::string().swap(encoded.bytes);
    lock.lock();
    // Every caller of the moment: those about to be answered, and those waiting already.
    expected_callers_ = encoded.rejoining + pending_rejoining_;
    lock.unlock();
    for (Done& done : encoded.dones) done(result);

    lock.lock();
    writing_ = false;
    idle_since_ = Clock::now();
    write_estimate_ = blend(write_estimate_, took);
    encoder_cv_.notify_one();
  }
}

FileCoordinatorStore::Result FileCoordinatorStore::save(const std::string& json,
                                                        std::uint64_t write_term) {
  if (auto r = core::create_parent_dirs(ops_, path_); !r) {
    return std::unexpected(r.error().to_string());
  }
  const std::string tmp =
      path_ + "." + std::to_string(getpid()) + "." + std::to_string(core::unix_time_ns()) + ".tmp";
  // A temporary file left behind by a failed save would only fill the disk: no reader ever looks
  // at it.
  auto fail = [&](std::string why) -> Result {
    (void)ops_.unlink(tmp);
    return std::unexpected(std::move(why));
  };
  auto fd = ops_.open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(fd.error().to_string());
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
      auto fenced = rename_fence_(write_term);
      if (!fenced) return fail(std::move(fenced.error()));
      hold = std::move(*fenced);
    }
    if (auto r = ops_.rename(tmp, path_); !r) return fail(r.error().to_string());
  }
  // Without it a power failure may undo the rename and bring the previous snapshot back.
  if (auto r = core::sync_parent_dir(ops_, path_); !r)
    return std::unexpected(r.error().to_string());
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
