// The durable state hooks of the service: the write-leader fence, the persist that ends every
// mutating call and tick, the apply of a stored document and the start-up bootstrap.
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "durable/group_commit.h"
#include "durable/lease_log_file.h"
#include "durable/snapshot_document.h"
#include "durable/state_store.h"
#include "job/svc.h"
#include "leader_lease/ha_gate.h"
#include "observe/log.h"
#include "observe/targets.h"

namespace qz4::coordinator {

namespace {

// The document a save writes: the job state under the term it was loaded under, taken under a
// read lock. Refused while the state was loaded before this coordinator's current holding of the
// leader lease began: another leader may have stored newer state meanwhile, and this state must
// not pass as the new holding's. The next fenced call or tick reloads first.
std::expected<GroupCommitter::Document, SaveError> build_document_to_save(
    const LockedState& locked, const CoordinatorMetrics& metrics, const std::string& manifest_hash,
    std::uint32_t epoch) {
  const std::shared_ptr<HaGate> gate = ha_gate();
  // Read before the state lock, which is never held with another. A holding begun after this
  // reading fails the save's check before its rename instead. Without leader election there are
  // no holdings: the view of a gate that never led stands for none.
  const Leadership leadership = gate ? gate->view() : Leadership{};
  std::optional<DurableCoordinatorSnapshot> doc;
  std::uint64_t holding = 0;
  std::uint64_t load = 0;
  std::uint64_t number = 0;
  {
    std::shared_lock lock(locked.mu);
    // Counted under the lock, refused builds included: the changes made before it are exactly
    // those whose count stood below this number.
    number = locked.builds.fetch_add(1) + 1;
    holding = locked.loaded_holding;
    load = locked.load;
    if (gate && leadership.holding != holding) {
      return std::unexpected(SaveError{
          SaveError::Kind::kLeadership,
          "the job state was loaded under leader term " + std::to_string(locked.loaded_term) +
              ", before this coordinator's current holding of the lease (term " +
              std::to_string(leadership.local_term) +
              ") began; it is reloaded before the next write"});
    }
    doc = build_durable_snapshot(locked.state, metrics, manifest_hash, epoch, locked.loaded_term,
                                 core::unix_time_ms());
  }
  return GroupCommitter::Document{encode_durable_snapshot_json(*doc), doc->write_term, holding,
                                  load, number};
}

// A call's answer from the outcome of the saves after its change. `not_leader`: see
// MadeChange::refused_as_not_leader.
grpc::Status save_status(const std::string& path, const GroupCommitter::Result& r,
                         const std::optional<std::string>& not_leader = std::nullopt) {
  if (r) return grpc::Status::OK;
  if (not_leader && r.error().kind != SaveError::Kind::kReplaced) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, *not_leader);
  }
  if (r.error().kind == SaveError::Kind::kReplaced) {
    return grpc::Status(
        grpc::StatusCode::INTERNAL,
        "state store at " + path + " holds no save of this change: " + r.error().text);
  }
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      "state store write failed at " + path + ": " + r.error().text);
}

grpc::Status load_failed(const FileCoordinatorStore& store, const std::string& e) {
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      "state store load failed at " + store.path() + ": " + e);
}

}  // namespace

// The group commit of one job's saves, shared by every copy of its service object. It is made
// for the published store when a save first asks for it (and made again should the published
// store change, which only tests do).
struct CoordinatorSvc::Saves {
  std::mutex mu;
  std::shared_ptr<FileCoordinatorStore> store;  // guarded by mu: the store `committer` writes
  std::shared_ptr<GroupCommitter> committer;    // guarded by mu
};

std::shared_ptr<CoordinatorSvc::Saves> CoordinatorSvc::make_saves() {
  return std::make_shared<Saves>();
}

std::shared_ptr<GroupCommitter> CoordinatorSvc::committer_for(
    const std::shared_ptr<FileCoordinatorStore>& store) const {
  std::lock_guard lock(saves_->mu);
  if (saves_->store != store || !saves_->committer) {
    // The build holds the state and the metrics, not this object: the committer lives inside it.
    GroupCommitter::Build build = [state = state_, metrics = metrics_, hash = manifest_hash_,
                                   epoch = epoch_] {
      return build_document_to_save(*state, *metrics, hash, epoch);
    };
    GroupCommitter::Write write = [store](const GroupCommitter::Document& doc) {
      return store->save(doc.bytes, doc.write_term, doc.holding);
    };
    saves_->committer = std::make_shared<GroupCommitter>(std::move(build), std::move(write));
    saves_->store = store;
  }
  return saves_->committer;
}

namespace {

// Fences that meet one new holding of the lease at once reload one after the other, and a later
// one that finds the holding already loaded does not reload again: a second apply would undo the
// writes of the calls the first reload let through.
std::mutex& reload_mu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

grpc::Status CoordinatorSvc::ensure_write_leader() const {
  const std::shared_ptr<HaGate> gate = ha_gate();
  if (!gate) return grpc::Status::OK;
  auto not_leader = [&](const Leadership& l) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "not leader for mutating operation (self_id=" + gate->self_id +
                            ", local_term=" + std::to_string(l.local_term) +
                            ", observed_term=" + std::to_string(l.observed_term) + ")");
  };
  // Not only the flag: a coordinator that stood still past its lease's lifetime runs calls and
  // ticks queued meanwhile before its renewal task can clear the flag.
  if (const Leadership l = gate->view(); !l.leads_now()) {
    return not_leader(l);
  } else if (l.holding <= state_->loaded_holding.load()) {
    // Not the term: terms restart at 1 when the lease file is deleted, so a new holding under a
    // term no greater than the last one applied must reload all the same.
    return grpc::Status::OK;
  }

  std::lock_guard reload(reload_mu());
  // Read again under the reload's lock: another fence may have reloaded meanwhile.
  const Leadership leadership = gate->view();
  if (!leadership.leads_now()) return not_leader(leadership);
  const std::uint64_t holding = leadership.holding;
  if (holding <= state_->loaded_holding.load()) return grpc::Status::OK;
  const std::uint64_t term = leadership.local_term;
  const std::shared_ptr<FileCoordinatorStore> store = state_store();
  std::optional<DurableCoordinatorSnapshot> stored;
  if (store) {
    auto loaded = store->load(total_samples_);
    if (!loaded) return load_failed(*store, loaded.error().message());
    stored = std::move(*loaded);
  }
  if (stored) {
    if (grpc::Status s = apply_durable_snapshot(*stored, "leader_term_change", term, holding);
        !s.ok()) {
      return s;
    }
  } else {
    if (store) log_missing_state_file(store->path(), term, leadership.first_lease);
    record_loaded(term, holding);
  }
  return grpc::Status::OK;
}

void CoordinatorSvc::log_missing_state_file(const std::string& path, std::uint64_t term,
                                            bool first_lease) const {
  std::size_t nodes = 0, leases = 0, available = 0, completed = 0;
  {
    std::shared_lock lock(state_->mu);
    const CoordinatorState& st = state_->state;
    nodes = st.nodes.size();
    leases = st.leases.size();
    available = st.available_ranges.size();
    completed = st.completed_ranges.size();
  }
  // Only the job's first leader knows that no work was acknowledged: no leader came before it,
  // and its memory holds no node and no completion, nor the lease log (when on) a completion or a
  // progress record. Any other coordinator cannot know what an earlier leader acknowledged, lease
  // log or not: registrations and granted leases are not in the log, and a lease file deleted
  // under running coordinators starts the terms again.
  bool fresh = first_lease && nodes == 0 && completed == 0;
  if (fresh && lease_log_) {
    auto replayed = FileLeaseLog::replay(lease_log_->path());
    fresh = replayed && replayed->completed.empty() && replayed->progress.empty();
  }
  auto log = [&](observe::Level level, std::string_view message) {
    observe::event(
        level, observe::target::kCoordinator, message,
        {observe::display("path", path), observe::num("term", term), observe::num("nodes", nodes),
         observe::num("live_leases", leases), observe::num("available_ranges", available),
         observe::num("completed_ranges", completed)});
  };
  if (fresh) {
    log(observe::Level::kInfo, "no durable state file yet");
  } else {
    log(observe::Level::kError,
        "no durable state file at takeover; going on from this coordinator's own job state, "
        "which may deal acknowledged work again");
  }
}

void CoordinatorSvc::record_loaded(std::uint64_t term, std::uint64_t holding) const {
  std::unique_lock lock(state_->mu);
  state_->loaded_term = term;
  state_->loaded_holding = holding;
}

DurableCoordinatorSnapshot CoordinatorSvc::build_durable_snapshot(std::uint64_t write_term) const {
  std::shared_lock lock(state_->mu);
  return coordinator::build_durable_snapshot(state_->state, *metrics_, manifest_hash_, epoch_,
                                             write_term, core::unix_time_ms());
}

void CoordinatorSvc::persist_state_store_snapshot_async(
    std::function<void(const grpc::Status&)> done, MadeChange made, bool rejoins) const {
  const std::shared_ptr<FileCoordinatorStore> store = state_store();
  if (!store) {
    // Without a state store only a refusal of the lease log fences a change: nothing else holds
    // it.
    done(made.refused_as_not_leader
             ? grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, *made.refused_as_not_leader)
             : grpc::Status::OK);
    return;
  }
  committer_for(store)->request(
      [path = store->path(), done = std::move(done),
       not_leader = std::move(made.refused_as_not_leader),
       on_ok = std::move(made.on_ok)](const GroupCommitter::Result& r) {
        const grpc::Status s = save_status(path, r, not_leader);
        if (s.ok() && on_ok) on_ok();
        done(s);
      },
      rejoins, made.point);
}

grpc::Status CoordinatorSvc::persist_state_store_snapshot(const MadeChange& made) const {
  const std::shared_ptr<FileCoordinatorStore> store = state_store();
  if (!store) {
    if (made.refused_as_not_leader) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, *made.refused_as_not_leader);
    }
    return grpc::Status::OK;
  }
  grpc::Status s = save_status(store->path(), committer_for(store)->request_and_wait(made.point),
                               made.refused_as_not_leader);
  if (s.ok() && made.on_ok) made.on_ok();
  return s;
}

grpc::Status CoordinatorSvc::finish_mutation(Persist persist, MadeChange made,
                                             MadeChange* made_out) const {
  if (persist == Persist::kWait) return persist_state_store_snapshot(made);
  if (made_out != nullptr) *made_out = std::move(made);
  return grpc::Status::OK;
}

grpc::Status CoordinatorSvc::apply_durable_snapshot(const DurableCoordinatorSnapshot& doc,
                                                    std::string_view reason, std::uint64_t term,
                                                    std::uint64_t holding) const {
  if (doc.manifest_hash != manifest_hash_) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "state snapshot manifest_hash mismatch: snapshot=" + doc.manifest_hash +
                            " current=" + manifest_hash_);
  }
  if (doc.epoch != epoch_) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "state snapshot epoch mismatch: snapshot=" + std::to_string(doc.epoch) +
                            " current=" + std::to_string(epoch_));
  }
  RebuiltState rebuilt = rebuild_from_durable_snapshot(doc);
  {
    std::unique_lock lock(state_->mu);
    std::swap(state_->state, rebuilt.state);
    state_->loaded_term = term;
    state_->loaded_holding = holding;
    state_->load += 1;
  }
  store_metric_values(rebuilt.metrics, *metrics_);
  observe::event(
      observe::Level::kInfo, observe::target::kCoordinator, "applied durable coordinator snapshot",
      {observe::display("reason", reason), observe::num("write_term", doc.write_term),
       observe::num("updated_unix_time_ms", doc.updated_unix_time_ms),
       observe::num("nodes", doc.nodes.size()), observe::num("live_leases", doc.leases.size()),
       observe::num("available_ranges", doc.available_ranges.size()),
       observe::num("completed_ranges", doc.completed_ranges.size())});
  return grpc::Status::OK;
}

grpc::Status CoordinatorSvc::bootstrap_from_state_store(std::string* why) const {
  const std::shared_ptr<FileCoordinatorStore> store = state_store();
  if (!store) return grpc::Status::OK;
  const std::shared_ptr<HaGate> gate = ha_gate();
  // Read before the load: a holding that the lease task begins meanwhile is newer than what was
  // loaded, and its first fenced call reloads. What is loaded counts as loaded in a holding only
  // when this coordinator leads in it now; otherwise (a follower, or a holding begun by the lease
  // task whose outcome is not yet applied) it counts as loaded in none, and whichever holding
  // this coordinator leads in next reloads first.
  const Leadership seen = gate ? gate->view() : Leadership{};
  const bool leads = !gate || seen.leads_now();
  const std::uint64_t holding = leads ? seen.holding : 0;
  const std::uint64_t term = leads ? seen.local_term : 0;
  // The status names what failed, not always why or which file; the log says both.
  auto log_failure = [&](const std::string& reason) {
    observe::event(observe::Level::kError, observe::target::kCoordinator,
                   "state store load failed at start-up",
                   {observe::display("path", store->path()), observe::display("error", reason)});
  };
  auto loaded = store->load(total_samples_);
  if (!loaded) {
    // Why: where the document broke and how, or the file system's error.
    if (const auto& causes = loaded.error().causes(); !causes.empty()) {
      log_failure(causes.front());
      if (why != nullptr) *why = causes.front();
    }
    return load_failed(*store, loaded.error().message());
  }
  if (*loaded) {
    if (grpc::Status s = apply_durable_snapshot(**loaded, "startup", term, holding); !s.ok()) {
      // A document of another job, whose status names no file.
      log_failure(s.error_message());
      return s;
    }
  } else {
    record_loaded(term, holding);
    // A start-up that took a lease over (its own after a restart, or another's that ran out) and
    // finds no state file is a takeover like any other: only the job's first leader knows that
    // nothing was acknowledged.
    if (gate && leads && !seen.first_lease) log_missing_state_file(store->path(), term, false);
    // A coordinator that does not lead writes nothing, not even the first snapshot: the leader
    // may be writing its own. It reloads whatever is stored when it takes the lease over.
    if (leads) {
      const GroupCommitter::Result saved =
          committer_for(store)->request_and_wait(current_change_point());
      if (!saved) {
        // The leadership may have lapsed or moved on since the first attempt (a lease lifetime
        // shorter than start-up): this coordinator then goes on as one that did not lead at
        // start-up, and loads whatever is stored once it leads. Any other failure ends start-up.
        if (saved.error().kind != SaveError::Kind::kLeadership) {
          return save_status(store->path(), saved);
        }
        observe::event(observe::Level::kWarn, observe::target::kCoordinator,
                       "first durable snapshot refused by the write fence; continuing as follower",
                       {observe::display("error", saved.error().text)});
        record_loaded(0, 0);
        return grpc::Status::OK;
      }
    }
  }
  return grpc::Status::OK;
}

ChangePoint CoordinatorSvc::current_change_point() const {
  std::shared_lock lock(state_->mu);
  return state_->change_point();
}

}  // namespace qz4::coordinator
