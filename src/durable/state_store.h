// The durable state snapshot file: the whole job state as one JSON document, replaced whole
// after every mutating call and every maintenance tick.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/file_ops.h"

namespace qz4::coordinator {

struct DurableCoordinatorSnapshot;

class FileCoordinatorStore {
 public:
  // `ops` must outlive the store.
  explicit FileCoordinatorStore(std::string path, core::FileOps& ops = core::FileOps::posix());

  const std::string& path() const { return path_; }

  // Saves the document that `build` returns, shared among concurrent callers (group commit):
  // a caller returns once a document built after its call began is on disk, or with the failure
  // of that save. `build` runs on one caller's thread, under no lock of the store.
  std::expected<void, std::string> persist(const std::function<std::string()>& build);

  // Writes `json` to a temporary file beside the snapshot ("{path}.{pid}.{nanos}.tmp"), syncs it
  // and renames it over the snapshot. Fails with the failure's own text. With a rename fence
  // installed, the fence runs between the sync and the rename; a refusal removes the temporary
  // file, leaves the snapshot alone and is the save's failure.
  std::expected<void, std::string> save(const std::string& json);

  // The stored document, nullopt when the path names nothing (ENOENT, ENOTDIR). Any other
  // failure, also of the metadata, is a failure whose text names what failed, without the
  // underlying cause.
  std::expected<std::optional<DurableCoordinatorSnapshot>, std::string> load();

  // Decides, right before a save renames its file over the snapshot, whether the save may land:
  // a text refuses it. On success the returned hold (may be empty) is kept until the rename is
  // done, so that what the fence checked cannot change before the file is replaced.
  using RenameFence = std::function<std::expected<std::shared_ptr<void>, std::string>()>;
  // Installs `fence` for every later save. Call before the store is used by other threads.
  void set_rename_fence(RenameFence fence) { rename_fence_ = std::move(fence); }

 private:
  std::string path_;
  core::FileOps& ops_;
  RenameFence rename_fence_;

  // Group commit: requests are numbered; one writer at a time builds and saves a document that
  // covers every request numbered up to the count it read before building.
  std::mutex mu_;
  std::condition_variable done_;
  std::uint64_t requested_ = 0;  // guarded by mu_
  std::uint64_t covered_ = 0;    // guarded by mu_: requests whose save has finished
  bool writing_ = false;         // guarded by mu_
  std::expected<void, std::string> last_result_;  // guarded by mu_: the last save's outcome
};

// The process-wide store: empty while the state store is off; set at most once.
std::shared_ptr<FileCoordinatorStore> state_store();
// Publishes `store` unless one is already published; returns false (keeping the first) then.
bool publish_state_store(std::shared_ptr<FileCoordinatorStore> store);
// Test support: empties the cell.
void reset_state_store_for_testing();

}  // namespace qz4::coordinator
