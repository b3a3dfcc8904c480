// The contents check of a durable snapshot document read back from disk.
#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "durable/snapshot_document.h"

namespace qz4::coordinator {

namespace {

using Refusal = std::unexpected<std::string>;

// The number N of a lease id "lease-N" as the lease counter writes it: decimal digits without a
// sign or a leading zero, within 64 bits. Any other id is none the counter can hand out again.
std::optional<std::uint64_t> counter_number(std::string_view lease_id) {
  constexpr std::string_view kPrefix = "lease-";
  if (!lease_id.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = lease_id.substr(kPrefix.size());
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The counter hands out `lease_id` again: "lease-N" with N at or above `next_lease_id`.
bool counter_reaches(std::string_view lease_id, std::uint64_t next_lease_id) {
  const std::optional<std::uint64_t> n = counter_number(lease_id);
  return n && *n >= next_lease_id;
}

// A cursor between the range's start and its end, both included, as a report may give it.
std::expected<void, std::string> check_cursor(std::uint64_t cursor, const DurableWorkRange& r,
                                              const std::string& what) {
  if (cursor >= r.start_id && cursor <= r.end_id) return {};
  return Refusal(what + " " + std::to_string(cursor) + " is not within start_id " +
                 std::to_string(r.start_id) + " and end_id " + std::to_string(r.end_id));
}

// The ranges that are still to be dealt or finished: queued in the shared queue or a rank's, or
// leased. Every sample is in at most one of them: a grant moves a range out of its queue, a
// requeue gives back the unfinished remainder of a lease that has ended, and a deal or a release
// moves ranges between queues. Completed ranges are not among them: the lease log's replay
// records any pair it reads, a block whose remainder completed is recorded beside it, and work
// whose record the log lacks is queued again over what it does hold.
class LiveRanges {
 public:
  LiveRanges(const DurableCoordinatorSnapshot& doc, std::uint64_t total_samples)
      : doc_(doc), total_samples_(total_samples) {
    std::size_t count = doc.available_ranges.size() + doc.leases.size();
    if (doc.rank_ranges) {
      for (const auto& queue : *doc.rank_ranges) count += queue.size();
    }
    spans_.reserve(count);
  }

  // Checks `r`, the next live range in document order (the shared queue, each rank's queue in
  // rank order, then the leases), and keeps its bounds for check_overlap.
  std::expected<void, std::string> add(const DurableWorkRange& r) {
    const std::uint64_t seq = spans_.size();  // every range added before this one was kept
    // A range that ends at or before its start holds no sample, and any cursor reported on it is
    // out of range.
    if (r.end_id <= r.start_id) {
      return Refusal(name(seq) + ": end_id " + std::to_string(r.end_id) +
                     " is not after start_id " + std::to_string(r.start_id));
    }
    // Samples past the job's count do not exist: a node would be dealt them, and a range that
    // never ends would never let the job drain.
    if (total_samples_ != 0 && r.end_id > total_samples_) {
      return Refusal(name(seq) + ": end_id " + std::to_string(r.end_id) +
                     " is beyond total_samples " + std::to_string(total_samples_));
    }
    spans_.push_back(Span{r.start_id, r.end_id});
    return {};
  }

  // Refuses two live ranges that share a sample: it would be dealt, and answered, twice. Sorted
  // by start, ranges that are apart from their neighbours are apart from all.
  std::expected<void, std::string> check_overlap() {
    std::sort(spans_.begin(), spans_.end(),
              [](const Span& a, const Span& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < spans_.size(); ++i) {
      const Span& a = spans_[i - 1];
      const Span& b = spans_[i];
      if (a.end <= b.start) continue;
      const std::uint64_t one = seq_of(a, kNone);
      const std::uint64_t other = seq_of(b, one);
      const auto [first, second] = std::minmax(one, other);
      return Refusal(name(first) + " " + bounds_text(first == one ? a : b) + " overlaps " +
                     name(second) + " " + bounds_text(first == one ? b : a));
    }
    return {};
  }

 private:
  // Only the bounds are sorted, the fewer bytes the faster; a refusal finds where they lie.
  struct Span {
    std::uint64_t start;
    std::uint64_t end;
  };
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  static std::string bounds_text(const Span& s) {
    return "(start_id " + std::to_string(s.start) + ", end_id " + std::to_string(s.end) + ")";
  }

  // The order of add of the first range with the bounds of `s` other than the `skip`th.
  std::uint64_t seq_of(const Span& s, std::uint64_t skip) const {
    std::uint64_t seq = 0;
    auto matches = [&](const DurableWorkRange& r) {
      return seq++ != skip && r.start_id == s.start && r.end_id == s.end;
    };
    for (const DurableWorkRange& r : doc_.available_ranges) {
      if (matches(r)) return seq - 1;
    }
    if (doc_.rank_ranges) {
      for (const auto& queue : *doc_.rank_ranges) {
        for (const DurableWorkRange& r : queue) {
          if (matches(r)) return seq - 1;
        }
      }
    }
    for (const DurableLease& l : doc_.leases) {
      if (matches(l.range)) return seq - 1;
    }
    return kNone;  // not reached: every span was added from the document
  }

  // Where the `seq`th range added lies in the document: its field and its index (or indices).
  // Walks the document in the order of add; only a refusal asks.
  std::string name(std::uint64_t seq) const {
    if (seq < doc_.available_ranges.size()) return "available_ranges[" + std::to_string(seq) + "]";
    seq -= doc_.available_ranges.size();
    if (doc_.rank_ranges) {
      const auto& ranks = *doc_.rank_ranges;
      for (std::size_t rank = 0; rank < ranks.size(); ++rank) {
        if (seq < ranks[rank].size()) {
          return "rank_ranges[" + std::to_string(rank) + "][" + std::to_string(seq) + "]";
        }
        seq -= ranks[rank].size();
      }
    }
    return "leases[" + std::to_string(seq) + "].range";
  }

  const DurableCoordinatorSnapshot& doc_;
  const std::uint64_t total_samples_;
  std::vector<Span> spans_;
};

std::expected<void, std::string> check_queues(const DurableCoordinatorSnapshot& doc,
                                              LiveRanges& live) {
  for (const DurableWorkRange& r : doc.available_ranges) {
    if (auto ok = live.add(r); !ok) return ok;
  }
  const std::size_t members = doc.frozen_membership ? doc.frozen_membership->size() : 0;
  if (!doc.rank_ranges) {
    // The freeze gives every rank a queue, and every save writes them: without them, what the
    // ranks had queued is gone, and the job reports drained without it.
    if (!doc.frozen_membership) return {};
    return Refusal("rank_ranges is null but frozen_membership has " + std::to_string(members) +
                   " ranks");
  }
  const std::vector<std::vector<DurableWorkRange>>& ranks = *doc.rank_ranges;
  for (std::size_t rank = 0; rank < ranks.size(); ++rank) {
    if (ranks[rank].empty()) continue;
    const std::string where = "rank_ranges[" + std::to_string(rank) + "]";
    // No node is dealt a rank's queue without a rank of that number: the ranges would wait for
    // ever, and the job never drain. Before the freeze, the freeze deals the queues anew and
    // drops these.
    if (!doc.frozen_membership) {
      return Refusal(where + " holds queued ranges but frozen_membership is null");
    }
    if (rank >= members) {
      return Refusal(where + " holds queued ranges but frozen_membership has " +
                     std::to_string(members) + " ranks");
    }
    for (const DurableWorkRange& r : ranks[rank]) {
      if (auto ok = live.add(r); !ok) return ok;
    }
  }
  if (doc.frozen_membership && ranks.size() < members) {
    return Refusal("rank_ranges has " + std::to_string(ranks.size()) +
                   " queues but frozen_membership has " + std::to_string(members) + " ranks");
  }
  return {};
}

// Once frozen, the membership is the registered nodes, each in one rank: the freeze ranks every
// node, a node that comes later takes a rank of its own or a departed node's (which leaves the
// nodes), and only a member departs. A node without a rank, or a departed node without one, would
// fail its next registration.
std::expected<void, std::string> check_membership(const DurableCoordinatorSnapshot& doc) {
  using Ids = std::vector<std::pair<std::string_view, std::size_t>>;  // id, index; sorted by id
  auto sorted = [](const auto& list, auto id_of) {
    Ids ids;
    ids.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) ids.emplace_back(id_of(list[i]), i);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto find = [](const Ids& ids, std::string_view id) {
    auto it = std::lower_bound(ids.begin(), ids.end(), std::make_pair(id, std::size_t{0}));
    return it != ids.end() && it->first == id;
  };
  const Ids members = doc.frozen_membership
                          ? sorted(*doc.frozen_membership,
                                   [](const std::string& id) { return std::string_view(id); })
                          : Ids{};
  for (std::size_t i = 0; i < doc.departed_nodes.size(); ++i) {
    if (!find(members, doc.departed_nodes[i])) {
      return Refusal("departed_nodes[" + std::to_string(i) + "] " + doc.departed_nodes[i] +
                     " is not in frozen_membership");
    }
  }
  if (!doc.frozen_membership) return {};
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (members[i].first != members[i - 1].first) continue;
    const auto [first, again] = std::minmax(members[i - 1].second, members[i].second);
    return Refusal("frozen_membership[" + std::to_string(again) + "] " +
                   std::string(members[i].first) + " repeats frozen_membership[" +
                   std::to_string(first) + "]");
  }
  const Ids nodes =
      sorted(doc.nodes, [](const DurableNodeEntry& n) { return std::string_view(n.node_id); });
  for (std::size_t i = 0; i < doc.frozen_membership->size(); ++i) {
    const std::string& id = (*doc.frozen_membership)[i];
    if (!find(nodes, id)) {
      return Refusal("frozen_membership[" + std::to_string(i) + "] " + id + " is not in nodes");
    }
  }
  for (std::size_t i = 0; i < doc.nodes.size(); ++i) {
    if (!find(members, doc.nodes[i].node_id)) {
      return Refusal("nodes[" + std::to_string(i) + "] " + doc.nodes[i].node_id +
                     " is not in frozen_membership");
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_durable_snapshot(const DurableCoordinatorSnapshot& doc,
                                                        std::uint64_t total_samples) {
  LiveRanges live(doc, total_samples);
  if (auto ok = check_queues(doc, live); !ok) return ok;

  // Live leases by id, as views into the document.
  std::unordered_map<std::string_view, std::size_t> leases;
  leases.reserve(doc.leases.size());
  for (std::size_t i = 0; i < doc.leases.size(); ++i) {
    const DurableLease& l = doc.leases[i];
    if (auto ok = live.add(l.range); !ok) return ok;
    const std::string where = "leases[" + std::to_string(i) + "]";
    if (auto ok = check_cursor(l.cursor, l.range, where + ".cursor"); !ok) return ok;
    // The later lease would replace the earlier one, whose range no table would hold any more.
    if (auto [it, inserted] = leases.try_emplace(l.lease_id, i); !inserted) {
      return Refusal(where + ": lease_id " + l.lease_id + " repeats leases[" +
                     std::to_string(it->second) + "]");
    }
    // The counter would grant the id again, to a lease the job cannot hold beside this one.
    if (counter_reaches(l.lease_id, doc.next_lease_id)) {
      return Refusal("next_lease_id " + std::to_string(doc.next_lease_id) +
                     " is not above live lease id " + l.lease_id);
    }
  }

  for (std::size_t i = 0; i < doc.progress.size(); ++i) {
    const DurableProgress& p = doc.progress[i];
    const std::string where = "progress[" + std::to_string(i) + "]";
    // A lease granted later under this id to this node would find this cursor as its own.
    if (counter_reaches(p.lease_id, doc.next_lease_id)) {
      return Refusal("next_lease_id " + std::to_string(doc.next_lease_id) +
                     " is not above lease id " + p.lease_id + " of " + where);
    }
    // A stored cursor past the end of its owner's lease refuses every report on it as a
    // regression. Entries of other nodes or of ended leases are never looked at.
    auto lease = leases.find(p.lease_id);
    if (lease == leases.end()) continue;
    const DurableLease& l = doc.leases[lease->second];
    if (l.node_id != p.node_id) continue;
    if (auto ok = check_cursor(p.cursor, l.range, where + ".cursor"); !ok) return ok;
  }

  if (auto ok = live.check_overlap(); !ok) return ok;
  if (auto ok = check_membership(doc); !ok) return ok;
  // The counter counts one up per grant: no job grants 2^64 - 1 leases, and the grant after this
  // one would start the ids again at lease-0.
  if (doc.next_lease_id == std::numeric_limits<std::uint64_t>::max()) {
    return Refusal("next_lease_id " + std::to_string(doc.next_lease_id) +
                   " wraps to 0 at the next grant");
  }
  return {};
}

}  // namespace qz4::coordinator
