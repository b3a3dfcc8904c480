// The durable state snapshot file: the whole job state as one JSON document, replaced whole
// after every mutating call and every maintenance tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/file_ops.h"

namespace qz4::coordinator {

struct DurableCoordinatorSnapshot;

// Saves run on the store's own two threads, so that no caller waits for a disk: an encoder that
// builds and encodes each document, and a writer that writes, syncs and renames them in order.
class FileCoordinatorStore {
 public:
  using Result = std::expected<void, std::string>;
  // A document to save and the leader term it was built under (0 without leader election).
  struct Document {
    Document(std::string json, std::uint64_t term = 0)  // NOLINT: a bare text is a document
        : bytes(std::move(json)), write_term(term) {}
    std::string bytes;
    std::uint64_t write_term;
  };
  // Builds the document to save, or says why no document may be saved now (the save then fails
  // with that text); runs on the encoder thread, under no lock of the store.
  using Build = std::function<std::expected<Document, std::string>()>;
  // Learns the outcome of a save; runs on the writer thread and must not block.
  using Done = std::function<void(const Result&)>;

  // `ops` must outlive the store.
  explicit FileCoordinatorStore(std::string path, core::FileOps& ops = core::FileOps::posix());
  // Answers every request made so far, then ends the store's threads.
  ~FileCoordinatorStore();
  FileCoordinatorStore(const FileCoordinatorStore&) = delete;
  FileCoordinatorStore& operator=(const FileCoordinatorStore&) = delete;

  const std::string& path() const { return path_; }

  // Asks for a save and returns at once. `done` runs once a document that `build` (or the build
  // of a later request) produced after this call is on disk, or with the failure of that save.
  // Requests that wait together share one save (group commit); saves reach the file in the
  // order their documents were built, and `done`s run in the order of their requests.
  // `rejoins` tells that the requester asks again as soon as it is answered (a node's call, as
  // opposed to the tick): a free disk waits a moment for such requesters to come back.
  void persist_async(Build build, Done done, bool rejoins = true);

  // persist_async, waiting for its outcome.
  Result persist(Build build);

  // Writes `json` to a temporary file beside the snapshot ("{path}.{pid}.{nanos}.tmp"), syncs it,
  // renames it over the snapshot and syncs the directory, so that the new snapshot survives a
  // power failure once this returns. Fails with the failure's own text, and then removes its
  // temporary file. With a rename fence installed, the fence runs between the sync and the
  // rename; a refusal leaves the snapshot alone and is the save's failure. The temporary file is
  // locked (flock) while it exists, so that a start-up can tell it from one a dead save left.
  Result save(const std::string& json, std::uint64_t write_term = 0);

  // The stored document, nullopt when the path names nothing (ENOENT, ENOTDIR). Any other
  // failure, also of the metadata, is a failure whose text names what failed, without the
  // underlying cause.
  std::expected<std::optional<DurableCoordinatorSnapshot>, std::string> load();

  // Removes temporary files that an earlier save of this snapshot path left behind and that no
  // save can still be writing: those of this process (no save has run yet), and those of a
  // process id that no running process here has whose lock nobody holds and that are not empty
  // (a save locks its file before it writes a byte). Where the file system refuses locks, such a
  // file goes only once it has not changed for a minute: a save on another host over a network
  // file system may still be writing it. Returns how many were removed.
  std::size_t remove_dead_temporaries();

  // Decides, right before a save renames its file over the snapshot, whether the save may land:
  // a text refuses it. On success the returned hold (may be empty) is kept until the rename is
  // done, so that what the fence checked cannot change before the file is replaced.
  // The fence is given the term the document was built under.
  using RenameFence =
      std::function<std::expected<std::shared_ptr<void>, std::string>(std::uint64_t write_term)>;
  // Installs `fence` for every later save. Call before the store is used by other threads.
  void set_rename_fence(RenameFence fence) { rename_fence_ = std::move(fence); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Request {
    Build build;
    Done done;
  };
  // An encoded document and the requests it answers.
  struct Encoded {
    std::string bytes;
    std::uint64_t write_term = 0;
    std::optional<std::string> error;  // the build failed
    std::vector<Done> dones;
    std::size_t rejoining = 0;  // requests among them that ask again when answered
  };

  // A descriptor holding the lock of the new temporary file `tmp`; empty when it cannot be had.
  core::ScopedFd lock_temporary(const std::string& tmp);
  // Whether the temporary file `tmp` of a dead process is no save's any more.
  bool abandoned(const std::string& tmp);

  void run_encoder();
  void run_writer();
  // When the encoder should build the next document; called with mu_ held.
  Clock::time_point next_build_time() const;

  std::string path_;
  core::FileOps& ops_;
  RenameFence rename_fence_;

  std::mutex mu_;
  std::condition_variable encoder_cv_;
  std::condition_variable writer_cv_;
  std::vector<Request> pending_;       // guarded by mu_: requests no document covers yet
  Clock::time_point first_arrival_{};  // guarded by mu_: of the oldest pending request
  std::optional<Encoded> queued_;      // guarded by mu_: built, waiting for the writer
  bool writing_ = false;               // guarded by mu_
  Clock::time_point write_started_{};  // guarded by mu_
  Clock::time_point idle_since_{};     // guarded by mu_: when the last write ended
  std::size_t pending_rejoining_ = 0;  // guarded by mu_: pending requests that rejoin
  std::size_t expected_callers_ = 0;   // guarded by mu_: callers when the last write ended
  Clock::duration write_estimate_{};   // guarded by mu_: recent saves' write time
  Clock::duration encode_estimate_{};  // guarded by mu_: recent documents' build time
  bool stopping_ = false;              // guarded by mu_
  bool encoder_done_ = false;          // guarded by mu_
  std::thread encoder_;
  std::thread writer_;
};

// The process-wide store: empty while the state store is off; set at most once.
std::shared_ptr<FileCoordinatorStore> state_store();
// Publishes `store` unless one is already published; returns false (keeping the first) then.
bool publish_state_store(std::shared_ptr<FileCoordinatorStore> store);
// Test support: empties the cell.
void reset_state_store_for_testing();

}  // namespace qz4::coordinator
