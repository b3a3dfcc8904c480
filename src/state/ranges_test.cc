/*
 * Checks how the sample space is cut into blocks, how a block's key is computed and how blocks are
 * dealt to ranks. The cut is tested with a table of inputs and expected results. The freeze and
 * repartition tests start from a state whose shared queue comes from that same cut, so a change in
 * cutting shows up in them too. Expected deals are written as start ids or bounds to keep them
 * short, and seed and epoch get checks of their own.
 */
#include "state/ranges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz4::coordinator {
namespace {

using Pair = std::pair<std::uint64_t, std::uint64_t>;

// Reduces a queue to (start, end) pairs in queue order, so a comparison checks the order as well
// as the bounds. Seed and epoch are dropped and need a separate check.
std::vector<Pair> bounds(const std::deque<WorkRange>& q) {
  std::vector<Pair> out;
  for (const auto& r : q) out.emplace_back(r.start_id, r.end_id);
  return out;
}

// Keeps only the start ids, in queue order, which is enough where no two ranges share a start.
std::vector<std::uint64_t> starts(const std::deque<WorkRange>& q) {
  std::vector<std::uint64_t> out;
  for (const auto& r : q) out.push_back(r.start_id);
  return out;
}

// One row of the cut table. `completed` and `want_completed` are the set before and after the
// call, as the cut adds blocks it finds finished. `want_completed` must be listed ascending,
// because it is compared with the set's own order.
struct CutCase {
  const char* name;
  std::uint64_t total;
  std::uint64_t block;
  std::vector<Pair> completed;
  std::vector<Pair> progress;  // end id -> cursor
  std::vector<Pair> want_queue;
  std::uint64_t skipped, resumed, terminal;
  std::vector<Pair> want_completed;
};

// The mixed row shows the rules together. With total 60 and block 10, [0, 10), [20, 30) and [50,
// 60) are skipped by their exact pairs. [30, 40) has cursor 33 and the completed pair (33, 40), so
// it is the fourth skip and (30, 40) joins the set. [40, 50) has its cursor at 50 and is terminal.
// Only [10, 20) is queued, because (10, 15) does not reach its end.
TEST(BuildAvailableRanges, CutsSkipsAndResumes) {
  // clang-format off
  const std::vector<CutCase> cases = {
      {"total zero", 0, 10, {}, {}, {}, 0, 0, 0, {}},
      {"block zero", 25, 0, {{0, 10}}, {}, {}, 0, 0, 0, {{0, 10}}},
      {"plain", 25, 10, {}, {}, {{0, 10}, {10, 20}, {20, 25}}, 0, 0, 0, {}},
      {"exact multiple", 20, 10, {}, {}, {{0, 10}, {10, 20}}, 0, 0, 0, {}},
      {"completed block skipped", 25, 10, {{10, 20}}, {}, {{0, 10}, {20, 25}}, 1, 0, 0,
       {{10, 20}}},
      {"resumed from cursor", 25, 10, {}, {{20, 15}}, {{0, 10}, {15, 20}, {20, 25}}, 0, 1, 0, {}},
      {"cursor at block start", 25, 10, {}, {{20, 10}}, {{0, 10}, {10, 20}, {20, 25}}, 0, 0, 0,
       {}},
      {"cursor at end", 25, 10, {}, {{20, 20}}, {{0, 10}, {20, 25}}, 0, 0, 1, {{10, 20}}},
      {"cursor past end", 25, 10, {}, {{20, 25}}, {{0, 10}, {20, 25}}, 0, 0, 1, {{10, 20}}},
      {"completed wins over progress", 25, 10, {{10, 20}}, {{20, 15}}, {{0, 10}, {20, 25}}, 1, 0,
       0, {{10, 20}}},
      {"partial pair does not skip", 25, 10, {{15, 20}}, {}, {{0, 10}, {10, 20}, {20, 25}}, 0, 0,
       0, {{15, 20}}},
      {"progress off block end unused", 25, 10, {}, {{17, 15}}, {{0, 10}, {10, 20}, {20, 25}}, 0,
       0, 0, {}},
      {"last short block resumed", 25, 10, {}, {{25, 22}}, {{0, 10}, {10, 20}, {22, 25}}, 0, 1, 0,
       {}},
      // A block resumed at 17 whose remainder [17, 20) was then completed is finished, though no
      // record names it whole.
      {"completed remainder of a resumed block", 25, 10, {{17, 20}}, {{20, 17}},
       {{0, 10}, {20, 25}}, 1, 0, 0, {{10, 20}, {17, 20}}},
      {"remainder from below the cursor", 25, 10, {{15, 20}}, {{20, 17}}, {{0, 10}, {20, 25}}, 1,
       0, 0, {{10, 20}, {15, 20}}},
      // A completed remainder beyond the logged cursor leaves a gap: resume from the cursor.
      {"remainder beyond the cursor", 25, 10, {{18, 20}}, {{20, 17}},
       {{0, 10}, {17, 20}, {20, 25}}, 0, 1, 0, {{18, 20}}},
      // Pairs off the block grid lie between the blocks' pairs, and blocks found finished join
      // the set while the cut walks it.
      {"mixed set walked in one pass", 60, 10,
       {{0, 10}, {3, 7}, {10, 15}, {20, 30}, {33, 40}, {50, 60}}, {{40, 33}, {50, 50}},
       {{10, 20}}, 4, 0, 1,
       {{0, 10}, {3, 7}, {10, 15}, {20, 30}, {30, 40}, {33, 40}, {40, 50}, {50, 60}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because the call changes the set in place.
    CompletedSet completed(c.completed.begin(), c.completed.end());
    // Keyed by block end: {20, 15} means that the block ending at 20 got as far as 15, so [15, 20)
    // is left to do.
    std::unordered_map<std::uint64_t, std::uint64_t> progress(c.progress.begin(), c.progress.end());
    RangeCut cut =
        build_available_ranges_with_recovery(c.total, c.block, 3, 77, completed, progress);
    EXPECT_EQ(bounds(cut.queue), c.want_queue);
    EXPECT_EQ(cut.skipped, c.skipped);
    EXPECT_EQ(cut.resumed, c.resumed);
    EXPECT_EQ(cut.terminal, c.terminal);
    // Compared in full, so a row also fails when an input pair is lost or a pair is added that
    // should not be.
    EXPECT_EQ(std::vector(completed.begin(), completed.end()), c.want_completed);
    // Resumed remainders must carry the epoch and seed passed in, just as whole blocks do.
    for (const auto& r : cut.queue) {
      EXPECT_EQ(r.epoch, 3u);
      EXPECT_EQ(r.seed, 77u);
    }
  }
}

// A block's end has to stop at the total without the sum wrapping. The second block starts at
// 2^63, and adding another 2^63 would give 0 in 64 bits instead of an end at UINT64_MAX.
TEST(BuildAvailableRanges, EndsAtTopOfIdSpace) {
  CompletedSet completed;
  const std::uint64_t total = UINT64_MAX;
  const std::uint64_t block = (UINT64_MAX / 2) + 1;  // 2^63
  RangeCut cut = build_available_ranges_with_recovery(total, block, 0, 0, completed, {});
  EXPECT_EQ(bounds(cut.queue), (std::vector<Pair>{{0, block}, {block, UINT64_MAX}}));

  // The first block leaves a single sample, and here too the second block's start plus the block
  // size exceeds 64 bits.
  RangeCut one =
      build_available_ranges_with_recovery(UINT64_MAX, UINT64_MAX - 1, 0, 0, completed, {});
  EXPECT_EQ(bounds(one.queue),
            (std::vector<Pair>{{0, UINT64_MAX - 1}, {UINT64_MAX - 1, UINT64_MAX}}));
}

// Pins the key to a fixed number, since other mixing would give another block order for the same
// seed and epoch. With all inputs 0 the key equals the first output of a SplitMix64 generator
// seeded with 0.
TEST(BlockShuffleKey, KnownValue) {
  EXPECT_EQ(block_shuffle_key(0, 0, 0), 0xE220A8397B1DCDAFULL);
  // The key depends on seed and epoch.
  EXPECT_NE(block_shuffle_key(0, 1, 0), block_shuffle_key(0, 0, 0));
  EXPECT_NE(block_shuffle_key(0, 0, 1), block_shuffle_key(0, 0, 0));
}

// Builds a state that is not yet frozen, with the given nodes and a shared queue cut with nothing
// completed. Its blocks carry seed 0 and epoch 0.
CoordinatorState state_with_nodes(std::vector<std::string> ids, std::uint64_t total,
                                  std::uint64_t block) {
  CoordinatorState st;
  CompletedSet completed;
  st.available_ranges =
      build_available_ranges_with_recovery(total, block, 0, 0, completed, {}).queue;
  for (auto& id : ids) st.nodes[id] = NodeEntry{NodeCaps{}, 0, std::nullopt};
  return st;
}

// Position i of the ordered queue goes to rank i mod 3. Without shuffle the order is 0, 10, up to
// 70, so rank 0 gets 0, 30 and 60. With shuffle, reading the expected ranks column by column gives
// the key order 10, 20, 40, 70, 30, 50, 60, 0.
TEST(FreezeMembership, DealsRoundRobinWithAndWithoutShuffle) {
  struct Case {
    bool shuffle;
    std::vector<std::vector<std::uint64_t>> ranks;
  };
  const std::vector<Case> cases = {
      {true, {{10, 70, 60}, {20, 30, 0}, {40, 50}}},
      {false, {{0, 30, 60}, {10, 40, 70}, {20, 50}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shuffle ? "shuffle" : "plain");
    // The ids are out of order so that the sorted membership expected below proves something.
    // Eight blocks over three ranks leave the last rank one short.
    CoordinatorState st = state_with_nodes({"c", "a", "b"}, 80, 10);
    ASSERT_TRUE(freeze_membership_and_partition_ranges(st, 3, c.shuffle, 0, 0).has_value());
    EXPECT_EQ(*st.frozen_membership, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(st.available_ranges.empty());
    ASSERT_EQ(st.rank_ranges->size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(starts((*st.rank_ranges)[r]), c.ranks[r]);
  }
}

// The cut stamped seed 0 and epoch 0, so 9 and 4 can only come from the freeze.
TEST(FreezeMembership, StampsSeedAndEpoch) {
  CoordinatorState st = state_with_nodes({"a"}, 30, 10);
  ASSERT_TRUE(freeze_membership_and_partition_ranges(st, 1, false, 9, 4).has_value());
  for (const auto& r : (*st.rank_ranges)[0]) {
    EXPECT_EQ(r.seed, 9u);
    EXPECT_EQ(r.epoch, 4u);
  }
}

TEST(FreezeMembership, SecondFreezeChangesNothing) {
  CoordinatorState st = state_with_nodes({"a", "b"}, 40, 10);
  ASSERT_TRUE(freeze_membership_and_partition_ranges(st, 2, false, 0, 0).has_value());
  // A new node, shuffle and another seed and epoch would all alter the outcome if the second call
  // dealt again. It must still report success.
  st.nodes["c"] = NodeEntry{};
  const auto ranks = *st.rank_ranges;
  ASSERT_TRUE(freeze_membership_and_partition_ranges(st, 2, true, 5, 5).has_value());
  EXPECT_EQ(*st.frozen_membership, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*st.rank_ranges, ranks);
}

// A refused freeze leaves the state as it was: both optionals stay unset and the four blocks stay
// in the shared queue.
TEST(FreezeMembership, RefusedBelowBarrier) {
  CoordinatorState st = state_with_nodes({"a"}, 40, 10);
  const auto s = freeze_membership_and_partition_ranges(st, 2, false, 0, 0);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), PartitionError::kBarrierNotMet);
  EXPECT_EQ(partition_error_text(s.error()),
            "cannot freeze membership before min_world_size barrier is met");
  EXPECT_FALSE(st.frozen_membership);
  EXPECT_FALSE(st.rank_ranges);
  EXPECT_EQ(st.available_ranges.size(), 4u);
}

TEST(Repartition, RefusedBeforeFreezeOrWithEmptyMembership) {
  CoordinatorState st = state_with_nodes({"a"}, 40, 10);
  auto s = repartition_unissued_ranges(st, false, 0, 0);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), PartitionError::kNotFrozen);
  EXPECT_EQ(partition_error_text(s.error()), "cannot repartition before membership is frozen");

  // Set by hand to get a membership that exists but has no members, which passes the frozen check
  // and is refused for being empty.
  st.frozen_membership.emplace();
  st.rank_ranges.emplace();
  s = repartition_unissued_ranges(st, false, 0, 0);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), PartitionError::kEmptyMembership);
  EXPECT_EQ(partition_error_text(s.error()), "cannot repartition with empty membership");
}

TEST(Repartition, DealsQueuedRangesOverGrownMembershipAndLeavesLeasesAlone) {
  CoordinatorState st = state_with_nodes({"a", "b", "c"}, 80, 10);
  ASSERT_TRUE(freeze_membership_and_partition_ranges(st, 3, false, 0, 0).has_value());
  // Rank 1 leases its first range (10); a requeued remainder waits in the shared queue.
  WorkRange leased = (*st.rank_ranges)[1].front();
  (*st.rank_ranges)[1].pop_front();
  // The leased range is now held by the lease and by no queue, so the new deal must neither hand
  // it out nor change it.
  st.leases["lease-0"] = Lease{"lease-0", "b", leased, leased.start_id, 100};
  st.available_ranges.push_back(WorkRange{75, 80, 0, 0});
  st.nodes["d"] = NodeEntry{};
  // The deal goes by the frozen list, so the new node gets its rank here. Appending keeps ranks 0
  // to 2 with their nodes.
  st.frozen_membership->push_back("d");

  ASSERT_TRUE(repartition_unissued_ranges(st, false, 0, 0).has_value());
  ASSERT_EQ(st.rank_ranges->size(), 4u);
  EXPECT_TRUE(st.available_ranges.empty());
  // The unissued starts are gathered and put in ascending order: 0, 20, 30, 40, 50, 60, 70, 75.
  // Dealt over four ranks, positions 0 and 4 give rank 0 the starts 0 and 50.
  EXPECT_EQ(starts((*st.rank_ranges)[0]), (std::vector<std::uint64_t>{0, 50}));
  EXPECT_EQ(starts((*st.rank_ranges)[1]), (std::vector<std::uint64_t>{20, 60}));
  EXPECT_EQ(starts((*st.rank_ranges)[2]), (std::vector<std::uint64_t>{30, 70}));
  EXPECT_EQ(starts((*st.rank_ranges)[3]), (std::vector<std::uint64_t>{40, 75}));
  EXPECT_EQ(st.leases.at("lease-0").range, leased);
}

// The shuffled order depends on start, seed and epoch, not on where a range was queued before.
// State b is first dealt in plain order and then again with shuffle, and must end up equal to a,
// which was shuffled at once.
TEST(Repartition, ShuffleOrderMatchesFreezeOrder) {
  CoordinatorState a = state_with_nodes({"a", "b"}, 200, 10);
  CoordinatorState b = a;
  ASSERT_TRUE(freeze_membership_and_partition_ranges(a, 2, true, 42, 1).has_value());
  ASSERT_TRUE(freeze_membership_and_partition_ranges(b, 2, false, 42, 1).has_value());
  ASSERT_TRUE(repartition_unissued_ranges(b, true, 42, 1).has_value());
  EXPECT_EQ(*a.rank_ranges, *b.rank_ranges);
}

}  // namespace
}  // namespace qz4::coordinator
