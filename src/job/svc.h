// job/: the service object, its operations and the maintenance tick; it may use leader_lease/,
// durable/, state/, manifest_store/, core/ and observe/.
//
// The service object: the handle through which the server, the maintenance loop and the
// metrics loop reach the job.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "qz4/v0/coordinator.pb.h"
#include "state/ranges.h"
#include "state/state.h"

namespace qz4::manifest_store {
class ManifestStore;
}

namespace qz4::coordinator {

class FileCoordinatorStore;
class GroupCommitter;
class LeaseLog;
struct DistributedResumeToken;
struct DurableCoordinatorSnapshot;

// The job's settings, copied into every service object.
struct CoordinatorSettings {
  std::uint64_t seed = 0;
  std::uint32_t world_size = 1;
  // The option value; CoordinatorSvc keeps the effective barrier.
  std::uint32_t min_world_size = 0;
  std::uint32_t heartbeat_interval_ms = 5000;
  std::uint32_t lease_ttl_ms = 30000;
  std::uint32_t epoch = 0;
  bool shuffle = false;
  // The job's sample count, which bounds the ranges of a stored document; 0 when it is not known
  // (start-up could not read the manifest), and then it bounds nothing.
  std::uint64_t total_samples = 0;
};

// The membership barrier: the option when it is non-zero and not above world_size, else
// world_size.
std::uint32_t effective_min_world_size(std::uint32_t option, std::uint32_t world_size);

// INVALID_ARGUMENT "{name} must be non-empty" when `value` is blank after trimming white space.
grpc::Status check_non_empty(std::string_view name, std::string_view value);

// A refused freeze or repartition as a call's status: FAILED_PRECONDITION with the error's text.
grpc::Status to_status(PartitionError e);

// Copies the last membership transition into a RegisterNode or RequestLease reply.
template <typename Reply>
void copy_transition(const ElasticTransitionView& view, Reply* out) {
  out->set_transition_pending(view.pending);
  out->set_transition_seq(view.transition_seq);
  out->set_transition_kind(view.kind);
  out->set_active_before(view.active_before);
  out->set_active_after(view.active_after);
  out->set_transition_unix_time_ms(view.transition_unix_time_ms);
}

// How a mutating call ends. kWait: it persists before it returns, and a failed persist is its
// status. kDeferred: it returns once its change is made and its reply filled, and tells the caller
// what it changed (MadeChange); the caller then persists with persist_state_store_snapshot_async,
// naming that change, and answers when that is done.
enum class Persist { kWait, kDeferred };

// What a mutating call changed, for the persist that answers it.
struct MadeChange {
  MadeChange() = default;
  explicit MadeChange(ChangePoint at) : point(at) {}

  // Where the change stands among the job state's loads and documents.
  ChangePoint point;
  // Set when the lease log refused the change's record because this coordinator does not lead:
  // the refusal ended the holding the state was loaded in, so no save built after it holds the
  // change, and the reload before the next write discards it. The call is then told this text
  // (FAILED_PRECONDITION), unless a save built before the refusal already holds the change: then
  // it is told OK, which is what happened.
  std::optional<std::string> refused_as_not_leader;
  // Runs once the call is known to be answered OK, before its answer goes out: the proof-log
  // event of a change that only its save's outcome shows was made (a report whose record was
  // refused). Empty for most calls.
  std::function<void()> on_ok;
};

// A copy shares the state, the metrics, the manifest store and the lease log; it carries its own
// copy of the manifest hash and the settings. Copies are cheap.
class CoordinatorSvc {
 public:
  CoordinatorSvc(CoordinatorState initial, std::string manifest_hash,
                 const CoordinatorSettings& settings,
                 std::shared_ptr<manifest_store::ManifestStore> manifest_store = nullptr,
                 std::shared_ptr<LeaseLog> lease_log = nullptr);

  CoordinatorSvc clone() const { return *this; }

  // The time every handler reads once per call. Tests may replace the clock.
  std::uint64_t unix_time_ms() const { return clock_ ? clock_() : core::unix_time_ms(); }
  void set_clock_for_testing(std::function<std::uint64_t()> clock) { clock_ = std::move(clock); }

  // Takes and releases a read lock; the caller must hold no state lock.
  bool is_job_ready() const;
  grpc::Status ensure_registered(const std::string& node_id) const;
  void update_gauges() const;

  // The write-leader fence that opens every mutating call and tick: OK lets the call through.
  grpc::Status ensure_write_leader() const;
  // The opening every mutating call shares: the fence, then `counter` + 1, then the blank
  // checks of `job_id` and `node_id`.
  grpc::Status open_mutating_call(observe::Counter& counter, const std::string& job_id,
                                  const std::string& node_id) const;
  // The durable persist that ends every mutating call that passed its checks and every tick:
  // returns at once, and `done` learns the outcome once a document built after this call is on
  // disk (at once, with OK, when the state store is off). `done` must not block. `made`: the
  // change to answer for. It is OK once any save of a document built after the change passed;
  // when a reload has replaced the state the change was made on before that, no document holds
  // the change and `done` learns INTERNAL. `rejoins`: the caller asks again as soon as it is
  // answered (a node's call; not the tick).
  void persist_state_store_snapshot_async(std::function<void(const grpc::Status&)> done,
                                          MadeChange made, bool rejoins = true) const;
  // The same, waiting for the outcome.
  grpc::Status persist_state_store_snapshot(const MadeChange& made) const;
  // Persists the current state, waiting for the outcome.
  grpc::Status persist_state_store_snapshot() const {
    return persist_state_store_snapshot(MadeChange(current_change_point()));
  }
  // The job state as a durable document, under a read lock.
  DurableCoordinatorSnapshot build_durable_snapshot(std::uint64_t write_term) const;
  // Replaces the whole job state and the metrics with a stored document of this job, loaded
  // under the leader term `term` in the holding `holding` of the lease; a new load begins.
  grpc::Status apply_durable_snapshot(const DurableCoordinatorSnapshot& doc,
                                      std::string_view reason, std::uint64_t term,
                                      std::uint64_t holding = 0) const;
  // Where a change made now would stand (LockedState::change_point), under a read lock.
  ChangePoint current_change_point() const;
  // Start-up: applies the stored document, or writes the first one when there is none. When the
  // stored file does not load, `why` (when given) learns what the status does not say: the load
  // failure's cause (where the document broke and how, or the file system's error).
  grpc::Status bootstrap_from_state_store(std::string* why = nullptr) const;

  const std::shared_ptr<LockedState>& state() const { return state_; }
  const std::shared_ptr<CoordinatorMetrics>& metrics() const { return metrics_; }
  const std::string& manifest_hash() const { return manifest_hash_; }

  std::uint32_t world_size() const { return world_size_; }
  std::uint32_t min_world_size() const { return min_world_size_; }
  std::uint32_t heartbeat_interval_ms() const { return heartbeat_interval_ms_; }
  std::uint32_t lease_ttl_ms() const { return lease_ttl_ms_; }

  // The operations of the Coordinator service. Each fills `out` and returns OK, or returns the
  // call's status. With Persist::kDeferred, `made` (when given) learns what the call changed.
  grpc::Status register_node(const v0::RegisterNodeRequest& req, v0::RegisterNodeResponse* out,
                             Persist persist = Persist::kWait, MadeChange* made = nullptr);
  grpc::Status heartbeat(const v0::HeartbeatRequest& req, v0::HeartbeatResponse* out,
                         Persist persist = Persist::kWait, MadeChange* made = nullptr);
  grpc::Status request_lease(const v0::RequestLeaseRequest& req, v0::RequestLeaseResponse* out,
                             Persist persist = Persist::kWait, MadeChange* made = nullptr);
  grpc::Status report_progress(const v0::ReportProgressRequest& req,
                               v0::ReportProgressResponse* out, Persist persist = Persist::kWait,
                               MadeChange* made = nullptr);
  grpc::Status get_resume_checkpoint(const v0::GetResumeCheckpointRequest& req,
                                     v0::GetResumeCheckpointResponse* out) const;
  grpc::Status get_job_snapshot(const v0::GetJobSnapshotRequest& req,
                                v0::GetJobSnapshotResponse* out) const;
  grpc::Status get_manifest(const v0::GetManifestRequest& req, v0::GetManifestResponse* out) const;
  // Reads the whole manifest for a stream; the server cuts it into chunks
  // (server/coordinator_server.cc).
  grpc::Status get_manifest_stream(const v0::GetManifestRequest& req, std::string* bytes) const;

  // One maintenance tick at coordinator time `now_ms`: expiry, dead ranks, settle, overlap check
  // and drain detection, behind the fence and followed by the persist.
  void tick_once_at(std::uint64_t now_ms);
  // Logs the metrics event from the current metric values.
  void emit_metrics_snapshot() const;

  // The completed ranges as a checkpoint, taken under a read lock.
  DistributedResumeToken build_resume_checkpoint() const;
  // The resume step of RegisterNode; the caller holds the state lock for writing. The step's
  // event is queued on `deferred` for the caller to log after the lock is released.
  grpc::Status apply_resume_token_locked(CoordinatorState& st, std::string_view resume_from,
                                         std::vector<std::function<void()>>& deferred) const;

 private:
  // The last step of a mutating call that made the change `made`.
  grpc::Status finish_mutation(Persist persist, MadeChange made, MadeChange* made_out) const;
  // Records that the state holds what the durable snapshot held at leader term `term`, in the
  // holding `holding` of the lease.
  void record_loaded(std::uint64_t term, std::uint64_t holding) const;
  // The ERROR of a takeover that finds no state file at `path`: it goes on from its own state.
  // Only in a holding that began as the job's first lease (`first_lease`), with nothing
  // acknowledged in memory or in the lease log, is it the INFO of a job without a state file yet.
  void log_missing_state_file(const std::string& path, std::uint64_t term, bool first_lease) const;

  struct Saves;
  static std::shared_ptr<Saves> make_saves();
  // The group commit of this job's saves to `store`.
  std::shared_ptr<GroupCommitter> committer_for(
      const std::shared_ptr<FileCoordinatorStore>& store) const;

  std::shared_ptr<LockedState> state_;
  std::shared_ptr<CoordinatorMetrics> metrics_;
  std::shared_ptr<manifest_store::ManifestStore> manifest_store_;
  std::shared_ptr<LeaseLog> lease_log_;
  std::shared_ptr<Saves> saves_;
  std::string manifest_hash_;
  std::uint64_t seed_;
  std::uint32_t world_size_;
  std::uint32_t min_world_size_;
  std::uint32_t heartbeat_interval_ms_;
  std::uint32_t lease_ttl_ms_;
  std::uint32_t epoch_;
  bool shuffle_;
  std::uint64_t total_samples_;
  std::function<std::uint64_t()> clock_;
};

}  // namespace qz4::coordinator
