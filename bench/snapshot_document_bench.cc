// Building, encoding and loading the durable snapshot document of a job of 10^6 blocks over 64
// ranks, with none or half of the blocks completed (completions arrive in the shuffled deal order,
// as they do in a running job). The build is timed under the state's read lock, as a persist takes
// it; the load reads, decodes and checks the file as a start-up or a takeover does, and the check
// is also timed alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/temp_dir_for_testing.h"
#include "durable/snapshot_document.h"
#include "durable/state_store.h"
#include "state/ranges.h"

namespace qz4::coordinator {
namespace {

constexpr std::uint64_t kBlocks = 1'000'000;
constexpr std::uint64_t kBlock = 1024;
constexpr std::uint64_t kSeed = 0x5EED5EED5EED5EEDULL;
constexpr std::uint32_t kEpoch = 3;
constexpr std::size_t kRanks = 64;

// A frozen job whose first `completed_percent` of blocks in shuffled order are completed; the rest
// are dealt to the rank queues, and every rank holds one live lease with a progress entry.
void fill_job(CoordinatorState& st, CoordinatorMetrics& metrics, int completed_percent) {
  CompletedSet none;
  const RangeCut cut =
      build_available_ranges_with_recovery(kBlocks * kBlock, kBlock, kEpoch, kSeed, none, {});
  std::vector<WorkRange> order(cut.queue.begin(), cut.queue.end());
  sort_by_block_shuffle_key(order, kSeed, kEpoch);
  const std::size_t done = order.size() * static_cast<std::size_t>(completed_percent) / 100;
  for (std::size_t i = 0; i < done; ++i) {
    st.completed_ranges.insert({order[i].start_id, order[i].end_id});
  }
  auto& ranks = st.rank_ranges.emplace(kRanks);
  auto& members = st.frozen_membership.emplace();
  for (std::size_t rank = 0; rank < kRanks; ++rank) {
    char id[32];
    std::snprintf(id, sizeof id, "node-%02zu.rack-7.example.net", rank);
    members.push_back(id);
    NodeEntry& node = st.nodes[id];
    node.caps = NodeCaps{16, 8, 4ULL << 30, 64ULL << 30};
    node.last_heartbeat_unix_time_ms = 1'700'000'000'000ULL + rank;
  }
  for (std::size_t i = done; i < order.size(); ++i) ranks[i % kRanks].push_back(order[i]);
  for (std::size_t rank = 0; rank < kRanks; ++rank) {
    const WorkRange r = ranks[rank].front();
    ranks[rank].pop_front();
    const std::string lease_id = "lease-" + std::to_string(st.next_lease_id++);
    st.leases[lease_id] =
        Lease{lease_id, members[rank], r, r.start_id + kBlock / 2, 1'700'000'030'000ULL};
    st.progress[{members[rank], lease_id}] = r.start_id + kBlock / 2;
  }
  st.resume_checkpoint_fingerprint = 0xFEDCBA9876543210ULL;
  metrics.progress_total.set(123'456'789);
  metrics.registered_nodes.set(kRanks);
  metrics.active_leases.set(kRanks);
}

void BM_BuildUnderReadLock(benchmark::State& state) {
  LockedState locked;
  CoordinatorMetrics metrics;
  fill_job(locked.state, metrics, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    DurableCoordinatorSnapshot doc;
    {
      std::shared_lock lock(locked.mu);
      doc = build_durable_snapshot(locked.state, metrics, "c0ffee", kEpoch, 5, 1'700'000'000'999);
    }
    state.PauseTiming();
    doc = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildUnderReadLock)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  LockedState locked;
  CoordinatorMetrics metrics;
  fill_job(locked.state, metrics, static_cast<int>(state.range(0)));
  const DurableCoordinatorSnapshot doc =
      build_durable_snapshot(locked.state, metrics, "c0ffee", kEpoch, 5, 1'700'000'000'999);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = encode_durable_snapshot_json(doc);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["doc_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  LockedState locked;
  CoordinatorMetrics metrics;
  fill_job(locked.state, metrics, static_cast<int>(state.range(0)));
  core::TempDirForTesting dir;
  FileCoordinatorStore store(dir.sub("c0ffee.json"));
  const auto saved = store.save(encode_durable_snapshot_json(build_durable_snapshot(
                                    locked.state, metrics, "c0ffee", kEpoch, 5, 1'700'000'000'999)),
                                5, 0);
  if (!saved) {
    state.SkipWithError(saved.error().text.c_str());
    return;
  }
  for (auto _ : state) {
    auto loaded = store.load(kBlocks * kBlock);
    if (!loaded || !*loaded) {
      state.SkipWithError(loaded ? "no document" : loaded.error().report().c_str());
      return;
    }
    state.PauseTiming();
    loaded = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Load)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond);

// The load's check alone, over the decoded document.
void BM_Check(benchmark::State& state) {
  LockedState locked;
  CoordinatorMetrics metrics;
  fill_job(locked.state, metrics, static_cast<int>(state.range(0)));
  const DurableCoordinatorSnapshot doc =
      build_durable_snapshot(locked.state, metrics, "c0ffee", kEpoch, 5, 1'700'000'000'999);
  for (auto _ : state) {
    const auto checked = check_durable_snapshot(doc, kBlocks * kBlock);
    if (!checked) {
      state.SkipWithError(checked.error().c_str());
      return;
    }
  }
}
BENCHMARK(BM_Check)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qz4::coordinator

BENCHMARK_MAIN();
