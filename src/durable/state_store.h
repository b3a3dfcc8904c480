// durable/: the job state's files, the state file (document, reader, writer, check, store, group
// commit) and the lease log; it may use state/, core/ and observe/.
//
// The durable state snapshot file: the whole job state as one JSON document, replaced whole
// after every mutating call and every maintenance tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/file_ops.h"
#include "core/replace_file.h"
#include "durable/save_error.h"

namespace qz4::coordinator {

struct DurableCoordinatorSnapshot;

// The file: saved whole by write, sync, rename and directory sync; loaded and decoded; and the
// temporary files of interrupted saves cleared away. The group commit that decides when a save
// runs is GroupCommitter's.
class FileCoordinatorStore {
 public:
  using Result = std::expected<void, SaveError>;

  // Decides, right before a save renames its file over the snapshot, whether the save may land:
  // a text refuses it (a kLeadership failure). On success the returned hold (may be empty) is
  // kept until the rename is done, so that what the fence checked cannot change before the file
  // is replaced. The fence is given the term and the holding of the leader lease the document's
  // state was loaded under.
  using RenameFence = std::function<std::expected<core::Hold, std::string>(std::uint64_t write_term,
                                                                           std::uint64_t holding)>;

  // `ops` must outlive the store. Without a fence every save may land.
  explicit FileCoordinatorStore(std::string path, core::FileOps& ops = core::FileOps::posix(),
                                RenameFence fence = {});

  const std::string& path() const { return path_; }

  // Writes `json` to a temporary file beside the snapshot ("{path}.{pid}.{nanos}.tmp"), syncs it,
  // renames it over the snapshot and syncs the directory, so that the new snapshot survives a
  // power failure once this returns (where the file system refuses to sync the directory, this
  // is logged once and the save goes on). Fails with the failure's own text, and then removes
  // its temporary file. The fence runs between the sync and the rename; a refusal leaves the
  // snapshot alone and is the save's failure. The temporary file is locked (flock) from before
  // its first byte until it is renamed or removed, so that a start-up can tell it from one a
  // dead save left; a save whose lock another process holds past a short wait fails. Saves must
  // not overlap.
  Result save(const std::string& json, std::uint64_t write_term = 0, std::uint64_t holding = 0);

  // The stored document, nullopt when the path names nothing (ENOENT, ENOTDIR). Any other
  // failure, also of the metadata, is a failure whose message names what failed and whose cause,
  // when there is one, says why: the file system's error, the JSON reader's (where the document
  // broke and how), or the contradiction that check_durable_snapshot found in a document that
  // reads (refused with the same message as one that does not read). `total_samples` bounds the
  // document's ranges; 0 bounds nothing (the job's count is not known).
  std::expected<std::optional<DurableCoordinatorSnapshot>, core::Error> load(
      std::uint64_t total_samples);

  // Removes temporary files that saves of this snapshot path left behind and that no save can
  // still be writing: whatever process id their name carries, those whose lock nobody holds and
  // that are not empty, or are empty but unchanged for a minute (a save creates its file before
  // it locks it). Where the file system refuses locks, a file goes only once it has not changed
  // for a minute: a save on another host over a network file system may still be writing it.
  // Returns how many were removed.
  std::size_t remove_dead_temporaries();

 private:
  // A hold of the lock of the new temporary file `tmp` (empty where the file system refuses
  // locks), or the failure's text.
  std::expected<core::Hold, std::string> lock_temporary(const std::string& tmp);
  // Removes the temporary file `tmp` when no save can still be writing it; true when removed.
  bool remove_if_abandoned(const std::string& tmp);

  std::string path_;
  core::FileOps& ops_;
  RenameFence rename_fence_;
};

// The process-wide store: empty while the state store is off; set at most once.
std::shared_ptr<FileCoordinatorStore> state_store();
// Publishes `store` unless one is already published; returns false (keeping the first) then.
bool publish_state_store(std::shared_ptr<FileCoordinatorStore> store);
// Test support: empties the cell.
void reset_state_store_for_testing();

}  // namespace qz4::coordinator
