// Cutting, shuffling and dealing a large job: 2^32 samples in blocks of 1024 over 1024 ranks.
#include <benchmark/benchmark.h>

#include "state/ranges.h"

namespace qz4::coordinator {
namespace {

// 2^32 samples in blocks of 1024 make 2^22 = 4194304 blocks, an average of 4096 for each of the
// 1024 ranks.
constexpr std::uint64_t kTotal = 1ULL << 32;
constexpr std::uint64_t kBlock = 1024;
constexpr int kRanks = 1024;

void BM_Cut(benchmark::State& state) {
  for (auto _ : state) {
    // Empty, so no block is left out as already completed and the full job is cut.
    CompletedSet completed;
    RangeCut cut = build_available_ranges_with_recovery(kTotal, kBlock, 0, 7, completed, {});
    benchmark::DoNotOptimize(cut.queue.size());
  }
}
BENCHMARK(BM_Cut)->Unit(benchmark::kMillisecond);

void BM_CutShuffleDeal(benchmark::State& state) {
  // Arg(0) deals the blocks unshuffled and Arg(1) shuffles them first, so the difference between
  // the two is the cost of shuffling.
  const bool shuffle = state.range(0) != 0;
  CompletedSet completed;
  const RangeCut cut = build_available_ranges_with_recovery(kTotal, kBlock, 0, 7, completed, {});
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration gets a new state with its own copy of the queue and 1024 default nodes,
    // prepared while the timer is paused.
    CoordinatorState st;
    st.available_ranges = cut.queue;
    for (int i = 0; i < kRanks; ++i) {
      char id[24];
      std::snprintf(id, sizeof id, "node-%04d", i);
      st.nodes[id] = NodeEntry{};
    }
    state.ResumeTiming();
    auto s = freeze_membership_and_partition_ranges(st, kRanks, shuffle, 7, 0);
    benchmark::DoNotOptimize(s.has_value());
  }
  // One item is one range of the cut queue, so the rate reads as ranges dealt per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cut.queue.size()));
}
BENCHMARK(BM_CutShuffleDeal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qz4::coordinator

BENCHMARK_MAIN();
