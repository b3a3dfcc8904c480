// Copies between the job state and the durable snapshot document.
#include <utility>

#include "durable/snapshot_document.h"

namespace qz4::coordinator {

namespace {

// Flattens the live containers of the job state into vectors and optionals for storage, and
// refills them from such a document. build_durable_snapshot walks maps and sets in their iteration
// order, and rebuild_from_durable_snapshot relies on that order when it inserts with end hints.
// Metrics take their own path: they are read into the document on the way out, handed back as
// plain values on the way in, and reach live metric objects only through store_metric_values. Both
// directions name the state's fields by hand, so a field added to one side alone is lost in the
// round trip.
DurableWorkRange to_durable(const WorkRange& r) {
  return {.start_id = r.start_id, .end_id = r.end_id, .epoch = r.epoch, .seed = r.seed};
}

WorkRange from_durable(const DurableWorkRange& r) {
  return {.start_id = r.start_id, .end_id = r.end_id, .epoch = r.epoch, .seed = r.seed};
}

// The front of the queue becomes element 0, and the reverse copy appends in the same order, so
// ranges keep their place in the queue.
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

// Each metric value read once, in report order.
DurableCoordinatorMetrics read_metric_values(const CoordinatorMetrics& m) {
  DurableCoordinatorMetrics v;
// The metric list expands this once per name, so a metric added to the list needs no edit here,
// provided both structs have a member of that name. The reads are separate calls, so counters
// moving meanwhile may be caught at different moments.
#define QZ4_READ_METRIC(name) v.name = m.name.get();
  QZ4_COORDINATOR_METRICS(QZ4_READ_METRIC)
#undef QZ4_READ_METRIC
  return v;
}

}  // namespace

// Takes no lock, so nothing may change the state while its containers are walked. Epoch, term and
// time come from the caller, not from the state.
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
    // Missing caps stay missing, which keeps a node without caps apart from one whose limits are
    // 0.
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
    // Emplaced even when there are no queues, since absent and empty are different. Empty queues
    // are kept too: queues of 2, 0 and 1 ranges give three entries, so each keeps its index.
    auto& ranks = doc.rank_ranges.emplace();
    ranks.reserve(state.rank_ranges->size());
    for (const auto& queue : *state.rank_ranges) ranks.push_back(to_durable(queue));
  }

  doc.leases.reserve(state.leases.size());
  // The map key is not written. Rebuilding keys each lease by its lease_id, so the two have to
  // agree for a lease to come back under the same key.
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
    // A pair already present is left alone, and neighbours are not merged: 0 to 10 and 10 to 20
    // stay two entries.
    st.completed_ranges.emplace_hint(st.completed_ranges.end(), k.start_id, k.end_id);
  }

  st.frozen_membership = doc.frozen_membership;
  for (const std::string& id : doc.departed_nodes) {
    st.departed_nodes.insert(st.departed_nodes.end(), id);
  }
  st.resume_checkpoint_fingerprint = doc.resume_checkpoint_fingerprint;
  st.next_lease_id = doc.next_lease_id;
  st.drained_emitted = doc.drained_emitted;
  // The document has no field for this view, so a rebuilt state starts with a default one,
  // whatever it held at the time of the snapshot.
  st.elastic_view = ElasticTransitionView{};
  out.metrics = doc.metrics;
  return out;
}

// Sets each metric to the stored value and does not add to it, so it belongs before new events are
// counted.
void store_metric_values(const DurableCoordinatorMetrics& v, CoordinatorMetrics& m) {
#define QZ4_STORE_METRIC(name) m.name.set(v.name);
  QZ4_COORDINATOR_METRICS(QZ4_STORE_METRIC)
#undef QZ4_STORE_METRIC
}

}  // namespace qz4::coordinator
