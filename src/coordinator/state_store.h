// The durable state snapshot file: the whole job state as one JSON document, replaced whole
// after every mutating call and every maintenance tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/file_ops.h"

namespace qz4::coordinator {

struct DurableCoordinatorSnapshot;

// A failed load: the outermost text and the underlying cause.
struct StateStoreLoadError {
  std::string message;
  std::string cause;
};

class FileCoordinatorStore {
 public:
  // `ops` must outlive the store.
  explicit FileCoordinatorStore(std::string path, core::FileOps& ops = core::FileOps::posix());

  const std::string& path() const { return path_; }

  // A ticket taken while the document is built under the state read lock: saves of older
  // tickets than the last one written are skipped, so the file never goes back to an older
  // state when concurrent persists reach the disk out of order.
  std::uint64_t next_ticket() { return tickets_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Writes `json` to a temporary file beside the snapshot ("{path}.{pid}.{nanos}.tmp"), syncs it
  // and renames it over the snapshot; one save at a time. Fails with the failure's own text.
  std::expected<void, std::string> save(const std::string& json, std::uint64_t ticket);

  // The stored document, nullopt when the file's metadata cannot be read.
  std::expected<std::optional<DurableCoordinatorSnapshot>, StateStoreLoadError> load();

 private:
  std::string path_;
  core::FileOps& ops_;
  std::mutex write_lock_;
  std::uint64_t last_saved_ticket_ = 0;  // guarded by write_lock_
  std::atomic<std::uint64_t> tickets_{0};
};

// The process-wide store: empty while the state store is off; set at most once.
std::shared_ptr<FileCoordinatorStore> state_store();
// Publishes `store` unless one is already published; returns false (keeping the first) then.
bool publish_state_store(std::shared_ptr<FileCoordinatorStore> store);
// Test support: empties the cell.
void reset_state_store_for_testing();

}  // namespace qz4::coordinator
