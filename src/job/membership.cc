// RegisterNode: admission into rank slots, the membership barrier and elastic membership.
#include <algorithm>
#include <functional>
#include <mutex>

#include "job/proto_convert.h"
#include "job/svc.h"
#include "observe/log.h"
#include "state/ranges.h"

namespace qz4::coordinator {

namespace {

constexpr std::string_view kTarget = "qz4_coordinator";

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

}  // namespace

grpc::Status CoordinatorSvc::register_node(const v0::RegisterNodeRequest& req,
                                           v0::RegisterNodeResponse* out, Persist persist) {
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
  {
    // Events of the admission are logged once the write lock is released, in the order they
    // arose.
    DeferredEvents deferred;
    auto& events = deferred.events;
    std::unique_lock lock(state_->mu);
    CoordinatorState& st = state_->state;
    const std::uint64_t now = unix_time_ms();

    if (!req.resume_from().empty()) {
      if (grpc::Status s = apply_resume_token_locked(st, req.resume_from(), events); !s.ok())
        return s;
    }

    const std::uint64_t active_before = st.active_count();
    std::string_view kind;
    auto refresh = [&](NodeEntry& e) {
      e.caps = caps;
      e.last_heartbeat_unix_time_ms = now;
      e.stats.reset();
    };

    auto known = st.nodes.find(node_id);
    if (!st.frozen_membership) {
      if (known != st.nodes.end()) {
        if (existing_caps_changed(known->second.caps, caps)) {
          events.push_back([] {
            observe::event(Level::kWarn, kTarget, "RegisterNode updated caps for existing node_id");
          });
        }
        refresh(known->second);
      } else {
        if (st.nodes.size() >= world_size_) {
          return status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "world_size capacity reached; wait for the job to start or increase "
                        "--world-size");
        }
        refresh(st.nodes[node_id]);
      }
    } else if (known != st.nodes.end()) {
      const bool was_departed = st.departed_nodes.erase(node_id) > 0;
      if (existing_caps_changed(known->second.caps, caps)) {
        events.push_back([node_id] {
          observe::event(Level::kWarn, kTarget, "RegisterNode updated caps for re-registering node",
                         {display("node_id", node_id)});
        });
      }
      refresh(known->second);
      if (was_departed) {
        events.push_back([node_id, hash = manifest_hash_] {
          observe::event(Level::kInfo, kTarget, "departed node re-registered; slot reclaimed",
                         {display("node_id", node_id), display("manifest_hash", hash)});
        });
        kind = "node_rejoin";
      }
    } else if (!st.departed_nodes.empty()) {
      const std::string replaced = *st.departed_nodes.begin();
      auto& members = *st.frozen_membership;
      auto slot = std::find(members.begin(), members.end(), replaced);
      if (slot != members.end()) *slot = node_id;
      st.departed_nodes.erase(st.departed_nodes.begin());
      st.nodes.erase(replaced);
      refresh(st.nodes[node_id]);
      events.push_back([node_id, replaced, hash = manifest_hash_] {
        observe::event(Level::kInfo, kTarget, "replacement node filled departed rank slot",
                       {display("node_id", node_id), display("replaced_node_id", replaced),
                        display("manifest_hash", hash)});
      });
      kind = "node_replaced";
    } else {
      auto& members = *st.frozen_membership;
      if (members.size() >= world_size_) {
        return status(grpc::StatusCode::FAILED_PRECONDITION,
                      "membership is frozen and at world_size capacity; no vacant rank slots are "
                      "available");
      }
      members.push_back(node_id);
      refresh(st.nodes[node_id]);
      if (auto dealt = repartition_unissued_ranges(st, shuffle_, seed_, epoch_); !dealt) {
        return to_status(dealt.error());
      }
      events.push_back([node_id, hash = manifest_hash_, capacity = members.size()] {
        observe::event(Level::kInfo, kTarget, "scale-out node admitted into new rank slot",
                       {display("node_id", node_id), display("manifest_hash", hash),
                        num("new_capacity", capacity)});
      });
      kind = "node_added";
    }

    if (st.frozen_membership) {
      const auto& members = *st.frozen_membership;
      auto pos = std::find(members.begin(), members.end(), node_id);
      if (pos == members.end()) {
        return status(grpc::StatusCode::INTERNAL, "registered node not found in frozen membership");
      }
      assigned_rank = saturating_u32(static_cast<std::uint64_t>(pos - members.begin()));
      world = saturating_u32(members.size());
    } else {
      auto it = st.nodes.find(node_id);
      if (it == st.nodes.end()) {
        return status(grpc::StatusCode::INTERNAL, "registered node missing from state");
      }
      assigned_rank =
          saturating_u32(static_cast<std::uint64_t>(std::distance(st.nodes.begin(), it)));
      world = world_size_;
    }

    const std::uint64_t active_after = st.active_count();
    ElasticTransitionView& view = st.elastic_view;
    if (!kind.empty()) {
      view.record(kind, now, saturating_u32(active_before), saturating_u32(active_after));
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
  }

  out->set_assigned_rank(assigned_rank);
  out->set_world_size(world);
  out->set_manifest_hash(manifest_hash_);
  out->set_heartbeat_interval_ms(heartbeat_interval_ms_);
  out->set_lease_ttl_ms(lease_ttl_ms_);
  out->set_registered_nodes(registered);
  out->set_job_ready(job_ready);

  observe::event(Level::kInfo, kTarget, "node registered",
                 {display("job_id", req.job_id()), display("node_id", node_id),
                  display("manifest_hash", manifest_hash_), num("assigned_rank", assigned_rank),
                  num("world_size", world), num("registered_nodes", registered),
                  observe::flag("job_ready", job_ready)});
  update_gauges();
  return finish_mutation(persist);
}

}  // namespace qz4::coordinator
