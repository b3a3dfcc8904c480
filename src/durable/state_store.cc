#include "durable/state_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/clock.h"
#include "core/process_cell.h"
#include "durable/snapshot_document.h"

namespace qz4::coordinator {

namespace {

core::ProcessCell<FileCoordinatorStore>& store_cell() {
  static core::ProcessCell<FileCoordinatorStore> cell;
  return cell;
}

}  // namespace

FileCoordinatorStore::FileCoordinatorStore(std::string path, core::FileOps& ops)
    : path_(std::move(path)), ops_(ops) {}

std::expected<void, std::string> FileCoordinatorStore::persist(
    const std::function<std::string()>& build) {
  std::unique_lock lock(mu_);
  const std::uint64_t mine = ++requested_;
  while (true) {
    if (covered_ >= mine) return last_result_;
    if (!writing_) break;
    done_.wait(lock);
  }
  // This caller writes for everyone who asked so far; their changes were made before they asked,
  // so the document built now holds them.
  writing_ = true;
  const std::uint64_t target = requested_;
  lock.unlock();
  std::expected<void, std::string> result = save(build());
  lock.lock();
  writing_ = false;
  covered_ = target;
  last_result_ = result;
  done_.notify_all();
  return result;
}

std::expected<void, std::string> FileCoordinatorStore::save(const std::string& json) {
  if (auto r = core::create_parent_dirs(ops_, path_); !r) {
    return std::unexpected(r.error().to_string());
  }
  const std::string tmp =
      path_ + "." + std::to_string(getpid()) + "." + std::to_string(core::unix_time_ns()) + ".tmp";
  if (auto r = core::write_temp_file(ops_, tmp, json, O_CREAT | O_TRUNC, /*sync=*/true); !r) {
    return std::unexpected(r.error().to_string());
  }
  std::shared_ptr<void> hold;  // released only once the rename is done
  if (rename_fence_) {
    auto fenced = rename_fence_();
    if (!fenced) {
      (void)ops_.unlink(tmp);
      return std::unexpected(std::move(fenced.error()));
    }
    hold = std::move(*fenced);
  }
  if (auto r = ops_.rename(tmp, path_); !r) return std::unexpected(r.error().to_string());
  return {};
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
