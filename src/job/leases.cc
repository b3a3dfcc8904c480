// RequestLease, ReportProgress and Heartbeat.
#include <algorithm>
#include <mutex>
#include <string>

#include "durable/lease_log.h"
#include "durable/state_store.h"
#include "job/proto_convert.h"
#include "job/svc.h"
#include "observe/log.h"
#include "observe/targets.h"
#include "state/ranges.h"

namespace qz4::coordinator {

namespace {

constexpr std::uint32_t kEmptyLeaseWaitMs = 500;

using observe::display;
using observe::Level;
using observe::num;

using ProgressKey = std::pair<std::string, std::string>;  // (node id, lease id)

// Logs a cursor regression of `req` and answers it: FAILED_PRECONDITION with `message`.
grpc::Status cursor_regressed(const v0::ReportProgressRequest& req,
                              const std::string& manifest_hash, const char* message,
                              std::uint64_t prev) {
  observe::event(Level::kWarn, observe::target::kProof, message,
                 {display("event", "cursor_regressed"), display("job_id", req.job_id()),
                  display("node_id", req.node_id()), display("lease_id", req.lease_id()),
                  display("manifest_hash", manifest_hash), num("prev_cursor", prev),
                  num("cursor", req.cursor())});
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, message);
}

// The checks of a reported cursor against the lease, in order: not behind the progress stored
// under `key`, inside the lease's range, not behind the lease's cursor. Runs under the state lock,
// where a regression is logged.
grpc::Status check_cursor(const CoordinatorState& st, const Lease& lease, const ProgressKey& key,
                          const v0::ReportProgressRequest& req, const std::string& manifest_hash) {
  const std::uint64_t cursor = req.cursor();
  if (auto p = st.progress.find(key); p != st.progress.end() && cursor < p->second) {
    return cursor_regressed(req, manifest_hash, "cursor moved backwards", p->second);
  }
  if (cursor < lease.range.start_id || cursor > lease.range.end_id) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "cursor out of range");
  }
  if (cursor < lease.cursor) {
    return cursor_regressed(req, manifest_hash, "cursor moved backwards (relative to lease cursor)",
                            lease.cursor);
  }
  return grpc::Status::OK;
}

// A cursor at the range's end: the lease and its progress go, and the range is completed.
void complete_lease(CoordinatorState& st, std::map<std::string, Lease>::iterator lease,
                    const ProgressKey& key) {
  const WorkRange range = lease->second.range;
  st.leases.erase(lease);
  // Only the owner passes the ownership check and a lease never changes owner, so the owner's
  // entry is the lease's only progress entry.
  st.progress.erase(key);
  st.completed_ranges.insert({range.start_id, range.end_id});
}

// Any other cursor: the lease takes it and is renewed until `expires`. True when the cursor moved
// past the lease's previous cursor.
bool advance_lease(Lease& lease, std::uint64_t cursor, std::uint64_t expires) {
  const bool advanced = cursor > lease.cursor;
  lease.cursor = cursor;
  lease.expires_unix_time_ms = expires;
  return advanced;
}

// Whether a report's lease-log record is due.
enum class Record {
  kNone,   // nothing new: a repeated cursor whose record is on disk, or a lease's start
  kFirst,  // a completion, or a cursor past the lease's previous one
  kRetry,  // the node's retry of a report whose record failed: written now
};

// What a report changed under the state lock, for the steps after it.
struct Accepted {
  WorkRange range;
  bool completed = false;
  Record record = Record::kNone;
  // The lease had a record not yet written when the report was accepted.
  bool had_unlogged = false;
};

// The remembered completion that `req` retries: same lease, node and cursor. Null when none.
const UnloggedRecord* retried_completion(const CoordinatorState& st,
                                         const v0::ReportProgressRequest& req) {
  auto it = st.unlogged_records.find(req.lease_id());
  if (it == st.unlogged_records.end()) return nullptr;
  const UnloggedRecord& r = it->second;
  return r.completed && r.node_id == req.node_id() && r.cursor == req.cursor() ? &r : nullptr;
}

// Applies a report under the state lock: the lease's checks, then its completion or new cursor
// (renewed until `expires`). A completion whose record failed has lost its lease, so its retry is
// found among the unwritten records instead.
std::expected<Accepted, grpc::Status> accept_report(CoordinatorState& st,
                                                    const v0::ReportProgressRequest& req,
                                                    const std::string& manifest_hash,
                                                    std::uint64_t expires) {
  auto it = st.leases.find(req.lease_id());
  if (it == st.leases.end()) {
    if (const UnloggedRecord* r = retried_completion(st, req)) {
      return Accepted{r->range, true, Record::kRetry, true};
    }
    return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown lease_id"));
  }
  Lease& lease = it->second;
  if (lease.node_id != req.node_id()) {
    return std::unexpected(
        grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "lease is not owned by node_id"));
  }
  const ProgressKey key = std::make_pair(req.node_id(), req.lease_id());
  if (grpc::Status s = check_cursor(st, lease, key, req, manifest_hash); !s.ok()) {
    return std::unexpected(s);
  }
  st.progress[key] = req.cursor();
  Accepted acc{lease.range};
  const auto unlogged = st.unlogged_records.find(req.lease_id());
  acc.had_unlogged = unlogged != st.unlogged_records.end();
  if (req.cursor() == acc.range.end_id) {
    acc.completed = true;
    acc.record = Record::kFirst;
    complete_lease(st, it, key);
  } else if (advance_lease(lease, req.cursor(), expires)) {
    acc.record = Record::kFirst;
  } else if (acc.had_unlogged && unlogged->second.cursor == req.cursor()) {
    // A repeat is no news only when its cursor is on disk.
    acc.record = Record::kRetry;
  }
  return acc;
}

// Outside the state lock: the report's record in the lease log, when one is due and a log is
// open, for a change made on the job state's load `load`. A failure of the disk is logged here;
// what any failure means for the call is the caller's.
AppendResult write_record(LeaseLog* lease_log, const v0::ReportProgressRequest& req,
                          const Accepted& acc, std::uint64_t load) {
  if (lease_log == nullptr || acc.record == Record::kNone) return {};
  const WorkRange& range = acc.range;
  // A refusal wrote nothing and degrades nothing: the call's answer says what became of it.
  auto failed = [](const AppendResult& r) {
    return !r && r.error().kind == AppendError::Kind::kDisk;
  };
  if (acc.completed) {
    auto r = lease_log->append_completed(range.start_id, range.end_id, load);
    if (failed(r)) {
      observe::event(Level::kError, observe::target::kCoordinator,
                     "lease log write failed; durability degraded for this range",
                     {display("error", r.error().text), display("path", lease_log->path()),
                      display("lease_id", req.lease_id())});
    }
    return r;
  }
  auto r = lease_log->append_progress(range.start_id, range.end_id, req.cursor(), load);
  if (failed(r)) {
    observe::event(Level::kError, observe::target::kCoordinator,
                   "lease log progress write failed; durability degraded for this range",
                   {display("error", r.error().text), display("path", lease_log->path()),
                    display("lease_id", req.lease_id()), num("cursor", req.cursor())});
  }
  return r;
}

void log_completed(const v0::ReportProgressRequest& req, const std::string& manifest_hash,
                   const WorkRange& range) {
  observe::event(
      Level::kInfo, observe::target::kProof, "lease completed",
      {display("event", "lease_completed"), display("job_id", req.job_id()),
       display("node_id", req.node_id()), display("lease_id", req.lease_id()),
       display("manifest_hash", manifest_hash), num("epoch", range.epoch),
       num("start_id", range.start_id), num("end_id", range.end_id), num("cursor", req.cursor()),
       num("delivered_samples", req.delivered_samples()),
       num("delivered_bytes", req.delivered_bytes()), num("unix_time_ms", req.unix_time_ms())});
}

void log_progress(const v0::ReportProgressRequest& req, const std::string& manifest_hash) {
  observe::event(
      Level::kInfo, observe::target::kProof, "progress accepted",
      {display("event", "progress"), display("job_id", req.job_id()),
       display("node_id", req.node_id()), display("lease_id", req.lease_id()),
       display("manifest_hash", manifest_hash), num("cursor", req.cursor()),
       num("delivered_samples", req.delivered_samples()),
       num("delivered_bytes", req.delivered_bytes()), num("unix_time_ms", req.unix_time_ms())});
}

// Under the state lock, before a report's first write: remembers the record until it is written,
// so that the node's retry of the same report writes it should this write fail. A lease that moved
// past this cursor refuses its retry as a regression while the later cursor's own outcome stands
// for it.
void remember_unlogged(CoordinatorState& st, const v0::ReportProgressRequest& req,
                       const Accepted& acc) {
  UnloggedRecord rec{req.node_id(), acc.range, req.cursor(), acc.completed};
  if (!acc.completed) {
    auto lease = st.leases.find(req.lease_id());
    if (lease == st.leases.end() || lease->second.cursor != rec.cursor) return;
  }
  auto [it, inserted] = st.unlogged_records.try_emplace(req.lease_id(), rec);
  if (!inserted && (rec.completed || it->second.cursor < rec.cursor)) it->second = std::move(rec);
}

// After a written record, under the state lock taken again: the lease's unwritten record goes
// when this one covers it (a completion, or a cursor at or past it), never for a lower cursor.
// A record written by a concurrent report of the same cursor may take the entry of a write that
// then fails: that record is on disk all the same.
void forget_unlogged(LockedState& locked, const v0::ReportProgressRequest& req, bool completed) {
  std::unique_lock lock(locked.mu);
  auto& records = locked.state.unlogged_records;
  auto it = records.find(req.lease_id());
  if (it == records.end()) return;
  if (completed || (!it->second.completed && it->second.cursor <= req.cursor())) {
    records.erase(it);
  }
}

// The id of the next lease, "lease-" and the counter, which moves past it. A counter below the id
// of a live lease (only a damaged snapshot holds one, and the load refuses it) skips the ids that
// are taken, so that every granted lease is one the job holds. The counter only grows, so each
// live lease is skipped at most once.
std::string next_free_lease_id(CoordinatorState& st) {
  for (;;) {
    std::string id = "lease-" + std::to_string(st.next_lease_id);
    st.next_lease_id += 1;
    if (!st.leases.contains(id)) return id;
  }
}

}  // namespace

grpc::Status CoordinatorSvc::request_lease(const v0::RequestLeaseRequest& req,
                                           v0::RequestLeaseResponse* out, Persist persist,
                                           MadeChange* made) {
  if (grpc::Status s =
          open_mutating_call(metrics_->request_lease_total, req.job_id(), req.node_id());
      !s.ok()) {
    return s;
  }
  if (req.want() == 0) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "want must be > 0");
  }
  const std::string& node_id = req.node_id();
  if (grpc::Status s = ensure_registered(node_id); !s.ok()) return s;
  if (!is_job_ready()) {
    observe::event(Level::kInfo, observe::target::kProof, "job not ready",
                   {display("event", "membership_wait"), display("job_id", req.job_id()),
                    display("node_id", node_id), display("manifest_hash", manifest_hash_),
                    num("world_size", world_size_)});
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "job not ready (membership barrier)");
  }

  std::vector<Lease> granted;
  bool drained = false;
  ChangePoint point;
  {
    std::unique_lock lock(state_->mu);
    CoordinatorState& st = state_->state;
    point = state_->change_point();
    if (!st.frozen_membership) {
      if (auto frozen =
              freeze_membership_and_partition_ranges(st, min_world_size_, shuffle_, seed_, epoch_);
          !frozen) {
        return to_status(frozen.error());
      }
    }
    // The caller's rank queue, when it has one; the membership cannot change under the lock.
    std::deque<WorkRange>* own = nullptr;
    const auto& members = *st.frozen_membership;
    if (auto pos = std::find(members.begin(), members.end(), node_id); pos != members.end()) {
      const std::size_t rank = static_cast<std::size_t>(pos - members.begin());
      if (st.rank_ranges && rank < st.rank_ranges->size()) own = &(*st.rank_ranges)[rank];
    }
    // One reading of the clock for the whole call: every lease it grants expires together.
    const std::uint64_t expires = saturating_add(unix_time_ms(), lease_ttl_ms_);
    for (std::uint32_t i = 0; i < req.want(); ++i) {
      std::deque<WorkRange>* source = nullptr;
      if (!st.available_ranges.empty()) {
        source = &st.available_ranges;
      } else if (own != nullptr && !own->empty()) {
        source = own;
      } else {
        break;
      }
      Lease lease;
      lease.range = source->front();
      source->pop_front();
      lease.lease_id = next_free_lease_id(st);
      lease.node_id = node_id;
      lease.cursor = lease.range.start_id;
      lease.expires_unix_time_ms = expires;
      granted.push_back(lease);
      st.leases.emplace(granted.back().lease_id, std::move(lease));
    }

    st.elastic_view.fill_first_use(saturating_u32(st.active_count()));
    copy_transition(st.elastic_view, out);

    drained = st.all_work_done();
  }

  metrics_->leases_granted_total.inc_by(granted.size());
  update_gauges();
  for (const Lease& l : granted) {
    observe::event(Level::kInfo, observe::target::kProof, "lease granted",
                   {display("event", "lease_granted"), display("job_id", req.job_id()),
                    display("node_id", node_id), display("lease_id", l.lease_id),
                    display("manifest_hash", manifest_hash_), num("epoch", l.range.epoch),
                    num("start_id", l.range.start_id), num("end_id", l.range.end_id),
                    num("expires_unix_time_ms", l.expires_unix_time_ms)});
  }
  if (grpc::Status s = finish_mutation(persist, MadeChange(point), made); !s.ok()) {
    return s;
  }

  for (const Lease& l : granted) to_proto(l, out->add_leases());
  out->set_wait_ms(granted.empty() ? kEmptyLeaseWaitMs : 0);
  out->set_job_drained(drained);
  return grpc::Status::OK;
}

grpc::Status CoordinatorSvc::report_progress(const v0::ReportProgressRequest& req,
                                             v0::ReportProgressResponse* /*out*/, Persist persist,
                                             MadeChange* made) {
  if (grpc::Status s = open_mutating_call(metrics_->progress_total, req.job_id(), req.node_id());
      !s.ok()) {
    return s;
  }
  if (grpc::Status s = check_non_empty("lease_id", req.lease_id()); !s.ok()) return s;
  if (grpc::Status s = ensure_registered(req.node_id()); !s.ok()) return s;

  // Without a durable state store the lease log alone holds a report's change: a report is
  // answered OK only once its record is written.
  const bool log_alone = lease_log_ != nullptr && !state_store();
  const std::uint64_t expires = saturating_add(unix_time_ms(), lease_ttl_ms_);
  Accepted acc;
  ChangePoint point;
  {
    std::unique_lock lock(state_->mu);
    point = state_->change_point();
    auto accepted = accept_report(state_->state, req, manifest_hash_, expires);
    if (!accepted) return accepted.error();
    acc = *accepted;
    // Remembered until it is written: a repeat that arrives meanwhile (the node's call timed out)
    // writes the record too, rather than be told OK for a record whose write may yet fail.
    if (log_alone && acc.record == Record::kFirst) remember_unlogged(state_->state, req, acc);
  }

  const AppendResult written = write_record(lease_log_.get(), req, acc, point.load);
  MadeChange change(point);
  if (!written && written.error().kind != AppendError::Kind::kDisk) {
    // Nothing was written. A coordinator that does not lead is told so, unless a save built
    // before the refusal already holds the change (the refusal ended the holding, so no later one
    // will, and the reload before the next write discards it); a replaced change is told so by
    // its save. The proof log says what the answer says: the event only once the call is OK.
    if (written.error().kind == AppendError::Kind::kNotLeader) {
      change.refused_as_not_leader = written.error().text;
    }
    change.on_ok = [req, manifest_hash = manifest_hash_, acc] {
      if (!acc.completed) {
        log_progress(req, manifest_hash);
      } else if (acc.record == Record::kFirst) {
        log_completed(req, manifest_hash, acc.range);
      }
    };
    if (acc.completed) update_gauges();
    return finish_mutation(persist, std::move(change), made);
  }
  if (!acc.completed) {
    log_progress(req, manifest_hash_);
  } else if (acc.record == Record::kFirst) {
    log_completed(req, manifest_hash_, acc.range);
    update_gauges();
  }
  if (log_alone && !written) {
    return grpc::Status(
        grpc::StatusCode::INTERNAL,
        "lease log write failed at " + lease_log_->path() + ": " + written.error().text);
  }
  if (log_alone && acc.record != Record::kNone) forget_unlogged(*state_, req, acc.completed);
  return finish_mutation(persist, std::move(change), made);
}

grpc::Status CoordinatorSvc::heartbeat(const v0::HeartbeatRequest& req,
                                       v0::HeartbeatResponse* /*out*/, Persist persist,
                                       MadeChange* made) {
  if (grpc::Status s = open_mutating_call(metrics_->heartbeat_total, req.job_id(), req.node_id());
      !s.ok()) {
    return s;
  }
  if (grpc::Status s = ensure_registered(req.node_id()); !s.ok()) return s;
  ChangePoint point;
  {
    std::unique_lock lock(state_->mu);
    point = state_->change_point();
    auto it = state_->state.nodes.find(req.node_id());
    if (it != state_->state.nodes.end()) {
      it->second.last_heartbeat_unix_time_ms = req.unix_time_ms();
      if (req.has_stats()) {
        it->second.stats = from_proto(req.stats());
      } else {
        it->second.stats.reset();
      }
    }
  }
  return finish_mutation(persist, MadeChange(point), made);
}

}  // namespace qz4::coordinator
