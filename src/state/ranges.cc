#include "state/ranges.h"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <unordered_map>
#include <vector>

namespace qz4::coordinator {

RangeCut build_available_ranges_with_recovery(
    std::uint64_t total_samples, std::uint64_t block_size, std::uint32_t epoch, std::uint64_t seed,
    CompletedSet& completed, const std::unordered_map<std::uint64_t, std::uint64_t>& progress) {
  RangeCut cut;
  if (total_samples == 0 || block_size == 0) return cut;
  // Completed remainders by end id: a block resumed from cursor c whose remainder [x, e) with
  // x <= c was then completed is finished, though no record names it whole.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> remainders;
  if (!progress.empty()) {
    for (const auto& [start, end] : completed) {
      if (progress.contains(end)) remainders[end].push_back(start);
    }
  }
  auto remainder_completed = [&](std::uint64_t s, std::uint64_t e, std::uint64_t c) {
    auto it = remainders.find(e);
    if (it == remainders.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](std::uint64_t x) { return s < x && x <= c; });
  };

  // Blocks are cut in ascending order and the set is ordered, so one cursor walks both and each
  // completed pair is passed once. It always rests on the first pair not below the current block.
  auto next_completed = completed.begin();
  auto is_completed = [&](std::uint64_t s, std::uint64_t e) {
    const std::pair<std::uint64_t, std::uint64_t> block{s, e};
    while (next_completed != completed.end() && *next_completed < block) ++next_completed;
    return next_completed != completed.end() && *next_completed == block;
  };
  auto mark_completed = [&](std::uint64_t s, std::uint64_t e) {
    next_completed = std::next(completed.insert({s, e}).first);
  };

  std::uint64_t s = 0;
  while (true) {
    const std::uint64_t nominal_end = saturating_add(s, block_size);
    const std::uint64_t e = std::min(nominal_end, total_samples);
    if (is_completed(s, e)) {
      cut.skipped = saturating_add(cut.skipped, 1);
    } else if (auto it = progress.find(e); it != progress.end()) {
      const std::uint64_t c = it->second;
      if (c < e && remainder_completed(s, e, c)) {
        mark_completed(s, e);
        cut.skipped = saturating_add(cut.skipped, 1);
      } else if (c >= e) {
        mark_completed(s, e);
        cut.terminal = saturating_add(cut.terminal, 1);
      } else if (c > s) {
        cut.queue.push_back(WorkRange{c, e, epoch, seed});
        cut.resumed = saturating_add(cut.resumed, 1);
      } else {
        cut.queue.push_back(WorkRange{s, e, epoch, seed});
      }
    } else {
      cut.queue.push_back(WorkRange{s, e, epoch, seed});
    }
    // A saturated nominal end is the top of the id space: nothing can follow it.
    if (nominal_end >= total_samples) break;
    s = e;
  }
  return cut;
}

std::uint64_t block_shuffle_key(std::uint64_t start_id, std::uint64_t seed, std::uint32_t epoch) {
  constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
  const std::uint64_t mix = static_cast<std::uint64_t>(epoch) * kGolden ^ seed;
  std::uint64_t z = (mix ^ start_id) + kGolden;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void sort_by_block_shuffle_key(std::vector<WorkRange>& ranges, std::uint64_t seed,
                               std::uint32_t epoch) {
  // Sort (key, index) pairs once instead of recomputing keys in the comparator; the index keeps
  // ties on both key and start in their original order.
  struct Keyed {
    std::uint64_t key;
    std::uint64_t start;
    std::size_t index;
  };
  std::vector<Keyed> keyed(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    keyed[i] = Keyed{block_shuffle_key(ranges[i].start_id, seed, epoch), ranges[i].start_id, i};
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.start != b.start) return a.start < b.start;
    return a.index < b.index;
  });
  std::vector<WorkRange> sorted;
  sorted.reserve(ranges.size());
  for (const Keyed& k : keyed) sorted.push_back(ranges[k.index]);
  ranges = std::move(sorted);
}

namespace {

// Deals `list` round-robin: position i goes to the back of queue i mod n.
std::vector<std::deque<WorkRange>> deal(const std::vector<WorkRange>& list, std::size_t n) {
  std::vector<std::deque<WorkRange>> queues(n);
  for (std::size_t i = 0; i < list.size(); ++i) queues[i % n].push_back(list[i]);
  return queues;
}

void restamp(WorkRange& r, std::uint64_t seed, std::uint32_t epoch) {
  r.seed = seed;
  r.epoch = epoch;
}

}  // namespace

std::string_view partition_error_text(PartitionError e) {
  switch (e) {
    case PartitionError::kBarrierNotMet:
      return "cannot freeze membership before min_world_size barrier is met";
    case PartitionError::kNotFrozen:
      return "cannot repartition before membership is frozen";
    case PartitionError::kEmptyMembership:
      return "cannot repartition with empty membership";
  }
  return "";
}

std::expected<void, PartitionError> freeze_membership_and_partition_ranges(
    CoordinatorState& st, std::uint32_t min_world_size, bool shuffle, std::uint64_t seed,
    std::uint32_t epoch) {
  if (st.frozen_membership) return {};
  if (st.nodes.size() < min_world_size) return std::unexpected(PartitionError::kBarrierNotMet);
  std::vector<std::string> members;
  members.reserve(st.nodes.size());
  for (const auto& [id, entry] : st.nodes) members.push_back(id);

  std::vector<WorkRange> list(st.available_ranges.begin(), st.available_ranges.end());
  for (WorkRange& r : list) restamp(r, seed, epoch);
  if (shuffle) sort_by_block_shuffle_key(list, seed, epoch);

  // With no member there is nowhere to deal to: the ranges stay in the shared queue, where the
  // maintenance tick and later admissions still find them.
  if (members.empty()) {
    st.available_ranges.assign(list.begin(), list.end());
    st.rank_ranges.emplace();
  } else {
    st.rank_ranges = deal(list, members.size());
    st.available_ranges.clear();
  }
  st.frozen_membership = std::move(members);
  return {};
}

std::expected<void, PartitionError> repartition_unissued_ranges(CoordinatorState& st, bool shuffle,
                                                                std::uint64_t seed,
                                                                std::uint32_t epoch) {
  if (!st.frozen_membership) return std::unexpected(PartitionError::kNotFrozen);
  if (st.frozen_membership->empty()) return std::unexpected(PartitionError::kEmptyMembership);
  std::size_t total = st.available_ranges.size();
  if (st.rank_ranges) {
    for (const auto& q : *st.rank_ranges) total += q.size();
  }
  std::vector<WorkRange> list;
  list.reserve(total);
  list.insert(list.end(), st.available_ranges.begin(), st.available_ranges.end());
  st.available_ranges.clear();
  if (st.rank_ranges) {
    for (auto& q : *st.rank_ranges) {
      list.insert(list.end(), q.begin(), q.end());
      q.clear();
    }
  }
  for (WorkRange& r : list) restamp(r, seed, epoch);
  if (shuffle) {
    sort_by_block_shuffle_key(list, seed, epoch);
  } else {
    std::stable_sort(list.begin(), list.end(), [](const WorkRange& a, const WorkRange& b) {
      return a.start_id < b.start_id;
    });
  }
  st.rank_ranges = deal(list, st.frozen_membership->size());
  return {};
}

}  // namespace qz4::coordinator
