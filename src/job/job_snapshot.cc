// GetJobSnapshot: the whole job as seen at one instant.
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "job/proto_convert.h"
#include "job/svc.h"

namespace qz4::coordinator {

namespace {

// The counters, each into the reply field of its name.
void fill_counters(const CoordinatorMetrics& m, v0::CoordinatorCounters* out) {
#define QZ4_SET_COUNTER(name) out->set_##name(m.name.get());
  QZ4_COORDINATOR_COUNTERS(QZ4_SET_COUNTER)
#undef QZ4_SET_COUNTER
}

// Each node's rank: its first slot in the frozen membership; before the freeze its position in
// the node table; 0 for a node that a frozen membership does not hold.
void fill_nodes(const CoordinatorState& st, v0::GetJobSnapshotResponse* out) {
  std::unordered_map<std::string_view, std::uint32_t> first_slot;
  if (st.frozen_membership) {
    const auto& members = *st.frozen_membership;
    first_slot.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      first_slot.try_emplace(members[i], saturating_u32(i));
    }
  }
  auto* nodes = out->mutable_nodes();
  std::uint64_t position = 0;
  for (const auto& [id, entry] : st.nodes) {
    v0::NodeSnapshot* n = nodes->Add();
    n->set_node_id(id);
    if (!st.frozen_membership) {
      n->set_rank(saturating_u32(position));
    } else if (auto slot = first_slot.find(id); slot != first_slot.end()) {
      n->set_rank(slot->second);
    }
    n->set_last_heartbeat_unix_time_ms(entry.last_heartbeat_unix_time_ms.value_or(0));
    if (entry.caps) to_proto(*entry.caps, n->mutable_caps());
    if (entry.stats) to_proto(*entry.stats, n->mutable_stats());
    ++position;
  }
}

}  // namespace

grpc::Status CoordinatorSvc::get_job_snapshot(const v0::GetJobSnapshotRequest& req,
                                              v0::GetJobSnapshotResponse* out) const {
  if (grpc::Status s = check_non_empty("job_id", req.job_id()); !s.ok()) return s;

  std::shared_lock lock(state_->mu);
  const CoordinatorState& st = state_->state;
  out->set_now_unix_time_ms(unix_time_ms());
  out->set_manifest_hash(manifest_hash_);
  out->set_world_size(st.frozen_membership ? saturating_u32(st.frozen_membership->size())
                                           : world_size_);
  out->set_registered_nodes(saturating_u32(st.active_count()));
  out->set_job_ready(st.frozen_membership.has_value());
  out->set_job_drained(st.drained_emitted);
  out->set_live_leases(st.leases.size());
  out->set_available_ranges(st.available_ranges.size());
  fill_nodes(st, out);
  auto* leases = out->mutable_leases();
  for (const auto& [id, lease] : st.leases) to_proto(lease, leases->Add());
  fill_counters(*metrics_, out->mutable_counters());
  return grpc::Status::OK;
}

}  // namespace qz4::coordinator
