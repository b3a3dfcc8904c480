// state/: the job's data and pure functions over it; it may use core/ and observe/.
//
// The mutable job state and the values that live beside it.
#pragma once

#include <absl/container/btree_set.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/saturating.h"
#include "state/coordinator_metrics.h"
#include "state/types.h"

namespace qz4::coordinator {

// What the job keeps per node.
struct NodeEntry {
  std::optional<NodeCaps> caps;
  // The coordinator's time at the last RegisterNode, or the node's own time from its last
  // Heartbeat.
  std::optional<std::uint64_t> last_heartbeat_unix_time_ms;
  std::optional<NodeStats> stats;
};

// The last membership transition. Never persisted: a restored state starts from the default.
struct ElasticTransitionView {
  std::string kind = "none";
  std::uint64_t transition_seq = 0;
  std::uint64_t transition_unix_time_ms = 0;
  std::uint32_t active_before = 0;
  std::uint32_t active_after = 0;
  bool pending = false;

  // Records a membership change of `kind` at `now`.
  void record(std::string_view change, std::uint64_t now, std::uint32_t before,
              std::uint32_t after) {
    pending = true;
    transition_seq = core::saturating_add(transition_seq, 1);
    kind = std::string(change);
    transition_unix_time_ms = now;
    active_before = before;
    active_after = after;
  }

  // First use: a job without transitions reports its current active count as both counts.
  void fill_first_use(std::uint32_t active) {
    if (transition_seq == 0 && active_before == 0 && active_after == 0) {
      active_before = active;
      active_after = active;
    }
  }
};

struct RangePairHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const noexcept {
    // Mix both halves so that blocks of equal size do not collide in clusters.
    std::uint64_t h = p.first * 0x9E3779B97F4A7C15ULL ^ (p.second + 0x632BE59BD9B4E019ULL);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
  }
};

// Finished ranges as (start id, end id) pairs, in ascending order: the order in which they leave
// the process, so that the durable snapshot and the resume checkpoint copy them without sorting.
// A B-tree rather than std::set: the durable snapshot copies the whole set under the read lock on
// every persist, and walking a million pairs packed into wide nodes takes a tenth of the time of
// chasing a million scattered tree nodes. Inserting may move elements, so an insertion
// invalidates iterators.
using CompletedSet = absl::btree_set<std::pair<std::uint64_t, std::uint64_t>>;

// A lease-log record not yet known to be written while the log alone holds the job's changes (no
// durable state store): its write is under way, or failed and its call was refused. The node's
// repeat of the same report writes it again. A completion's lease is already gone when the repeat
// comes, so the record carries what the repeat is checked against.
struct UnloggedRecord {
  std::string node_id;
  WorkRange range;
  std::uint64_t cursor = 0;
  bool completed = false;
};

// All mutable job state. Guarded as a whole by LockedState::mu.
struct CoordinatorState {
  // Every node that registered and was not replaced, departed nodes included.
  std::map<std::string, NodeEntry> nodes;
  // The shared queue of unissued ranges.
  std::deque<WorkRange> available_ranges;
  // Per-rank queues; present exactly when frozen_membership is.
  std::optional<std::vector<std::deque<WorkRange>>> rank_ranges;
  // Node ids by rank; absent until the membership barrier has been passed.
  std::optional<std::vector<std::string>> frozen_membership;
  std::set<std::string> departed_nodes;
  // Live leases by id.
  std::map<std::string, Lease> leases;
  // Last accepted cursor of each live lease, keyed by (node id, lease id).
  std::map<std::pair<std::string, std::string>, std::uint64_t> progress;
  CompletedSet completed_ranges;
  // Lease-log records not yet known to be written, by lease id: the highest such cursor of a live
  // lease, or a completion. An entry goes once its record is written; failed writes keep theirs.
  // Never persisted: a process that holds the job in a durable snapshot never adds to it, and one
  // without has nothing to restore it from.
  std::map<std::string, UnloggedRecord> unlogged_records;
  std::optional<std::uint64_t> resume_checkpoint_fingerprint;
  std::uint64_t next_lease_id = 0;
  bool drained_emitted = false;
  ElasticTransitionView elastic_view;

  // No live lease and nothing queued, shared or per rank.
  bool all_work_done() const {
    if (!leases.empty() || !available_ranges.empty()) return false;
    if (!rank_ranges) return true;
    return std::all_of(rank_ranges->begin(), rank_ranges->end(),
                       [](const std::deque<WorkRange>& q) { return q.empty(); });
  }

  // Node entries minus departed nodes, floored at 0.
  std::uint64_t active_count() const {
    return nodes.size() > departed_nodes.size() ? nodes.size() - departed_nodes.size() : 0;
  }
};

// Where a change to the job state stands among its loads and its saves' documents: the load it
// was made on (LockedState::load) and how many documents had been built before it
// (LockedState::builds). Taken under the write lock with the change (LockedState::change_point).
struct ChangePoint {
  std::uint64_t load = 0;
  std::uint64_t builds = 0;

  bool operator==(const ChangePoint&) const = default;
};

// The job state behind the one state lock.
struct LockedState {
  mutable std::shared_mutex mu;
  CoordinatorState state;
  // The leader term under which `state` was last loaded from the durable snapshot, or found
  // nothing to load (0 without leader election). A document built from `state` carries this
  // term: never a newer one, which would let old state pass as the new term's.
  std::uint64_t loaded_term = 0;
  // The holding of the leader lease (HaGate::holding) in which that happened. No document is
  // built from `state` in a later holding before it is loaded again: another leader may have
  // stored newer state meanwhile; and the write-leader fence reloads when the gate's holding is
  // newer than this. Written under the write lock with `state`; read under the lock, or alone
  // (atomically) by the fence.
  std::atomic<std::uint64_t> loaded_holding{0};
  // Counts the times `state` was replaced by a stored snapshot. A change is made on one load, and
  // only a document built from that same load holds it.
  std::uint64_t load = 0;
  // Counts the documents built from `state` (the save's build counts itself under the read lock).
  // A change made under the write lock when the count stood at n is held by every document of its
  // load numbered above n, whichever call asked for it.
  mutable std::atomic<std::uint64_t> builds{0};
  // Set once a failed start-up gave the leader lease back: the process is ending, and a save of
  // the maintenance tick that fails from then on (it no longer leads) is no news.
  std::atomic<bool> ending{false};

  // Where a change made now stands; call with the lock held (for writing, around the change).
  ChangePoint change_point() const { return {load, builds.load()}; }
};

// Expiries, transition counters and counts never wrap.
using core::saturating_add;
using core::saturating_u32;

}  // namespace qz4::coordinator
