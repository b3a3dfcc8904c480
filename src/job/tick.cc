// The maintenance tick: lease expiry and requeue, dead ranks, membership settling, the overlap
// invariant of the live leases and drain detection.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "job/svc.h"
#include "observe/log.h"
#include "observe/targets.h"

namespace qz4::coordinator {

namespace {

// The intervals line stays bounded however many leases are live.
constexpr std::size_t kMaxIntervalEntries = 16;
constexpr std::uint64_t kMinSettleWindowMs = 1000;

using observe::display;
using observe::Level;
using observe::num;

struct RequeuedRemainder {
  std::size_t expired_index;  // the lease in TickOutcome::expired it came from
  WorkRange range;
};

struct ReleasedRank {
  std::string node_id;
  std::uint32_t rank;
  std::uint64_t released_ranges;
};

// A live lease's interval; the texts point into the lease table and live as long as the lock.
struct LiveInterval {
  std::uint64_t start_id;
  std::uint64_t end_id;
  const std::string* lease_id;
  const std::string* node_id;
};

// A live lease's interval copied out of the lease table, to be reported after the lock.
struct LeaseSpan {
  std::string lease_id;
  std::string node_id;
  std::uint64_t start_id;
  std::uint64_t end_id;

  explicit LeaseSpan(const LiveInterval& l)
      : lease_id(*l.lease_id), node_id(*l.node_id), start_id(l.start_id), end_id(l.end_id) {}
};

// The first overlapping pair of live leases.
struct OverlapRecord {
  LeaseSpan a;
  LeaseSpan b;
};

struct DrainRecord {
  std::uint64_t unix_time_ms;
  std::uint32_t registered_nodes;
};

// What a tick collects under the lock and reports after it.
struct TickOutcome {
  std::vector<Lease> expired;
  std::vector<RequeuedRemainder> requeued;
  std::vector<ReleasedRank> released;
  std::uint64_t live_leases = 0;
  std::optional<OverlapRecord> overlap;
  std::optional<std::string> intervals;
  std::optional<DrainRecord> drained;
};

// One walk of the lease table: expired leases leave it (with their progress entry and unwritten
// lease-log record), the live ones are collected in lease-id text order for the overlap check.
void expire_leases(CoordinatorState& st, std::uint64_t now, TickOutcome& out,
                   std::vector<LiveInterval>& live) {
  for (auto it = st.leases.begin(); it != st.leases.end();) {
    if (it->second.expires_unix_time_ms > now) {
      live.push_back(LiveInterval{it->second.range.start_id, it->second.range.end_id, &it->first,
                                  &it->second.node_id});
      ++it;
      continue;
    }
    auto node = st.leases.extract(it++);
    // Only the owner can report on a lease and a lease never changes owner, so the owner's entry
    // is the lease's only progress entry.
    st.progress.erase(std::make_pair(node.mapped().node_id, node.key()));
    // An ended lease takes no retry, so its unwritten record has nothing left to wait for.
    st.unlogged_records.erase(node.key());
    out.expired.push_back(std::move(node.mapped()));
  }
}

// Pushes each unfinished remainder to the front of the shared queue, so that the remainders of
// one tick end up in reverse lease-id order ahead of everything else.
void requeue_remainders(CoordinatorState& st, TickOutcome& out) {
  for (std::size_t i = 0; i < out.expired.size(); ++i) {
    const Lease& lease = out.expired[i];
    const WorkRange& range = lease.range;
    // An inverted range has no remainder to give back (only a damaged snapshot can hold one).
    if (range.start_id > range.end_id) continue;
    const std::uint64_t from = std::clamp(lease.cursor, range.start_id, range.end_id);
    if (from >= range.end_id) continue;
    WorkRange remainder{from, range.end_id, range.epoch, range.seed};
    st.available_ranges.push_front(remainder);
    out.requeued.push_back(RequeuedRemainder{i, remainder});
  }
}

// Marks the frozen members whose heartbeat is more than `ttl_ms` old as departed and moves their
// rank queues to the back of the shared queue. Returns the number of dead ranks.
std::size_t release_dead_ranks(CoordinatorState& st, std::uint64_t now, std::uint64_t ttl_ms,
                               TickOutcome& out) {
  if (!st.frozen_membership) return 0;
  const std::vector<std::string>& members = *st.frozen_membership;
  std::vector<std::size_t> dead;
  for (std::size_t rank = 0; rank < members.size(); ++rank) {
    const std::string& id = members[rank];
    if (st.departed_nodes.contains(id)) continue;
    auto entry = st.nodes.find(id);
    if (entry == st.nodes.end() || !entry->second.last_heartbeat_unix_time_ms) continue;
    const std::uint64_t seen = *entry->second.last_heartbeat_unix_time_ms;
    // A heartbeat clock ahead of ours counts as no time elapsed.
    const std::uint64_t elapsed = now > seen ? now - seen : 0;
    if (elapsed > ttl_ms) dead.push_back(rank);
  }
  for (std::size_t rank : dead) {
    const std::string& id = members[rank];
    // A state without a queue for this rank has nothing to release; the node still departs.
    if (st.rank_ranges && rank < st.rank_ranges->size()) {
      std::deque<WorkRange>& queue = (*st.rank_ranges)[rank];
      if (!queue.empty()) {
        out.released.push_back(ReleasedRank{id, saturating_u32(rank), queue.size()});
        while (!queue.empty()) {
          st.available_ranges.push_back(queue.front());
          queue.pop_front();
        }
      }
    }
    st.departed_nodes.insert(id);
  }
  return dead.size();
}

std::uint64_t settle_window_ms(std::uint32_t heartbeat_interval_ms) {
  const std::uint64_t interval = std::max<std::uint64_t>(heartbeat_interval_ms, 1);
  return std::max(kMinSettleWindowMs, 2 * interval);
}

void settle_transition(ElasticTransitionView& view, std::uint64_t now, std::uint32_t active,
                       std::uint32_t heartbeat_interval_ms) {
  if (!view.pending) return;
  const std::uint64_t since =
      now > view.transition_unix_time_ms ? now - view.transition_unix_time_ms : 0;
  if (since < settle_window_ms(heartbeat_interval_ms) || view.active_after != active) return;
  view.pending = false;
  view.active_before = active;
}

// Sorts the live intervals by (start_id, end_id); the first neighbouring pair that overlaps.
std::optional<OverlapRecord> check_overlap(std::vector<LiveInterval>& live) {
  if (live.size() < 2) return std::nullopt;
  std::stable_sort(live.begin(), live.end(), [](const LiveInterval& a, const LiveInterval& b) {
    return std::tie(a.start_id, a.end_id) < std::tie(b.start_id, b.end_id);
  });
  for (std::size_t i = 1; i < live.size(); ++i) {
    const LiveInterval& a = live[i - 1];
    const LiveInterval& b = live[i];
    if (a.end_id <= b.start_id) continue;
    return OverlapRecord{LeaseSpan(a), LeaseSpan(b)};
  }
  return std::nullopt;
}

std::string intervals_text(const std::vector<LiveInterval>& sorted, std::uint64_t live_leases) {
  std::string text;
  const std::size_t shown = std::min(sorted.size(), kMaxIntervalEntries);
  for (std::size_t i = 0; i < shown; ++i) {
    const LiveInterval& l = sorted[i];
    if (i > 0) text += ", ";
    text += std::to_string(l.start_id);
    text += '-';
    text += std::to_string(l.end_id);
    text += ':';
    text += *l.lease_id;
    text += '@';
    text += *l.node_id;
  }
  if (shown < live_leases) text += ", ...";
  return text;
}

void log_tick_events(const TickOutcome& out, std::uint64_t now, const std::string& hash) {
  if (const auto& o = out.overlap) {
    observe::event(Level::kError, observe::target::kProof, "overlapping live lease ranges detected",
                   {display("event", "overlap_detected"), display("manifest_hash", hash),
                    display("a_lease_id", o->a.lease_id), display("a_node_id", o->a.node_id),
                    num("a_start_id", o->a.start_id), num("a_end_id", o->a.end_id),
                    display("b_lease_id", o->b.lease_id), display("b_node_id", o->b.node_id),
                    num("b_start_id", o->b.start_id), num("b_end_id", o->b.end_id)});
  }
  for (const ReleasedRank& r : out.released) {
    observe::event(
        Level::kInfo, observe::target::kProof, "released ranges from dead rank",
        {display("event", "rank_released"), display("node_id", r.node_id), num("rank", r.rank),
         num("released_ranges", r.released_ranges), display("manifest_hash", hash)});
  }
  for (const Lease& l : out.expired) {
    observe::event(
        Level::kInfo, observe::target::kProof, "lease expired",
        {display("event", "lease_expired"), display("lease_id", l.lease_id),
         display("node_id", l.node_id), display("manifest_hash", hash), num("epoch", l.range.epoch),
         num("start_id", l.range.start_id), num("end_id", l.range.end_id), num("cursor", l.cursor),
         num("expires_unix_time_ms", l.expires_unix_time_ms), num("now_unix_time_ms", now)});
  }
  for (const RequeuedRemainder& r : out.requeued) {
    const Lease& l = out.expired[r.expired_index];
    observe::event(Level::kInfo, observe::target::kProof, "requeued remainder",
                   {display("event", "range_requeued"), display("lease_id", l.lease_id),
                    display("node_id", l.node_id), display("manifest_hash", hash),
                    num("epoch", r.range.epoch), num("start_id", r.range.start_id),
                    num("end_id", r.range.end_id), num("cursor", l.cursor)});
  }
  // Claiming "no overlap" right after overlap_detected would contradict the audit trail.
  if (!out.overlap) {
    observe::event(Level::kInfo, observe::target::kProof, "no overlapping live leases",
                   {display("event", "no_overlap_ok"), display("manifest_hash", hash),
                    num("live_leases", out.live_leases)});
  }
  if (out.intervals) {
    observe::event(Level::kInfo, observe::target::kProof, "live lease intervals",
                   {display("event", "live_leases"), display("manifest_hash", hash),
                    display("intervals", *out.intervals)});
  }
  if (out.drained) {
    observe::event(Level::kInfo, observe::target::kProof, "job drained",
                   {display("event", "job_drained"), display("manifest_hash", hash),
                    num("registered_nodes", out.drained->registered_nodes),
                    num("unix_time_ms", out.drained->unix_time_ms)});
  }
}

}  // namespace

void CoordinatorSvc::tick_once_at(std::uint64_t now) {
  if (grpc::Status s = ensure_write_leader(); !s.ok()) {
    observe::event(Level::kTrace, observe::target::kCoordinator,
                   "tick skipped: coordinator is not current write leader",
                   {display("reason", s.error_message())});
    return;
  }

  TickOutcome out;
  ChangePoint point;
  {
    std::unique_lock lock(state_->mu);
    CoordinatorState& st = state_->state;
    point = state_->change_point();

    std::vector<LiveInterval> live;
    expire_leases(st, now, out, live);
    requeue_remainders(st, out);

    const std::uint32_t active_before = saturating_u32(st.active_count());
    const std::size_t dead = release_dead_ranks(st, now, lease_ttl_ms_, out);
    ElasticTransitionView& view = st.elastic_view;
    if (dead > 0) {
      view.record("node_departed", now, active_before, saturating_u32(st.active_count()));
    }
    // A departure recorded just above is `now` old and so never settles in this tick.
    settle_transition(view, now, saturating_u32(st.active_count()), heartbeat_interval_ms_);

    // An overlap breaks an invariant the rest of the tick does not rely on: it is reported and
    // the tick goes on with the intervals, the drain test, the events and the persist.
    out.overlap = check_overlap(live);
    out.live_leases = st.leases.size();
    if (!live.empty()) out.intervals = intervals_text(live, out.live_leases);

    const std::uint32_t node_entries = saturating_u32(st.nodes.size());
    if (node_entries >= world_size_ && !st.drained_emitted && st.all_work_done()) {
      st.drained_emitted = true;
      out.drained = DrainRecord{now, node_entries};
    }
  }

  metrics_->leases_expired_total.inc_by(out.expired.size());
  metrics_->ranges_requeued_total.inc_by(out.requeued.size());
  log_tick_events(out, now, manifest_hash_);
  update_gauges();
  // The tick does not wait for its save; the outcome is logged when the save is done.
  persist_state_store_snapshot_async(
      [state = state_](const grpc::Status& s) {
        if (s.ok() || state->ending) return;
        observe::event(Level::kError, observe::target::kCoordinator,
                       "failed to persist durable state after maintenance tick",
                       {display("error", s.error_message())});
      },
      MadeChange(point), /*rejoins=*/false);
}

}  // namespace qz4::coordinator
