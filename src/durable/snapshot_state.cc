// Copies between the job state and the durable snapshot document.
#include <utility>

#include "durable/snapshot_document.h"

namespace qz4::coordinator {

namespace {

DurableWorkRange to_durable(const WorkRange& r) {
  return {.start_id = r.start_id, .end_id = r.end_id, .epoch = r.epoch, .seed = r.seed};
}

WorkRange from_durable(const DurableWorkRange& r) {
  return {.start_id = r.start_id, .end_id = r.end_id, .epoch = r.epoch, .seed = r.seed};
}

std::vector<DurableWorkRange> to_durable(const std::deque<WorkRange>& queue) {
  std::vector<DurableWorkRange> out;
  out.reserve(queue.size());
  for (const WorkRange& r : queue) out.push_back(to_durable(r));
  return out;
}

std::deque<WorkRange> from_durable(const std::vector<DurableWorkRange>& ranges) {
  std::deque<WorkRange> out;
  for (const DurableWorkRange& r : ranges) out.push_back(from_durable(r));
  return out;
}

DurableCoordinatorMetrics read_metric_values(const CoordinatorMetrics& m) {
  DurableCoordinatorMetrics v;
  v.register_total = m.register_total.get();
  v.heartbeat_total = m.heartbeat_total.get();
  v.request_lease_total = m.request_lease_total.get();
  v.leases_granted_total = m.leases_granted_total.get();
  v.leases_expired_total = m.leases_expired_total.get();
  v.ranges_requeued_total = m.ranges_requeued_total.get();
  v.progress_total = m.progress_total.get();
  v.resume_checkpoint_applied_total = m.resume_checkpoint_applied_total.get();
  v.resume_checkpoint_rejected_total = m.resume_checkpoint_rejected_total.get();
  v.resume_ranges_applied_total = m.resume_ranges_applied_total.get();
  v.active_leases = m.active_leases.get();
  v.registered_nodes = m.registered_nodes.get();
  return v;
}

}  // namespace

DurableCoordinatorSnapshot build_durable_snapshot(const CoordinatorState& state,
                                                  const CoordinatorMetrics& metrics,
                                                  std::string manifest_hash, std::uint32_t epoch,
                                                  std::uint64_t write_term,
                                                  std::uint64_t updated_unix_time_ms) {
  DurableCoordinatorSnapshot doc;
  doc.schema_version = 1;
  doc.manifest_hash = std::move(manifest_hash);
  doc.epoch = epoch;
  doc.write_term = write_term;
  doc.updated_unix_time_ms = updated_unix_time_ms;

  doc.nodes.reserve(state.nodes.size());
  for (const auto& [id, entry] : state.nodes) {
    DurableNodeEntry& n = doc.nodes.emplace_back();
    n.node_id = id;
    if (entry.caps) {
      const NodeCaps& c = *entry.caps;
      n.caps = DurableNodeCaps{.max_fetch_concurrency = c.max_fetch_concurrency,
                               .max_decode_concurrency = c.max_decode_concurrency,
                               .max_inflight_bytes = c.max_inflight_bytes,
                               .max_ram_bytes = c.max_ram_bytes};
    }
    n.last_heartbeat_unix_time_ms = entry.last_heartbeat_unix_time_ms;
  }

  doc.available_ranges = to_durable(state.available_ranges);
  if (state.rank_ranges) {
    auto& ranks = doc.rank_ranges.emplace();
    ranks.reserve(state.rank_ranges->size());
    for (const auto& queue : *state.rank_ranges) ranks.push_back(to_durable(queue));
  }

  doc.leases.reserve(state.leases.size());
  for (const auto& [id, lease] : state.leases) {
    doc.leases.push_back(DurableLease{.lease_id = lease.lease_id,
                                      .node_id = lease.node_id,
                                      .range = to_durable(lease.range),
                                      .cursor = lease.cursor,
                                      .expires_unix_time_ms = lease.expires_unix_time_ms});
  }

  doc.progress.reserve(state.progress.size());
  for (const auto& [key, cursor] : state.progress) {
    doc.progress.push_back(
        DurableProgress{.node_id = key.first, .lease_id = key.second, .cursor = cursor});
  }

  // The set is ordered as the document is: ascending start, then end.
  doc.completed_ranges.reserve(state.completed_ranges.size());
  for (const auto& [start, end] : state.completed_ranges) {
    doc.completed_ranges.push_back(DurableRangeKey{.start_id = start, .end_id = end});
  }

  doc.frozen_membership = state.frozen_membership;
  doc.departed_nodes.assign(state.departed_nodes.begin(), state.departed_nodes.end());
  doc.resume_checkpoint_fingerprint = state.resume_checkpoint_fingerprint;
  doc.next_lease_id = state.next_lease_id;
  doc.drained_emitted = state.drained_emitted;
  doc.metrics = read_metric_values(metrics);
  return doc;
}

RebuiltState rebuild_from_durable_snapshot(const DurableCoordinatorSnapshot& doc) {
  RebuiltState out;
  CoordinatorState& st = out.state;

  // Written documents are sorted, so the end hint makes each insertion constant time (here and
  // for the completed ranges below); a later entry with the same key replaces the earlier one.
  for (const DurableNodeEntry& n : doc.nodes) {
    NodeEntry entry;
    if (n.caps) {
      entry.caps = NodeCaps{.max_fetch_concurrency = n.caps->max_fetch_concurrency,
                            .max_decode_concurrency = n.caps->max_decode_concurrency,
                            .max_inflight_bytes = n.caps->max_inflight_bytes,
                            .max_ram_bytes = n.caps->max_ram_bytes};
    }
    entry.last_heartbeat_unix_time_ms = n.last_heartbeat_unix_time_ms;
    st.nodes.insert_or_assign(st.nodes.end(), n.node_id, std::move(entry));
  }

  st.available_ranges = from_durable(doc.available_ranges);
  if (doc.rank_ranges) {
    auto& ranks = st.rank_ranges.emplace();
    ranks.reserve(doc.rank_ranges->size());
    for (const auto& queue : *doc.rank_ranges) ranks.push_back(from_durable(queue));
  }

  for (const DurableLease& l : doc.leases) {
    st.leases.insert_or_assign(st.leases.end(), l.lease_id,
                               Lease{.lease_id = l.lease_id,
                                     .node_id = l.node_id,
                                     .range = from_durable(l.range),
                                     .cursor = l.cursor,
                                     .expires_unix_time_ms = l.expires_unix_time_ms});
  }

  for (const DurableProgress& g : doc.progress) {
    st.progress.insert_or_assign(st.progress.end(), std::make_pair(g.node_id, g.lease_id),
                                 g.cursor);
  }

  for (const DurableRangeKey& k : doc.completed_ranges) {
    st.completed_ranges.emplace_hint(st.completed_ranges.end(), k.start_id, k.end_id);
  }

  st.frozen_membership = doc.frozen_membership;
  for (const std::string& id : doc.departed_nodes) {
    st.departed_nodes.insert(st.departed_nodes.end(), id);
  }
  st.resume_checkpoint_fingerprint = doc.resume_checkpoint_fingerprint;
  st.next_lease_id = doc.next_lease_id;
  st.drained_emitted = doc.drained_emitted;
  st.elastic_view = ElasticTransitionView{};
  out.metrics = doc.metrics;
  return out;
}

void store_metric_values(const DurableCoordinatorMetrics& v, CoordinatorMetrics& m) {
  m.register_total.set(v.register_total);
  m.heartbeat_total.set(v.heartbeat_total);
  m.request_lease_total.set(v.request_lease_total);
  m.leases_granted_total.set(v.leases_granted_total);
  m.leases_expired_total.set(v.leases_expired_total);
  m.ranges_requeued_total.set(v.ranges_requeued_total);
  m.progress_total.set(v.progress_total);
  m.resume_checkpoint_applied_total.set(v.resume_checkpoint_applied_total);
  m.resume_checkpoint_rejected_total.set(v.resume_checkpoint_rejected_total);
  m.resume_ranges_applied_total.set(v.resume_ranges_applied_total);
  m.active_leases.set(v.active_leases);
  m.registered_nodes.set(v.registered_nodes);
}

}  // namespace qz4::coordinator
