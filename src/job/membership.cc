// RegisterNode: admission into rank slots, the membership barrier and elastic membership.
#include <algorithm>
#include <functional>
#include <mutex>

#include "job/proto_convert.h"
#include "job/svc.h"
#include "observe/log.h"
#include "observe/targets.h"
#include "state/ranges.h"

namespace qz4::coordinator {

namespace {

using observe::display;
using observe::Level;
using observe::num;

bool existing_caps_changed(const std::optional<NodeCaps>& old_caps,
                           const std::optional<NodeCaps>& new_caps) {
  if (old_caps.has_value() != new_caps.has_value()) return true;
  return old_caps.has_value() && !(*old_caps == *new_caps);
}

grpc::Status status(grpc::StatusCode code, const char* text) { return grpc::Status(code, text); }

// Runs the deferred events when it goes out of scope: declared before a lock guard, it runs them
// after the lock is released, on every exit path.
struct DeferredEvents {
  std::vector<std::function<void()>> events;
  ~DeferredEvents() {
    for (auto& e : events) e();
  }
};

// One admission, made under the state lock for writing: the node and what its call brings, and
// what the admission leaves behind: the membership transition it makes (empty for none) and the
// events to log once the lock is released, in the order they arose.
struct Admission {
  CoordinatorState& st;
  const std::string& node_id;
  const NodeCaps& caps;
  std::uint64_t now;
  const std::string& manifest_hash;
  std::vector<std::function<void()>>& events;
  std::string_view kind;

  // Takes the call's caps, counts the call as a heartbeat and drops the node's stats.
  void refresh(NodeEntry& e) const {
    e.caps = caps;
    e.last_heartbeat_unix_time_ms = now;
    e.stats.reset();
  }
};

// Before the freeze: a known node (`known`) is refreshed; a new one is admitted while fewer than
// `world_size` nodes are registered.
grpc::Status admit_before_freeze(Admission& a, NodeEntry* known, std::uint32_t world_size) {
  if (known != nullptr) {
    if (existing_caps_changed(known->caps, a.caps)) {
      a.events.push_back([] {
        observe::event(Level::kWarn, observe::target::kCoordinator,
                       "RegisterNode updated caps for existing node_id");
      });
    }
    a.refresh(*known);
    return grpc::Status::OK;
  }
  if (a.st.nodes.size() >= world_size) {
    return status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                  "world_size capacity reached; wait for the job to start or increase "
                  "--world-size");
  }
  a.refresh(a.st.nodes[a.node_id]);
  return grpc::Status::OK;
}

// After the freeze, a member registers again: it keeps its slot, and a departed member reclaims
// it (a "node_rejoin").
void admit_returning_member(Admission& a, NodeEntry& known) {
  const bool was_departed = a.st.departed_nodes.erase(a.node_id) > 0;
  if (existing_caps_changed(known.caps, a.caps)) {
    a.events.push_back([node_id = a.node_id] {
      observe::event(Level::kWarn, observe::target::kCoordinator,
                     "RegisterNode updated caps for re-registering node",
                     {display("node_id", node_id)});
    });
  }
  a.refresh(known);
  if (was_departed) {
    a.events.push_back([node_id = a.node_id, hash = a.manifest_hash] {
      observe::event(Level::kInfo, observe::target::kCoordinator,
                     "departed node re-registered; slot reclaimed",
                     {display("node_id", node_id), display("manifest_hash", hash)});
    });
    a.kind = "node_rejoin";
  }
}

// After the freeze, a new node takes the slot of the first departed node, which leaves the job
// (a "node_replaced").
void admit_replacement(Admission& a) {
  const std::string replaced = *a.st.departed_nodes.begin();
  auto& members = *a.st.frozen_membership;
  auto slot = std::find(members.begin(), members.end(), replaced);
  if (slot != members.end()) *slot = a.node_id;
  a.st.departed_nodes.erase(a.st.departed_nodes.begin());
  a.st.nodes.erase(replaced);
  a.refresh(a.st.nodes[a.node_id]);
  a.events.push_back([node_id = a.node_id, replaced, hash = a.manifest_hash] {
    observe::event(Level::kInfo, observe::target::kCoordinator,
                   "replacement node filled departed rank slot",
                   {display("node_id", node_id), display("replaced_node_id", replaced),
                    display("manifest_hash", hash)});
  });
  a.kind = "node_replaced";
}

// After the freeze with no departed node, a new node takes a new slot while the membership is
// below `world_size`, and the unissued ranges are dealt again over the grown membership (a
// "node_added").
grpc::Status admit_scale_out(Admission& a, std::uint32_t world_size, bool shuffle,
                             std::uint64_t seed, std::uint32_t epoch) {
  auto& members = *a.st.frozen_membership;
  if (members.size() >= world_size) {
    return status(grpc::StatusCode::FAILED_PRECONDITION,
                  "membership is frozen and at world_size capacity; no vacant rank slots are "
                  "available");
  }
  members.push_back(a.node_id);
  a.refresh(a.st.nodes[a.node_id]);
  if (auto dealt = repartition_unissued_ranges(a.st, shuffle, seed, epoch); !dealt) {
    return to_status(dealt.error());
  }
  a.events.push_back([node_id = a.node_id, hash = a.manifest_hash, capacity = members.size()] {
    observe::event(Level::kInfo, observe::target::kCoordinator,
                   "scale-out node admitted into new rank slot",
                   {display("node_id", node_id), display("manifest_hash", hash),
                    num("new_capacity", capacity)});
  });
  a.kind = "node_added";
  return grpc::Status::OK;
}

// The admitted node's rank and the world size its reply names: its slot in the frozen
// membership and the membership's size, or before the freeze its position among the registered
// nodes in byte order and `world_size`.
grpc::Status rank_in_world(const CoordinatorState& st, const std::string& node_id,
                           std::uint32_t world_size, std::uint32_t* rank, std::uint32_t* world) {
  if (st.frozen_membership) {
    const auto& members = *st.frozen_membership;
    auto pos = std::find(members.begin(), members.end(), node_id);
    if (pos == members.end()) {
      return status(grpc::StatusCode::INTERNAL, "registered node not found in frozen membership");
    }
    *rank = saturating_u32(static_cast<std::uint64_t>(pos - members.begin()));
    *world = saturating_u32(members.size());
    return grpc::Status::OK;
  }
  auto it = st.nodes.find(node_id);
  if (it == st.nodes.end()) {
    return status(grpc::StatusCode::INTERNAL, "registered node missing from state");
  }
  *rank = saturating_u32(static_cast<std::uint64_t>(std::distance(st.nodes.begin(), it)));
  *world = world_size;
  return grpc::Status::OK;
}

}  // namespace

grpc::Status CoordinatorSvc::register_node(const v0::RegisterNodeRequest& req,
                                           v0::RegisterNodeResponse* out, Persist persist,
                                           MadeChange* made) {
  if (grpc::Status s = open_mutating_call(metrics_->register_total, req.job_id(), req.node_id());
      !s.ok()) {
    return s;
  }
  if (!req.has_caps()) return status(grpc::StatusCode::INVALID_ARGUMENT, "caps is required");

  const std::string& node_id = req.node_id();
  const NodeCaps caps = from_proto(req.caps());
  std::uint32_t assigned_rank = 0;
  std::uint32_t world = 0;
  std::uint32_t registered = 0;
  bool freeze_due = false;
  // Where the admission stands; a freeze below on a later load does not save it.
  ChangePoint point;
  {
    // Events of the admission are logged once the write lock is released, in the order they
    // arose.
    DeferredEvents deferred;
    std::unique_lock lock(state_->mu);
    CoordinatorState& st = state_->state;
    point = state_->change_point();
    const std::uint64_t now = unix_time_ms();

    if (!req.resume_from().empty()) {
      if (grpc::Status s = apply_resume_token_locked(st, req.resume_from(), deferred.events);
          !s.ok())
        return s;
    }

    const std::uint64_t active_before = st.active_count();
    Admission admission{st, node_id, caps, now, manifest_hash_, deferred.events, {}};
    auto found = st.nodes.find(node_id);
    NodeEntry* known = found == st.nodes.end() ? nullptr : &found->second;
    grpc::Status admitted;
    if (!st.frozen_membership) {
      admitted = admit_before_freeze(admission, known, world_size_);
    } else if (known != nullptr) {
      admit_returning_member(admission, *known);
    } else if (!st.departed_nodes.empty()) {
      admit_replacement(admission);
    } else {
      admitted = admit_scale_out(admission, world_size_, shuffle_, seed_, epoch_);
    }
    if (!admitted.ok()) return admitted;

    if (grpc::Status s = rank_in_world(st, node_id, world_size_, &assigned_rank, &world); !s.ok()) {
      return s;
    }

    const std::uint64_t active_after = st.active_count();
    ElasticTransitionView& view = st.elastic_view;
    if (!admission.kind.empty()) {
      view.record(admission.kind, now, saturating_u32(active_before), saturating_u32(active_after));
    }
    view.fill_first_use(saturating_u32(active_after));
    copy_transition(view, out);

    registered = saturating_u32(active_after);
    freeze_due = !st.frozen_membership && min_world_size_ <= active_after;
  }

  if (assigned_rank >= world) {
    return status(grpc::StatusCode::FAILED_PRECONDITION,
                  "node registered but rank exceeds capacity");
  }
  const bool job_ready = is_job_ready() || freeze_due;
  if (freeze_due) {
    std::unique_lock lock(state_->mu);
    auto frozen = freeze_membership_and_partition_ranges(state_->state, min_world_size_, shuffle_,
                                                         seed_, epoch_);
    if (!frozen) return to_status(frozen.error());
    // Only documents built after the freeze hold the whole call.
    point.builds = state_->builds.load();
  }

  out->set_assigned_rank(assigned_rank);
  out->set_world_size(world);
  out->set_manifest_hash(manifest_hash_);
  out->set_heartbeat_interval_ms(heartbeat_interval_ms_);
  out->set_lease_ttl_ms(lease_ttl_ms_);
  out->set_registered_nodes(registered);
  out->set_job_ready(job_ready);

  observe::event(Level::kInfo, observe::target::kCoordinator, "node registered",
                 {display("job_id", req.job_id()), display("node_id", node_id),
                  display("manifest_hash", manifest_hash_), num("assigned_rank", assigned_rank),
                  num("world_size", world), num("registered_nodes", registered),
                  observe::flag("job_ready", job_ready)});
  update_gauges();
  return finish_mutation(persist, MadeChange(point), made);
}

}  // namespace qz4::coordinator
