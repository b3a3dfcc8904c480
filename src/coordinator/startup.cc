/*
 * Brings the coordinator process up and keeps it running until its server stops. The entry point
 * parses the arguments and hands them to a step that opens the manifest store and starts the
 * tracing span; the sequence inside that span works out the sample total, cuts it into ranges,
 * builds the service, starts the background loops and then blocks on the server. Failures travel
 * back as error values and are printed once, at the entry point. The service is shared by the
 * loops and the server, so it is built before them.
 */
#include "coordinator/startup.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "coordinator/loops.h"
#include "coordinator/ranges.h"
#include "coordinator/sample_count.h"
#include "coordinator/startup_paths.h"
#include "coordinator/svc.h"
#include "core/text.h"
#include "manifest_store/manifest_store.h"
#include "observe/log.h"
#include "server/coordinator_server.h"

namespace qz4::coordinator {

namespace {

constexpr std::string_view kTarget = "qz4_coordinator";

using observe::display;
using observe::Level;
using observe::num;

// S6: the development count, else the record count of the stored manifest.
std::expected<std::uint64_t, core::Error> derive_total_samples(const Args& args,
                                                               manifest_store::ManifestStore& store,
                                                               const std::string& manifest_hash) {
  // A non-zero development count wins over the manifest, and the store is then not read at all.
  if (args.dev_total_samples != 0) return args.dev_total_samples;
  // The hash "dev" skips the store lookup, so without a development count the total is 0.
  if (manifest_hash == "dev") return 0;
  auto bytes = store.get_manifest_bytes(manifest_hash);
  // A manifest that cannot be fetched only logs a warning, and start-up goes on with a total of 0.
  // One that is fetched but cannot be counted is an error and stops start-up.
  if (!bytes) {
    observe::event(Level::kWarn, kTarget, "could not derive total_samples from manifest",
                   {display("error", bytes.error().to_string())});
    return 0;
  }
  auto count = count_samples_in_canonical_manifest_tsv(*bytes);
  if (!count) return std::unexpected(core::Error(count.error()));
  return *count;
}

// S1 to S12, inside the start-up span.
std::expected<void, core::Error> run_sequence(const Args& args,
                                              std::shared_ptr<manifest_store::ManifestStore> store,
                                              const std::string& manifest_hash) {
  observe::event(Level::kInfo, kTarget, "starting coordinator (v0 skeleton)");
  if (args.dev_total_samples > 0 && args.dev_block_size == 0) {
    return std::unexpected(
        core::Error("QZ4_DEV_BLOCK_SIZE must be > 0 when QZ4_DEV_TOTAL_SAMPLES > 0"));
  }
  // S3 (durable state store), S4 (leadership) and S5 (lease log) are not part of this build:
  // the fence lets every call through, nothing is persisted and nothing is recovered.
  CompletedSet completed;
  std::unordered_map<std::uint64_t, std::uint64_t> progress;

  auto total = derive_total_samples(args, *store, manifest_hash);
  if (!total) return std::unexpected(total.error());

  // `completed` and `progress` are still empty at this point, so the cut starts from no earlier
  // work. The call must stay ahead of the move of `completed` into the state below.
  RangeCut cut = build_available_ranges_with_recovery(*total, args.dev_block_size, args.epoch,
                                                      args.seed, completed, progress);
  if (cut.skipped != 0 || cut.resumed != 0 || cut.terminal != 0) {
    observe::event(Level::kInfo, kTarget, "coordinator resumed: skipped already-completed ranges",
                   {num("skipped_ranges", cut.skipped), num("resumed_ranges", cut.resumed),
                    num("terminal_progress_completed", cut.terminal),
                    num("remaining_ranges", cut.queue.size())});
  }

  CoordinatorState state;
  // The queue size was logged above, before this move takes the queue out of `cut`.
  state.available_ranges = std::move(cut.queue);
  state.completed_ranges = std::move(completed);
  CoordinatorSettings settings;
  settings.seed = args.seed;
  settings.world_size = args.world_size;
  settings.min_world_size = args.min_world_size;
  settings.heartbeat_interval_ms = args.heartbeat_interval_ms;
  settings.lease_ttl_ms = args.lease_ttl_ms;
  settings.epoch = args.epoch;
  settings.shuffle = args.shuffle;
  auto svc =
      std::make_shared<CoordinatorSvc>(std::move(state), manifest_hash, settings, store, nullptr);

  // S10 and S11: the loops run until the process ends.
  std::jthread maintenance(
      [copy = svc->clone()](std::stop_token stop) { run_maintenance_loop(copy, stop); });
  // Without an interval this stays an empty jthread, which has nothing to stop or join. On any
  // return from here on, locals go in reverse order: the server first, then each started thread is
  // asked to stop and joined.
  std::jthread metrics;
  if (args.metrics_snapshot_interval_ms != 0) {
    metrics = std::jthread([copy = svc->clone(), period = args.metrics_snapshot_interval_ms](
                               std::stop_token stop) { run_metrics_loop(copy, period, stop); });
  }

  // S12.
  server::CoordinatorServer server(svc);
  // One limit serves both directions, so a message the server may send is no larger than one it
  // may accept.
  server.max_decoding_message_size(args.grpc_max_message_bytes)
      .max_encoding_message_size(args.grpc_max_message_bytes);
  auto running = server.start(args.addr.to_string());
  // Returning here also ends the maintenance thread and the metrics thread, if started, through
  // their destructors.
  if (!running) return std::unexpected(running.error());
  (*running)->wait();
  return {};
}

}  // namespace

std::expected<void, core::Error> run_coordinator(const Args& args) {
  const std::string root = choose_manifest_store_root(args.manifest_store_root);
  // The root may come from the environment as raw bytes, so it is decoded lossily before the store
  // sees it.
  auto opened = manifest_store::open_from_root(core::decode_utf8_lossy(root));
  if (!opened) return std::unexpected(core::Error(opened.error().to_string()));
  std::shared_ptr<manifest_store::ManifestStore> store = std::move(*opened);

  // Checked after the store is opened, so a bad store root is reported ahead of a dataset link.
  if (args.dataset_link) {
    return std::unexpected(
        core::Error("dataset links cannot be resolved by this build; use --manifest-hash"));
  }
  const std::string manifest_hash = args.manifest_hash;

  // The guard is a local of this function, so it stays in place until run_sequence has returned.
  std::optional<observe::SpanGuard> span;
  const std::string addr = args.addr.to_string();
  span.emplace("qz4-coordinator", std::initializer_list<observe::Field>{
                                      display("addr", addr), num("world_size", args.world_size),
                                      display("manifest_hash", manifest_hash)});
  return run_sequence(args, std::move(store), manifest_hash);
}

int coordinator_main(int argc, char** argv) {
  // Tracing is set up before the run, which opens a span and logs events from its first steps.
  observe::init_tracing();
  const Args args = Args::parse(argc, argv);
  auto result = run_coordinator(args);
  if (!result) {
    // The report holds the message and its chain of causes; exit status 1 tells the caller that
    // start-up failed.
    std::cerr << result.error().report() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace qz4::coordinator
