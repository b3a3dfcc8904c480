// Cutting the sample space into blocks, the deterministic block order, and dealing blocks to
// ranks.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "state/state.h"

namespace qz4::coordinator {

struct RangeCut {
  std::deque<WorkRange> queue;  // ascending start order
  std::uint64_t skipped = 0;    // blocks found completed
  std::uint64_t resumed = 0;    // blocks resumed from a logged cursor
  std::uint64_t terminal = 0;   // blocks completed by a terminal cursor
};

// Cuts [0, total_samples) into blocks of block_size, skipping blocks whose exact pair is in
// `completed`, resuming blocks from the cursor that `progress` (block end id -> highest cursor)
// holds, and adding blocks whose cursor reached their end to `completed`.
RangeCut build_available_ranges_with_recovery(
    std::uint64_t total_samples, std::uint64_t block_size, std::uint32_t epoch, std::uint64_t seed,
    CompletedSet& completed, const std::unordered_map<std::uint64_t, std::uint64_t>& progress);

// The shuffle key of a block: SplitMix64's output function over its start, the seed and epoch.
std::uint64_t block_shuffle_key(std::uint64_t start_id, std::uint64_t seed, std::uint32_t epoch);

// Stable sort by (key, start_id).
void sort_by_block_shuffle_key(std::vector<WorkRange>& ranges, std::uint64_t seed,
                               std::uint32_t epoch);

// Why the membership could not be frozen or its unissued ranges dealt again. The service
// answers each with FAILED_PRECONDITION and the error's text.
enum class PartitionError {
  kBarrierNotMet,    // a freeze with fewer nodes than min_world_size
  kNotFrozen,        // a repartition before the freeze
  kEmptyMembership,  // a repartition over a frozen membership without members
};

// "cannot freeze membership before min_world_size barrier is met", "cannot repartition before
// membership is frozen", "cannot repartition with empty membership".
std::string_view partition_error_text(PartitionError e);

// Seals the membership and deals the shared queue to the ranks; once sealed, changes nothing.
// The caller holds the state lock for writing.
std::expected<void, PartitionError> freeze_membership_and_partition_ranges(
    CoordinatorState& st, std::uint32_t min_world_size, bool shuffle, std::uint64_t seed,
    std::uint32_t epoch);

// Deals every unissued range again over the (grown) frozen membership. The caller holds the
// state lock for writing.
std::expected<void, PartitionError> repartition_unissued_ranges(CoordinatorState& st, bool shuffle,
                                                                std::uint64_t seed,
                                                                std::uint32_t epoch);

}  // namespace qz4::coordinator
