#include "app/startup.h"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "app/job_lock.h"
#include "app/loops.h"
#include "app/sample_count.h"
#include "app/startup_paths.h"
#include "core/text.h"
#include "dataset/snapshot_resolver.h"
#include "durable/lease_log_file.h"
#include "durable/state_store.h"
#include "job/svc.h"
#include "leader_lease/ha_gate.h"
#include "leader_lease/leader_lease.h"
#include "leader_lease/lease_task.h"
#include "leader_lease/write_fences.h"
#include "manifest_store/manifest_store.h"
#include "observe/log.h"
#include "observe/targets.h"
#include "server/coordinator_server.h"
#include "state/ranges.h"

namespace qz4::coordinator {

namespace {

using observe::display;
using observe::Level;
using observe::num;

class StartUpLease;

// Tasks that start-up starts run until the process ends; a failed start-up stops them.
struct BackgroundTasks {
  // Declared first, so released last: after every task that could write the job's files.
  JobLock job_lock;
  std::jthread leader_lease;
  std::jthread maintenance;
  std::jthread metrics;
  // The job's state, once made: a failed start-up marks it as ending.
  std::shared_ptr<LockedState> job;
  // With leader election: gives the lease back should start-up not get to serve.
  std::shared_ptr<StartUpLease> lease;

  // Stops the loops and waits for them; a tick under way ends first.
  void stop_loops() {
    for (std::jthread* t : {&maintenance, &metrics}) {
      if (!t->joinable()) continue;
      t->request_stop();
      t->join();
    }
  }
};

// The leader lease's settings from the options; `paths` holds the lease's path (leader election is
// on).
leader_lease::LeaderLeaseConfig lease_config(const Args& args, const JobPaths& paths) {
  leader_lease::LeaderLeaseConfig config;
  config.lease_path = paths.leader_lease.value_or("");
  config.leader_id = args.ha_leader_id ? *args.ha_leader_id : default_leader_id();
  config.ttl_ms = args.ha_lease_ttl_ms == 0 ? 1 : args.ha_lease_ttl_ms;
  config.renew_interval_ms = args.ha_renew_interval_ms == 0 ? 1 : args.ha_renew_interval_ms;
  return config;
}

// The durable state store: created, cleared of dead saves' temporary files, and published. With
// leader election, every save checks the lease file once more right before its rename: between
// the fence and the rename the process may stand still while another coordinator takes over.
void enable_state_store(const std::string& path, const std::shared_ptr<HaGate>& gate,
                        const leader_lease::LeaderLeaseConfig& config) {
  FileCoordinatorStore::RenameFence fence;
  if (gate) {
    fence = [config, gate](std::uint64_t write_term, std::uint64_t holding) {
      return leader_lease::check_lease_for_write(config, *gate, write_term, holding);
    };
  }
  auto store = std::make_shared<FileCoordinatorStore>(path, core::FileOps::posix(), fence);
  if (const std::size_t removed = store->remove_dead_temporaries(); removed != 0) {
    observe::event(Level::kInfo, observe::target::kCoordinator,
                   "removed temporary files of interrupted state saves",
                   {display("path", path), num("removed", removed)});
  }
  if (!publish_state_store(std::move(store))) {
    observe::event(Level::kWarn, observe::target::kCoordinator,
                   "state store already initialized; keeping existing global store");
  }
  observe::event(Level::kInfo, observe::target::kCoordinator,
                 "durable coordinator state store enabled", {display("path", path)});
}

// The leadership gate: one lease attempt on this thread, then the leader-lease task.
void start_leadership(const leader_lease::LeaderLeaseConfig& config,
                      const std::shared_ptr<HaGate>& gate, BackgroundTasks& tasks) {
  const auto started = std::chrono::steady_clock::now();
  const leader_lease::AttemptResult first = leader_lease::tick_once(config, {}, gate.get());
  leader_lease::apply_outcome_to_gate(*gate, first,
                                      leader_lease::lease_runs_out(started, config.ttl_ms));
  if (!first) {
    observe::event(
        Level::kError, observe::target::kCoordinator,
        "leader lease initial tick failed; mutating APIs fenced",
        {display("error", first.error().joined()), display("leader_id", config.leader_id),
         display("lease_path", config.lease_path)});
  } else if (const auto* leader = std::get_if<leader_lease::Leader>(&*first)) {
    observe::event(Level::kInfo, observe::target::kCoordinator, "leader lease acquired",
                   {display("leader_id", config.leader_id), num("term", leader->term),
                    display("lease_path", config.lease_path)});
  } else {
    const auto& follower = std::get<leader_lease::Follower>(*first);
    const std::uint64_t observed_term = follower.record ? follower.record->term : 0;
    const std::string observed_leader = follower.record ? follower.record->leader_id : "unknown";
    observe::event(Level::kInfo, observe::target::kCoordinator,
                   "coordinator started as follower; mutating APIs fenced",
                   {display("leader_id", config.leader_id), num("observed_term", observed_term),
                    observe::text("observed_leader_id", observed_leader),
                    display("lease_path", config.lease_path)});
  }
  if (!publish_ha_gate(gate)) {
    observe::event(Level::kWarn, observe::target::kCoordinator,
                   "HA gate already initialized; keeping existing global gate");
  }
  tasks.leader_lease = std::jthread(
      [config, gate](std::stop_token stop) { leader_lease::run_loop(config, gate, stop); });
}

// The lease write-ahead log, when it is on.
std::expected<std::optional<OpenedLeaseLog>, core::Error> open_lease_log(
    const JobPaths& paths, const std::string& manifest_hash) {
  if (!paths.lease_log) return std::optional<OpenedLeaseLog>();
  const std::string& path = *paths.lease_log;
  auto opened = FileLeaseLog::open(path, manifest_hash);
  if (!opened) {
    return std::unexpected(core::Error("failed to open lease log at " + path + ": " +
                                       opened.error() +
                                       " (set --lease-log-path=none to disable crash recovery)"));
  }
  observe::event(
      Level::kInfo, observe::target::kCoordinator, "lease log opened",
      {display("path", path), num("recovered_completed_ranges", opened->recovered.completed.size()),
       num("recovered_progress_ranges", opened->recovered.progress.size())});
  return std::optional<OpenedLeaseLog>(std::move(*opened));
}

// The job's sample count: the development count, else the record count of the stored manifest.
std::expected<std::uint64_t, core::Error> derive_total_samples(const Args& args,
                                                               manifest_store::ManifestStore& store,
                                                               const std::string& manifest_hash) {
  if (args.dev_total_samples != 0) return args.dev_total_samples;
  if (manifest_hash == "dev") return 0;
  auto bytes = store.get_manifest_bytes(manifest_hash);
  if (!bytes) {
    observe::event(Level::kWarn, observe::target::kCoordinator,
                   "could not derive total_samples from manifest",
                   {display("error", bytes.error().to_string())});
    return 0;
  }
  auto count = count_samples_in_canonical_manifest_tsv(*bytes);
  if (!count) return std::unexpected(core::Error(count.error()));
  return *count;
}

std::string status_text(const grpc::Status& s) {
  static constexpr const char* kNames[] = {
      "OK",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int code = static_cast<int>(s.error_code());
  const char* name = code >= 0 && code <= 16 ? kNames[code] : "Unknown";
  return std::string("status: ") + name + ", message: \"" + s.error_message() + "\"";
}

std::expected<void, core::Error> serve_job(const Args& args, const JobPaths& paths,
                                           std::shared_ptr<manifest_store::ManifestStore> store,
                                           const std::string& manifest_hash,
                                           BackgroundTasks& tasks);

// The leader lease while start-up is under way. A start-up that fails after its lease attempt,
// and a loop that ends the process (status 101) before the server serves, give the lease back
// first: restarted by a supervisor faster than a lifetime, the coordinator would otherwise take
// its own lease again at once, each time, and keep the job from its other coordinators.
// Whichever comes first does it, once; from the moment the server serves, the lease is left to
// run out should the process end.
class StartUpLease {
 public:
  // `tasks` must outlive every call made before serving() or a give-back.
  StartUpLease(leader_lease::LeaderLeaseConfig config, std::shared_ptr<HaGate> gate,
               BackgroundTasks& tasks)
      : config_(std::move(config)), gate_(std::move(gate)), tasks_(tasks) {}

  // On start-up's thread, when it fails: the loops are stopped first, so that no tick runs once
  // the lease is given back. Returns at once when the server serves; waits for a loop's give-back
  // under way.
  void give_back_after_failed_start_up() {
    {
      std::unique_lock lock(mu_);
      if (phase_ == Phase::kGivingBack) {
        done_.wait(lock, [&] { return phase_ == Phase::kClosed; });
        return;
      }
      if (!close_for_give_back()) return;
    }
    tasks_.stop_loops();
    give_back();
    finish_give_back();
  }

  // On a loop's thread, right before it ends the process: nothing, once the server serves or
  // start-up's own give-back is under way (which stops this loop first).
  void give_back_before_fatal() {
    {
      std::lock_guard lock(mu_);
      if (!close_for_give_back()) return;
    }
    give_back();
    finish_give_back();
  }

  // The server serves. Never waits: a give-back under way ends the process anyway.
  void serving() {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::kOpen) phase_ = Phase::kClosed;
  }

 private:
  enum class Phase {
    kOpen,        // the lease is start-up's to give back
    kGivingBack,  // one caller gives it back, outside mu_
    kClosed,      // given back, or left to run out once the server serves
  };

  // Called with mu_ held: whether the lease is still this start-up's to give back; from now on
  // the caller gives it back. The job's state is marked as ending then.
  bool close_for_give_back() {
    if (phase_ != Phase::kOpen) return false;
    phase_ = Phase::kGivingBack;
    if (tasks_.job) tasks_.job->ending = true;
    return true;
  }

  void finish_give_back() {
    {
      std::lock_guard lock(mu_);
      phase_ = Phase::kClosed;
    }
    done_.notify_all();
  }

  // The lease task is stopped first, so that no renewal takes the lease again.
  void give_back() {
    if (tasks_.leader_lease.joinable()) {
      tasks_.leader_lease.request_stop();
      tasks_.leader_lease.join();
    }
    const std::uint64_t term = gate_->view().written_term;
    auto given = leader_lease::give_back(config_, *gate_);
    if (!given) {
      observe::event(
          Level::kWarn, observe::target::kLeaderLease,
          "could not give the leader lease back after a failed start-up",
          {display("error", given.error().message()), display("lease_path", config_.lease_path)});
    } else if (*given) {
      observe::event(Level::kInfo, observe::target::kLeaderLease,
                     "leader lease given back after a failed start-up",
                     {display("leader_id", config_.leader_id), num("term", term),
                      display("lease_path", config_.lease_path)});
    }
  }

  const leader_lease::LeaderLeaseConfig config_;
  const std::shared_ptr<HaGate> gate_;
  BackgroundTasks& tasks_;
  std::mutex mu_;
  std::condition_variable done_;
  Phase phase_ = Phase::kOpen;  // guarded by mu_
};

// Every start-up step after the manifest hash is fixed, inside the start-up span.
std::expected<void, core::Error> run_sequence(const Args& args, const std::string& root,
                                              std::shared_ptr<manifest_store::ManifestStore> store,
                                              const std::string& manifest_hash,
                                              BackgroundTasks& tasks) {
  observe::event(Level::kInfo, observe::target::kCoordinator, "starting coordinator (v0 skeleton)");
  if (args.dev_total_samples > 0 && args.dev_block_size == 0) {
    return std::unexpected(
        core::Error("QZ4_DEV_BLOCK_SIZE must be > 0 when QZ4_DEV_TOTAL_SAMPLES > 0"));
  }
  // Resolved once: every later step, and every save, append and lease attempt while serving, uses
  // these paths.
  auto resolved = job_paths(args, default_paths(root, manifest_hash), manifest_hash);
  if (!resolved) return std::unexpected(resolved.error());
  const JobPaths& paths = *resolved;
  // Before anything shared is written, and before the first lease attempt, so that a refused
  // start-up has no lease to give back.
  auto job_lock = JobLock::take(paths.shared(), args.ha_enable);
  if (!job_lock) return std::unexpected(job_lock.error());
  tasks.job_lock = std::move(*job_lock);
  std::shared_ptr<HaGate> gate;
  leader_lease::LeaderLeaseConfig config;
  if (args.ha_enable) {
    config = lease_config(args, paths);
    // A FIFO, a directory or a device among the lease's files would fail every lease attempt of
    // every coordinator of the job: refused before the first attempt, with no lease to give back.
    if (auto usable = leader_lease::check_lease_files(config.lease_path); !usable) {
      return std::unexpected(usable.error());
    }
    gate = std::make_shared<HaGate>(config.leader_id);
    if (config.renew_interval_ms >= config.ttl_ms) {
      // Accepted as given: every lease then runs out before its renewal, and the leadership
      // comes and goes.
      observe::event(Level::kWarn, observe::target::kCoordinator,
                     "leader lease renew interval is not shorter than its lifetime; the "
                     "leadership will run out between renewals",
                     {num("ha_lease_ttl_ms", args.ha_lease_ttl_ms),
                      num("ha_renew_interval_ms", args.ha_renew_interval_ms)});
    }
  }
  if (paths.state_store) enable_state_store(*paths.state_store, gate, config);
  if (!gate) return serve_job(args, paths, std::move(store), manifest_hash, tasks);
  tasks.lease = std::make_shared<StartUpLease>(config, gate, tasks);
  std::expected<void, core::Error> served;
  try {
    start_leadership(config, gate, tasks);
    served = serve_job(args, paths, std::move(store), manifest_hash, tasks);
  } catch (...) {
    // A thread that could not be started, the lease task's included: the process ends with 101,
    // without its lease too.
    tasks.lease->give_back_after_failed_start_up();
    throw;
  }
  if (!served) tasks.lease->give_back_after_failed_start_up();
  return served;
}

// Start-up from the lease write-ahead log on: the job state, the service and the server, which
// serves until the process ends.
std::expected<void, core::Error> serve_job(const Args& args, const JobPaths& paths,
                                           std::shared_ptr<manifest_store::ManifestStore> store,
                                           const std::string& manifest_hash,
                                           BackgroundTasks& tasks) {
  auto lease_log = open_lease_log(paths, manifest_hash);
  if (!lease_log) return std::unexpected(lease_log.error());
  RecoveredLeaseState recovered;
  std::shared_ptr<FileLeaseLog> log_handle;
  if (*lease_log) {
    recovered = std::move((*lease_log)->recovered);
    log_handle = (*lease_log)->log;
  }

  auto total = derive_total_samples(args, *store, manifest_hash);
  if (!total) return std::unexpected(total.error());

  RangeCut cut = build_available_ranges_with_recovery(
      *total, args.dev_block_size, args.epoch, args.seed, recovered.completed, recovered.progress);
  recovered.progress.clear();
  const std::size_t remaining = cut.queue.size();

  CoordinatorState state;
  state.available_ranges = std::move(cut.queue);
  state.completed_ranges = std::move(recovered.completed);
  CoordinatorSettings settings;
  settings.seed = args.seed;
  settings.world_size = args.world_size;
  settings.min_world_size = args.min_world_size;
  settings.heartbeat_interval_ms = args.heartbeat_interval_ms;
  settings.lease_ttl_ms = args.lease_ttl_ms;
  settings.epoch = args.epoch;
  settings.shuffle = args.shuffle;
  settings.total_samples = *total;
  if (args.world_size == 0) {
    // A valid job that serves, but whose every registration is refused for want of a rank slot
    // (RESOURCE_EXHAUSTED).
    observe::event(Level::kWarn, observe::target::kCoordinator,
                   "world_size is 0: the job has no rank slots, so no node can register",
                   {num("world_size", args.world_size)});
  }
  auto svc = std::make_shared<CoordinatorSvc>(std::move(state), manifest_hash, settings, store,
                                              log_handle);
  if (const std::shared_ptr<HaGate> gate = ha_gate(); gate && log_handle) {
    // Appends come only from calls, which the server has not begun to serve.
    log_handle->set_append_fence([gate, job = svc->state()](std::uint64_t made_on_load) {
      return leader_lease::check_append_of_job(*gate, *job, made_on_load);
    });
  }

  if (state_store()) {
    std::string why;
    if (grpc::Status s = svc->bootstrap_from_state_store(&why); !s.ok()) {
      // The file is named beneath the status, which does not name it for a document of another
      // job, and then why it did not load, which the status does not say.
      std::vector<std::string> causes = {"state file " + state_store()->path()};
      if (!why.empty()) causes.push_back(std::move(why));
      return std::unexpected(core::Error(status_text(s), std::move(causes)));
    }
  }
  // Said once the job's state stands: a state file that does not load ends start-up instead.
  if (cut.skipped != 0 || cut.resumed != 0 || cut.terminal != 0) {
    observe::event(
        Level::kInfo, observe::target::kCoordinator,
        "coordinator resumed: skipped already-completed ranges",
        {num("skipped_ranges", cut.skipped), num("resumed_ranges", cut.resumed),
         num("terminal_progress_completed", cut.terminal), num("remaining_ranges", remaining)});
  }

  tasks.job = svc->state();
  BeforeFatal before_fatal;
  if (tasks.lease) before_fatal = [lease = tasks.lease] { lease->give_back_before_fatal(); };
  tasks.maintenance = std::jthread([copy = svc->clone(), before_fatal](std::stop_token stop) {
    run_maintenance_loop(copy, stop, before_fatal);
  });
  if (args.metrics_snapshot_interval_ms != 0) {
    tasks.metrics = std::jthread([copy = svc->clone(), period = args.metrics_snapshot_interval_ms,
                                  before_fatal](std::stop_token stop) {
      run_metrics_loop(copy, period, stop, before_fatal);
    });
  }

  server::CoordinatorServer server(svc);
  server.max_decoding_message_size(args.grpc_max_message_bytes)
      .max_encoding_message_size(args.grpc_max_message_bytes);
  auto running = server.start(args.addr.to_string());
  if (!running) return std::unexpected(running.error());
  if (tasks.lease) tasks.lease->serving();
  (*running)->wait();
  return {};
}

// The job's manifest hash: from the dataset link when one is given, else the option.
std::expected<std::string, core::Error> fix_manifest_hash(
    const Args& args, const std::shared_ptr<manifest_store::ManifestStore>& store) {
  if (!args.dataset_link) return args.manifest_hash;
  dataset::SnapshotResolverConfig config;
  config.dev_manifest_path = args.dev_manifest_path;
  config.lock_stale = dataset::duration_from_millis(args.snapshot_lock_stale_ms);
  config.wait_timeout = dataset::duration_from_millis(args.snapshot_wait_timeout_ms);
  config.poll_interval = std::chrono::milliseconds(100);
  config.recursive = true;
  config.materialize = true;
  const dataset::SnapshotResolver resolver(store, config);
  auto resolved = resolver.resolve(*args.dataset_link, "coordinator");
  if (!resolved) {
    return std::unexpected(core::Error(resolved.error().to_string(), resolved.error().causes()));
  }
  return resolved->manifest_hash;
}

}  // namespace

std::expected<void, core::Error> run_coordinator(const Args& args) {
  const std::string root = choose_manifest_store_root(args.manifest_store_root);
  auto opened = manifest_store::open_from_root(core::decode_utf8_lossy(root));
  if (!opened) {
    return std::unexpected(core::Error(opened.error().to_string(), opened.error().causes()));
  }
  std::shared_ptr<manifest_store::ManifestStore> store = std::move(*opened);

  auto manifest_hash = fix_manifest_hash(args, store);
  if (!manifest_hash) return std::unexpected(manifest_hash.error());

  const std::string addr = args.addr.to_string();
  observe::SpanGuard span("qz4-coordinator",
                          {display("addr", addr), num("world_size", args.world_size),
                           display("manifest_hash", *manifest_hash)});
  BackgroundTasks tasks;
  return run_sequence(args, root, std::move(store), *manifest_hash, tasks);
}

int coordinator_main(int argc, char** argv) {
  observe::init_tracing();
  const Args args = Args::parse(argc, argv);
  auto result = run_coordinator(args);
  if (!result) {
    std::cerr << result.error().report() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace qz4::coordinator
