// What nodes under load were told OK, and the checks that hold it against what is stored: every
// acknowledged completion is in the state file, no lease id is granted twice, and no interval a
// node was told it consumed is dealt out again.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "calls.h"
#include "ha_support.h"

namespace qz4::e2e {

// One thing a node was told OK: a lease granted (its range), or progress on a lease (the interval
// consumed, from the lease's start to the reported cursor). `sent` and `answered` are ticks of one
// counter shared by every call of the test: a call whose `sent` is above another's `answered`
// was made after that one was acknowledged.
struct Told {
  std::string lease_id;
  std::string node_id;
  int coordinator = 0;
  Range range{0, 0};
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;

  std::string text() const {
    std::ostringstream out;
    out << lease_id << " " << range << " to " << node_id << " by coord-" << coordinator << " (sent "
        << sent << ", answered " << answered << ")";
    return out.str();
  }
};

// What one node was told, and what it saw on the way.
struct Journal {
  std::vector<Told> granted;
  std::vector<Told> consumed;
  std::vector<Told> completed;
  // Answers "node must RegisterNode" after the node's registration was acknowledged.
  std::vector<std::string> forgotten;
  std::uint64_t calls = 0;
  std::uint64_t redirected = 0;  // "not leader", unreachable or past the deadline
  std::uint64_t internal = 0;    // INTERNAL, sent again
  std::uint64_t dropped = 0;     // leases the coordinator no longer knew
  std::map<std::string, std::uint64_t> unexpected;  // other answers, by call, code and text

  void merge(const Journal& j) {
    granted.insert(granted.end(), j.granted.begin(), j.granted.end());
    consumed.insert(consumed.end(), j.consumed.begin(), j.consumed.end());
    completed.insert(completed.end(), j.completed.begin(), j.completed.end());
    forgotten.insert(forgotten.end(), j.forgotten.begin(), j.forgotten.end());
    calls += j.calls;
    redirected += j.redirected;
    internal += j.internal;
    dropped += j.dropped;
    for (const auto& [what, n] : j.unexpected) unexpected[what] += n;
  }
};

// The completed ranges of a state file merged into disjoint sorted ranges.
inline std::vector<Range> merged(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<Range> out;
  for (const Range& r : ranges) {
    if (!out.empty() && r.start <= out.back().end) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

inline bool covered(const std::vector<Range>& disjoint, const Range& r) {
  auto after = std::upper_bound(disjoint.begin(), disjoint.end(), Range{r.start, UINT64_MAX});
  if (after == disjoint.begin()) return false;
  const Range& holder = *std::prev(after);
  return holder.start <= r.start && r.end <= holder.end;
}

// Acknowledged completions that the stored state does not hold.
inline std::vector<std::string> lost_completions(const Journal& j,
                                                 const std::vector<Range>& stored) {
  const std::vector<Range> disjoint = merged(stored);
  std::vector<std::string> lost;
  for (const Told& t : j.completed) {
    if (!covered(disjoint, t.range)) lost.push_back(t.text());
  }
  return lost;
}

// Lease ids granted in more than one acknowledged reply.
inline std::vector<std::string> repeated_lease_ids(const Journal& j) {
  std::map<std::string, std::vector<const Told*>> by_id;
  for (const Told& t : j.granted) by_id[t.lease_id].push_back(&t);
  std::vector<std::string> out;
  for (const auto& [id, grants] : by_id) {
    if (grants.size() < 2) continue;
    std::string line = id + " granted " + std::to_string(grants.size()) + " times:";
    for (const Told* t : grants) line += "\n      " + t->text();
    out.push_back(std::move(line));
  }
  return out;
}

// Acknowledged consumed intervals that a lease granted after the acknowledgement overlaps: a
// lease asked for after a node was told that an interval was consumed must not hand it out again.
// The remainder of an expired lease starts at its last acknowledged cursor or later, so a lawful
// redelivery never overlaps, and a reply that was not OK was never an acknowledgement.
inline std::vector<std::string> redelivered(const Journal& j) {
  std::vector<const Told*> grants;
  std::uint64_t longest = 0;
  for (const Told& t : j.granted) {
    grants.push_back(&t);
    longest = std::max(longest, t.range.end - t.range.start);
  }
  std::sort(grants.begin(), grants.end(),
            [](const Told* a, const Told* b) { return a->range.start < b->range.start; });
  std::vector<std::string> out;
  for (const Told& c : j.consumed) {
    if (c.range.start >= c.range.end) continue;
    const std::uint64_t from = c.range.start > longest ? c.range.start - longest : 0;
    auto it = std::lower_bound(grants.begin(), grants.end(), from,
                               [](const Told* g, std::uint64_t v) { return g->range.start < v; });
    for (; it != grants.end() && (*it)->range.start < c.range.end; ++it) {
      const Told& g = **it;
      if (g.sent > c.answered && g.range.end > c.range.start) {
        out.push_back("consumed " + c.text() + "\n      granted again in " + g.text());
      }
    }
  }
  return out;
}

// A node under load as an agent runs it, on one coordinator: it registers, then leases one range
// at a time and reports it in two steps to its end, with a heartbeat between leases. A call
// answered INTERNAL is sent again (its change may not have been kept), one answered "not leader"
// again after a moment, and a lease that is no longer known is dropped. What it is told OK goes
// to `journal`, each call stamped from `ticks`. Stops once `stop` is set.
inline void run_node(v0::Coordinator::Stub& stub, const std::string& node,
                     std::atomic<std::uint64_t>& ticks, Journal& journal,
                     const std::atomic<bool>& stop) {
  auto again = [&](const grpc::Status& s) {
    if (s.error_code() == grpc::StatusCode::INTERNAL) {
      ++journal.internal;
    } else if (not_leader(s)) {
      ++journal.redirected;
    } else {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !stop.load();
  };
  while (!stop.load() && !register_node(stub, node).status.ok()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (!stop.load()) {
    std::uint64_t sent = ticks++;
    auto r = request_lease(stub, node, 1);
    if (!r.status.ok() || r.msg.leases().empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const v0::Lease& lease = r.msg.leases(0);
    const Range range{lease.range().start_id(), lease.range().end_id()};
    journal.granted.push_back({lease.lease_id(), node, 0, range, sent, ticks++});
    for (const std::uint64_t cursor : {range.start + (range.end - range.start) / 2, range.end}) {
      grpc::Status s;
      do {
        sent = ticks++;
        s = report_progress(stub, node, lease.lease_id(), cursor);
      } while (!s.ok() && again(s));
      if (!s.ok()) {
        ++journal.dropped;
        break;
      }
      const Told told{lease.lease_id(), node, 0, Range{range.start, cursor}, sent, ticks++};
      journal.consumed.push_back(told);
      if (cursor == range.end) journal.completed.push_back(told);
    }
    (void)heartbeat(stub, node, unix_ms());
  }
}

}  // namespace qz4::e2e
