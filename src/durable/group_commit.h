// Group commit of the durable state: callers whose changes are made ask for a save and are
// answered once a document that holds their change is on disk. Callers that wait together share
// one save, and no thread waits for the disk meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "durable/save_error.h"
#include "state/state.h"

namespace qz4::coordinator {

// The clock the committer reads and waits on. Tests substitute one that moves only when told.
class CommitClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~CommitClock() = default;
  // The monotonic clock of the process.
  static CommitClock& steady();

  virtual time_point now() const = 0;
  // Waits on `cv`, with `lock` held as for condition_variable::wait, until it is notified or
  // this clock reaches `until`; may also return early.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          time_point until) const = 0;
};

// Builds documents on an encoder thread and writes them on a writer thread, in order.
//
// The policy, which keeps a closed loop of callers together in one save per write:
// - A document is built only after every request it answers was made, so it holds their changes;
//   the documents reach the disk in the order they were built, and callers are answered in the
//   order of their requests, each exactly once, with the outcome of the save that covers it.
// - While a write runs, the next document is built early (to be ready when the write ends) only
//   when building takes longer than writing: otherwise it would hold only the callers that
//   arrived during the write, and the callers that write answers would wait for yet another save.
// - When the disk is free, the committer waits a moment until as many rejoining requests wait as
//   there were rejoining callers when the last write ended, at most a quarter of a write's time
//   (between 0.5 and 50 ms) after the later of the first waiting request and that write's end.
//   A request that does not rejoin (the tick) does not count.
// - A request names where its change stands (ChangePoint): the load of the state it was made on,
//   and how many documents had been built from the state before it. Every document of that load
//   built after the change holds it, whichever request asked for that document's save. So a
//   request is answered OK when any save of such a document passed by the time its own save ends,
//   its own included: the change is on disk, even if a later save failed. Otherwise it learns its
//   own save's failure; and when that save's document was built from a later load (the state was
//   replaced by a reload meanwhile), which does not hold the change, a kReplaced failure.
class GroupCommitter {
 public:
  using Result = std::expected<void, SaveError>;
  // A document to save, with what the save's checks need to know of the state it was built from.
  struct Document {
    std::string bytes;
    // The leader term the state was loaded under (0 without leader election).
    std::uint64_t write_term = 0;
    // The holding of the leader lease the state was loaded in (0 without leader election).
    std::uint64_t holding = 0;
    // Which load of the state the document was built from: counts the reloads.
    std::uint64_t load = 0;
    // Which build of the state the document is (LockedState::builds, counted by the build); 0
    // where builds are not counted.
    std::uint64_t number = 0;
  };
  // Builds the document to save from the current state, or says why none may be saved now (the
  // save then fails with that failure). Runs on the encoder thread.
  using Build = std::function<std::expected<Document, SaveError>()>;
  // Writes a document durably. Runs on the writer thread.
  using Write = std::function<Result(const Document&)>;
  // Learns the outcome of the save that covers a request; runs on the writer thread and must not
  // block.
  using Done = std::function<void(const Result&)>;

  // `clock` must outlive the committer. Throws std::system_error when a thread cannot be
  // started; no thread of the committer runs then.
  GroupCommitter(Build build, Write write, const CommitClock& clock = CommitClock::steady());
  // Answers every request made so far, then ends the threads.
  ~GroupCommitter();
  GroupCommitter(const GroupCommitter&) = delete;
  GroupCommitter& operator=(const GroupCommitter&) = delete;

  // Asks for a save and returns at once; `done` runs once a document built after this call is on
  // disk, or with the failure of that save (see the class comment for OK from an earlier save).
  // `rejoins`: the requester asks again as soon as it is answered (a node's call, as opposed to
  // the tick). `change`: where the requester's change stands.
  void request(Done done, bool rejoins = true, ChangePoint change = {});
  // request(), waiting for the outcome.
  Result request_and_wait(ChangePoint change = {});

 private:
  using time_point = CommitClock::time_point;
  using duration = CommitClock::duration;
  struct Pending {
    Done done;
    ChangePoint change;
  };
  // A built document and the requests it answers.
  struct Built {
    Document doc;
    std::optional<SaveError> error;  // the build failed
    std::vector<Pending> dones;
    std::size_t rejoining = 0;  // requests among them that ask again when answered
  };

  void run_encoder();
  void run_writer();
  // Lets the encoder build what is pending and waits for its thread to end.
  void stop_encoder();
  // When the encoder should build the next document; called with mu_ held.
  time_point next_build_time() const;
  // The answer to `p` from the save of `built`, whose outcome was `result`; called by the writer
  // with mu_ held, after the save's own success (if any) was recorded.
  Result answer(const Pending& p, const Built& built, const Result& result) const;

  Build build_;
  Write write_;
  const CommitClock& clock_;

  std::mutex mu_;
  std::condition_variable encoder_cv_;
  std::condition_variable writer_cv_;
  std::vector<Pending> pending_;       // guarded by mu_: requests no document covers yet
  std::size_t pending_rejoining_ = 0;  // guarded by mu_: pending requests that rejoin
  time_point first_arrival_{};         // guarded by mu_: of the oldest pending request
  std::optional<Built> queued_;        // guarded by mu_: built, waiting for the writer
  bool writing_ = false;               // guarded by mu_
  time_point write_started_{};         // guarded by mu_
  time_point idle_since_{};            // guarded by mu_: when the last write ended
  std::size_t expected_callers_ = 0;   // guarded by mu_: rejoining callers when it ended
  duration write_estimate_{};          // guarded by mu_: recent saves' write time
  duration encode_estimate_{};         // guarded by mu_: recent documents' build time
  // Guarded by mu_: by load of the state, the number of the last document of that load whose
  // save passed (Document::number); the last few loads only: a change waits for at most its own
  // save, and reloads are rare.
  std::map<std::uint64_t, std::uint64_t> last_saved_;
  bool stopping_ = false;      // guarded by mu_
  bool encoder_done_ = false;  // guarded by mu_
  std::thread encoder_;
  std::thread writer_;
};

}  // namespace qz4::coordinator
