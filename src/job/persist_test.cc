// The state store, the persist and apply hooks, the start-up bootstrap and the write-leader
// fence, in-process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "core/fault_file_ops.h"
#include "core/files_for_testing.h"
#include "core/temp_dir_for_testing.h"
#include "durable/lease_log_file.h"
#include "durable/snapshot_document.h"
#include "durable/state_store.h"
#include "job/test_support.h"
#include "leader_lease/ha_gate.h"
#include "leader_lease/leader_lease.h"
#include "leader_lease/lease_record.h"
#include "leader_lease/write_fences.h"
#include "observe/log.h"

namespace qz4::coordinator {
namespace {

using core::file_text;
using core::put_file;
using test_support::JobSpec;
using test_support::make_svc;
using test_support::register_node;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The ids of the nodes in the state file at `path`.
std::vector<std::string> stored_nodes(const std::string& path) {
  const auto doc = decode_durable_snapshot_json(file_text(path));
  std::vector<std::string> nodes;
  for (const DurableNodeEntry& node : doc->nodes) nodes.push_back(node.node_id);
  return nodes;
}

class DurableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state_store_for_testing();
    reset_ha_for_testing();
  }
  void TearDown() override {
    reset_state_store_for_testing();
    reset_ha_for_testing();
  }

  // The published store's rename fence runs `fence_` when the test has set one.
  std::shared_ptr<FileCoordinatorStore> publish(const std::string& path,
                                                core::FileOps& ops = core::FileOps::posix()) {
    auto store = std::make_shared<FileCoordinatorStore>(
        path, ops,
        [this](std::uint64_t write_term,
               std::uint64_t holding) -> std::expected<core::Hold, std::string> {
          if (!fence_) return core::Hold();
          return fence_(write_term, holding);
        });
    EXPECT_TRUE(publish_state_store(store));
    return store;
  }

  // A gate whose holding of the lease is numbered like its term; a leader leads under the lease
  // it wrote.
  std::shared_ptr<HaGate> publish_gate(bool leader, std::uint64_t term, std::uint64_t observed,
                                       bool first_lease = false) {
    auto gate = std::make_shared<HaGate>("me");
    HaGateTestDoor::set_for_testing(
        *gate, {.leader = leader,
                .local_term = term,
                .observed_term = observed,
                .holding = term,
                .leads_until_ns = steady_now_ns() + std::int64_t{3600} * 1'000'000'000,
                .written_term = leader ? term : 0,
                .first_lease = first_lease});
    EXPECT_TRUE(publish_ha_gate(gate));
    return gate;
  }

  // What a leader outcome that begins a new holding does to the gate (a takeover, a retake after
  // a lapse, an acquire after the lease file was deleted), with the lease this process wrote.
  static void new_holding(HaGate& gate, std::uint64_t term, const std::string& lease) {
    const std::uint64_t expiry = core::unix_time_ms() + 60'000;
    gate.begin_holding();
    ASSERT_TRUE(leader_lease::write_record(lease, {"me", term, expiry}));
    gate.record_written(term, expiry);
    gate.apply_leader(term, /*renewed=*/false,
                      steady_now_ns() + std::int64_t{3600} * 1'000'000'000);
  }

  static FileCoordinatorStore::RenameFence lease_check(const std::string& lease, HaGate& gate) {
    return [lease, &gate](std::uint64_t write_term, std::uint64_t holding) {
      return leader_lease::check_lease_for_write({lease, "me", 5000, 1000}, gate, write_term,
                                                 holding);
    };
  }

  // Forgets the published store and gate and the fence, for the next round of a test.
  void next_round() {
    reset_state_store_for_testing();
    reset_ha_for_testing();
    fence_ = nullptr;
  }

  core::TempDirForTesting dir_;
  FileCoordinatorStore::RenameFence fence_;
};

// What another coordinator that led under `term` stored at `path`: a job of four ranks in which
// `node` registered.
void store_as_another_leader(const std::string& path, const std::string& node, std::uint64_t term) {
  CoordinatorSvc other = make_svc(JobSpec{.world_size = 4});
  other.state()->state.nodes[node];
  FileCoordinatorStore store(path);
  ASSERT_TRUE(store.save(encode_durable_snapshot_json(other.build_durable_snapshot(term)), term));
}

TEST_F(DurableTest, StoreOffWritesNothing) {
  CoordinatorSvc svc = make_svc(JobSpec{});
  EXPECT_TRUE(register_node(svc, "a").ok());
  EXPECT_TRUE(svc.bootstrap_from_state_store().ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(DurableTest, FirstStartWritesSecondStartApplies) {
  const std::string path = dir_.sub("deep/tree/state/h.json");
  publish(path);
  {
    CoordinatorSvc first = make_svc(JobSpec{.world_size = 2});
    ASSERT_TRUE(first.bootstrap_from_state_store().ok());
    ASSERT_TRUE(std::filesystem::exists(path));
    ASSERT_TRUE(register_node(first, "a").ok());
    ASSERT_TRUE(register_node(first, "b").ok());
    v0::RequestLeaseResponse r;
    ASSERT_TRUE(test_support::request_lease(first, "a", 1, &r).ok());
    v0::HeartbeatRequest hb;
    hb.set_job_id("j");
    hb.set_node_id("a");
    hb.mutable_stats()->set_fetch_queue_depth(3);
    v0::HeartbeatResponse out;
    ASSERT_TRUE(first.heartbeat(hb, &out).ok());
  }
  const std::string stored = file_text(path);
  EXPECT_THAT(stored, StartsWith("{"));
  EXPECT_NE(stored.back(), '\n');
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.sub("deep/tree/state"))) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);

  CoordinatorSvc second = make_svc(JobSpec{.world_size = 2});
  observe::CapturedLog log;
  ASSERT_TRUE(second.bootstrap_from_state_store().ok());
  EXPECT_THAT(log.matching("applied durable coordinator snapshot"),
              ElementsAre(HasSubstr("reason=startup write_term=0")));
  EXPECT_THAT(
      log.matching("applied durable coordinator snapshot"),
      ElementsAre(HasSubstr("nodes=2 live_leases=1 available_ranges=0 completed_ranges=0")));
  EXPECT_EQ(second.metrics()->register_total.get(), 2u);
  EXPECT_EQ(second.metrics()->heartbeat_total.get(), 1u);
  std::shared_lock lock(second.state()->mu);
  const auto& st = second.state()->state;
  EXPECT_EQ(st.next_lease_id, 1u);
  EXPECT_TRUE(st.frozen_membership.has_value());
  EXPECT_FALSE(st.nodes.at("a").stats.has_value());
  EXPECT_EQ(st.elastic_view.kind, "none");
  EXPECT_FALSE(st.elastic_view.pending);
}

TEST_F(DurableTest, BareFileNameLivesInWorkingDirectory) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  publish("h.json");
  CoordinatorSvc svc = make_svc(JobSpec{});
  EXPECT_TRUE(svc.persist_state_store_snapshot().ok());
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::exists(dir_.sub("h.json")));
}

TEST_F(DurableTest, BootstrapRefusals) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& path)> prepare;  // returns the file content
    grpc::StatusCode code;
    std::string text;  // after the path where it is named
  };
  const std::string path = dir_.sub("state/h.json");
  auto doc_json = [](std::string hash, std::uint32_t epoch, std::uint32_t schema) {
    CoordinatorSvc other = make_svc(JobSpec{.manifest_hash = hash});
    DurableCoordinatorSnapshot d = other.build_durable_snapshot(0);
    d.epoch = epoch;
    d.schema_version = schema;
    return encode_durable_snapshot_json(d);
  };
  const std::vector<Case> cases = {
      {"other hash", [&](auto&) { return doc_json("other", 0, 1); },
       grpc::StatusCode::FAILED_PRECONDITION,
       "state snapshot manifest_hash mismatch: snapshot=other current=h"},
      {"other epoch", [&](auto&) { return doc_json("h", 7, 1); },
       grpc::StatusCode::FAILED_PRECONDITION,
       "state snapshot epoch mismatch: snapshot=7 current=0"},
      {"empty file", [](auto&) { return std::string(); }, grpc::StatusCode::INTERNAL,
       "state store load failed at " + path + ": invalid state store json " + path},
      {"empty object", [](auto&) { return std::string("{}"); }, grpc::StatusCode::INTERNAL,
       "state store load failed at " + path + ": invalid state store json " + path},
      {"schema 2", [&](auto&) { return doc_json("h", 0, 2); }, grpc::StatusCode::INTERNAL,
       "state store load failed at " + path + ": unsupported state store schema_version 2"},
  };
  publish(path);
  std::filesystem::create_directories(dir_.sub("state"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = c.prepare(path);
    put_file(path, content);
    CoordinatorSvc svc = make_svc(JobSpec{});
    grpc::Status s = svc.bootstrap_from_state_store();
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.text);
    EXPECT_EQ(file_text(path), content);
  }
}

// The status of a state file that does not load names what failed, not why; the bootstrap logs
// why at ERROR (where the document broke and how, or the file system's error) and tells its
// caller, start-up, which puts it beneath the status.
TEST_F(DurableTest, BootstrapLogsAndTellsWhyTheStateFileDidNotLoad) {
  struct Case {
    const char* name;
    std::string content;
    int stat_err;         // 0: no fault
    std::string failure;  // after "state store load failed at {path}: "
    std::string why;      // the ERROR line's error, empty for none
  };
  core::FaultFileOps ops;
  const std::string path = dir_.sub("h.json");
  DurableCoordinatorSnapshot schema_2 = make_svc(JobSpec{}).build_durable_snapshot(0);
  schema_2.schema_version = 2;
  const std::vector<Case> cases = {
      {"empty file", "", 0, "invalid state store json " + path,
       "EOF while parsing a value at line 1 column 1"},
      {"cut short", "{\n  \"schema_version\": 1,\n  \"ep", 0, "invalid state store json " + path,
       "EOF while parsing a string at line 3 column 6"},
      {"unreadable", "{}", EIO, "failed to read state store " + path,
       core::IoError::from_errno(EIO).to_string()},
      // Nothing more to say than the status does.
      {"schema 2", encode_durable_snapshot_json(schema_2), 0,
       "unsupported state store schema_version 2", ""},
  };
  const std::string why_line =
      "ERROR qz4_coordinator: state store load failed at start-up path=" + path + " error=";
  publish(path, ops);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(path, c.content);
    if (c.stat_err != 0) ops.fail(core::FaultFileOps::Op::kStat, c.stat_err, "h.json", 1, 1);
    CoordinatorSvc svc = make_svc(JobSpec{});
    observe::CapturedLog log;
    std::string why;
    const grpc::Status s = svc.bootstrap_from_state_store(&why);
    EXPECT_EQ(s.error_message(), "state store load failed at " + path + ": " + c.failure);
    EXPECT_EQ(why, c.why);
    const std::vector<std::string> logged = log.matching("ERROR");
    if (c.why.empty()) {
      EXPECT_THAT(logged, IsEmpty());
    } else {
      EXPECT_THAT(logged, ElementsAre(why_line + c.why));
    }
  }
}

TEST_F(DurableTest, FailedRenameKeepsPreviousFileAndFailsTheCall) {
  core::FaultFileOps ops;
  const std::string path = dir_.sub("h.json");
  publish(path, ops);
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 2});
  ASSERT_TRUE(svc.persist_state_store_snapshot().ok());
  const std::string before = file_text(path);

  ops.fail(core::FaultFileOps::Op::kRename, EIO, "", 1, 1);
  grpc::Status s = register_node(svc, "a");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(),
            "state store write failed at " + path + ": Input/output error (os error 5)");
  EXPECT_EQ(file_text(path), before);
  // The failed save took its temporary file with it.
  const auto temporaries = [&] {
    int tmp = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().string().ends_with(".tmp")) ++tmp;
    }
    return tmp;
  };
  EXPECT_EQ(temporaries(), 0);
  // The change stays in memory and reaches the file with the next persist.
  EXPECT_TRUE(svc.ensure_registered("a").ok());
  ASSERT_TRUE(svc.persist_state_store_snapshot().ok());
  EXPECT_NE(file_text(path), before);
  EXPECT_EQ(temporaries(), 0);
}

TEST_F(DurableTest, TickLogsFailedPersist) {
  core::FaultFileOps ops;
  publish(dir_.sub("h.json"), ops);
  ops.fail(core::FaultFileOps::Op::kFsync, EIO);
  CoordinatorSvc svc = make_svc(JobSpec{});
  observe::CapturedLog log;
  svc.tick_once_at(1000);
  // The tick does not wait for its save; a later persist is answered after it.
  EXPECT_FALSE(svc.persist_state_store_snapshot().ok());
  EXPECT_THAT(log.matching("failed to persist"),
              ElementsAre(HasSubstr("ERROR qz4_coordinator: failed to persist durable state after "
                                    "maintenance tick error=state store write failed at")));
}

TEST_F(DurableTest, FollowerRefusesMutatingCallsAndSkipsTicks) {
  publish_gate(false, 0, 4);
  CoordinatorSvc svc = make_svc(JobSpec{});
  grpc::Status s = register_node(svc, "a");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(),
            "not leader for mutating operation (self_id=me, local_term=0, observed_term=4)");
  EXPECT_EQ(svc.metrics()->register_total.get(), 0u);
  observe::CapturedLog log;
  svc.tick_once_at(1000);
  EXPECT_THAT(log.lines(),
              ElementsAre("TRACE qz4_coordinator: tick skipped: coordinator is not current write "
                          "leader reason=not leader for mutating operation (self_id=me, "
                          "local_term=0, observed_term=4)"));
}

TEST_F(DurableTest, NewTermReloadsOnceThenWritesOnTop) {
  const std::string path = dir_.sub("h.json");
  publish(path);
  // What the previous leader stored: node "a" registered.
  {
    CoordinatorSvc previous = make_svc(JobSpec{.world_size = 3});
    ASSERT_TRUE(register_node(previous, "a").ok());
  }
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 3});
  auto gate = publish_gate(true, 2, 2);
  observe::CapturedLog log;
  ASSERT_TRUE(register_node(svc, "b").ok());
  EXPECT_THAT(log.matching("applied durable coordinator snapshot"),
              ElementsAre(HasSubstr("reason=leader_term_change write_term=0")));
  log.clear();
  ASSERT_TRUE(register_node(svc, "c").ok());
  EXPECT_THAT(log.matching("applied durable"), IsEmpty());
  std::shared_lock lock(svc.state()->mu);
  EXPECT_EQ(svc.state()->state.nodes.size(), 3u);
}

TEST_F(DurableTest, ConcurrentFencesAtOneNewTermReloadOnce) {
  publish(dir_.sub("h.json"));
  {
    CoordinatorSvc previous = make_svc(JobSpec{.world_size = 8});
    ASSERT_TRUE(register_node(previous, "a").ok());
  }
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 8});
  publish_gate(true, 5, 5);
  observe::CapturedLog log;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] { EXPECT_TRUE(register_node(svc, "n" + std::to_string(i)).ok()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.matching("applied durable coordinator snapshot").size(), 1u);
  std::shared_lock lock(svc.state()->mu);
  EXPECT_EQ(svc.state()->state.nodes.size(), 7u);  // "a" and all six: no write was undone
}

// A new holding without a store, or without a state file, is recorded as loaded: the next call in
// the same holding loads nothing, whatever has been stored meanwhile.
TEST_F(DurableTest, TermWithoutSnapshotOrStoreIsRecorded) {
  const std::string path = dir_.sub("h.json");
  publish_gate(true, 3, 3);
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 8});
  ASSERT_TRUE(register_node(svc, "a").ok());
  store_as_another_leader(path, "x", 3);
  publish(path);
  observe::CapturedLog log;
  ASSERT_TRUE(register_node(svc, "b").ok());

  reset_ha_for_testing();
  std::filesystem::remove(path);
  publish_gate(true, 4, 4);
  ASSERT_TRUE(register_node(svc, "c").ok());
  store_as_another_leader(path, "x", 4);
  ASSERT_TRUE(register_node(svc, "d").ok());
  EXPECT_THAT(log.matching("applied durable coordinator snapshot"), IsEmpty());
  EXPECT_THAT(stored_nodes(path), ElementsAre("a", "b", "c", "d"));
}

// A takeover that finds no state file says so at ERROR, since it may deal acknowledged work
// again, unless it knows that nothing was acknowledged: its holding began as the job's first
// lease, its memory holds no node and no completion, and the lease log (when on) no completion or
// progress. Only then is it the INFO of a job that has no state file yet.
TEST_F(DurableTest, MissingStateFileAtTakeoverIsAnErrorUnlessTheJobsFirstLeaderSawNoWork) {
  struct Case {
    const char* name;
    bool first_lease;
    bool node_in_memory;
    const char* lease_log;  // nullptr: no lease log; else its records: "", "completed", "progress"
    bool info;
  };
  const Case cases[] = {
      {"first lease, nothing acknowledged", true, false, nullptr, true},
      {"first lease, an empty lease log", true, false, "", true},
      {"not the first lease", false, false, nullptr, false},
      {"not the first lease, an empty lease log", false, false, "", false},
      {"first lease, a node in memory", true, true, nullptr, false},
      {"first lease, a completion in the lease log", true, false, "completed", false},
      {"first lease, progress in the lease log", true, false, "progress", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_round();
    core::TempDirForTesting dir;
    const std::string path = dir.sub("state/h.json");
    publish(path);
    publish_gate(true, 2, 2, c.first_lease);
    std::shared_ptr<FileLeaseLog> lease_log;
    if (c.lease_log != nullptr) {
      auto opened = FileLeaseLog::open(dir.sub("lease_logs/h.log"), "h");
      ASSERT_TRUE(opened) << opened.error();
      lease_log = opened->log;
      if (std::string(c.lease_log) == "completed") {
        ASSERT_TRUE(lease_log->append_completed(0, 10));
      }
      if (std::string(c.lease_log) == "progress") {
        ASSERT_TRUE(lease_log->append_progress(0, 10, 5));
      }
    }
    CoordinatorSvc svc(CoordinatorState{}, "h", CoordinatorSettings{}, nullptr, lease_log);
    if (c.node_in_memory) svc.state()->state.nodes["n"];
    observe::CapturedLog log;
    ASSERT_TRUE(svc.ensure_write_leader().ok());
    const std::string fields = "path=" + path + " term=2 nodes=" + (c.node_in_memory ? "1" : "0") +
                               " live_leases=0 available_ranges=0 completed_ranges=0";
    EXPECT_THAT(log.matching("no durable state file"),
                ElementsAre(c.info ? " INFO qz4_coordinator: no durable state file yet " + fields
                                   : "ERROR qz4_coordinator: no durable state file at takeover; "
                                     "going on from this coordinator's own job state, which may "
                                     "deal acknowledged work again " +
                                         fields));
  }
}

TEST_F(DurableTest, SnapshotOfAnotherEpochFencesEveryCall) {
  const std::string path = dir_.sub("h.json");
  publish(path);
  CoordinatorSvc other = make_svc(JobSpec{});
  DurableCoordinatorSnapshot d = other.build_durable_snapshot(0);
  d.epoch = 9;
  put_file(path, encode_durable_snapshot_json(d));
  publish_gate(true, 1, 1);
  CoordinatorSvc svc = make_svc(JobSpec{});
  for (int i = 0; i < 2; ++i) {
    grpc::Status s = register_node(svc, "a");
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(s.error_message(), "state snapshot epoch mismatch: snapshot=9 current=0");
  }
  observe::CapturedLog log;
  svc.tick_once_at(5);
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("tick skipped")));
}

// What the bootstrap wrote counts as loaded in the gate's holding, under its term: the first call
// does not reload what another coordinator stored meanwhile.
TEST_F(DurableTest, BootstrapRecordsTheGatesTerm) {
  const std::string path = dir_.sub("h.json");
  publish(path);
  publish_gate(true, 6, 6);
  CoordinatorSvc svc = make_svc(JobSpec{});
  ASSERT_TRUE(svc.bootstrap_from_state_store().ok());
  DurableCoordinatorSnapshot written = *decode_durable_snapshot_json(file_text(path));
  EXPECT_EQ(written.write_term, 6u);
  store_as_another_leader(path, "x", 6);
  observe::CapturedLog log;
  ASSERT_TRUE(register_node(svc, "a").ok());
  EXPECT_THAT(log.matching("applied durable coordinator snapshot"), IsEmpty());
  EXPECT_THAT(stored_nodes(path), ElementsAre("a"));
}

// Only a path that names nothing is "no snapshot"; any other failure to look at it is a load
// failure, so that a takeover never records its term without the stored state.
TEST_F(DurableTest, OnlyAMissingPathIsNoSnapshot) {
  struct Case {
    const char* name;
    int stat_err;      // 0: no fault
    const char* path;  // below the test directory
    bool no_snapshot;  // else the read failure
  };
  put_file(dir_.sub("plain-file"), "x");
  const Case cases[] = {
      {"absent", 0, "absent.json", true},
      {"under a regular file", 0, "plain-file/h.json", true},
      {"absent, reported as ENOENT", ENOENT, "h.json", true},
      {"I/O error", EIO, "h.json", false},
      {"stale handle", ESTALE, "h.json", false},
      {"permission", EACCES, "h.json", false},
  };
  {
    CoordinatorSvc svc = make_svc(JobSpec{});
    FileCoordinatorStore writer(dir_.sub("h.json"));
    ASSERT_TRUE(writer.save(encode_durable_snapshot_json(svc.build_durable_snapshot(1))));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::FaultFileOps ops;
    if (c.stat_err != 0) ops.fail(core::FaultFileOps::Op::kStat, c.stat_err);
    const std::string path = dir_.sub(c.path);
    FileCoordinatorStore store(path, ops);
    auto loaded = store.load(0);
    if (c.no_snapshot) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      EXPECT_FALSE(loaded->has_value());
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().message(), "failed to read state store " + path);
      EXPECT_THAT(loaded.error().causes(),
                  ElementsAre(core::IoError::from_errno(c.stat_err).to_string()));
    }
  }
}

TEST_F(DurableTest, TakeoverWithAnUnreadableSnapshotRefusesAndWritesNothing) {
  core::FaultFileOps ops;
  const std::string path = dir_.sub("h.json");
  publish(path, ops);
  {
    CoordinatorSvc previous = make_svc(JobSpec{.world_size = 3});
    ASSERT_TRUE(register_node(previous, "a").ok());
  }
  const std::string stored = file_text(path);
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 3});
  publish_gate(true, 2, 2);
  ops.fail(core::FaultFileOps::Op::kStat, EIO, "h.json", 1, 1);
  grpc::Status s = register_node(svc, "b");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(),
            "state store load failed at " + path + ": failed to read state store " + path);
  EXPECT_EQ(file_text(path), stored);
  // The next call reloads and builds on the stored state.
  ASSERT_TRUE(register_node(svc, "b").ok());
  std::shared_lock lock(svc.state()->mu);
  EXPECT_EQ(svc.state()->state.nodes.size(), 2u);
}

// A leader whose lease outlived its lifetime on the monotonic clock is refused like a follower,
// although its flag was never cleared (the process stood still; the renewal task has not run).
TEST_F(DurableTest, FenceRefusesOnceTheLeaseLifetimeHasPassed) {
  auto gate = publish_gate(true, 1, 1);
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 2});
  ASSERT_TRUE(register_node(svc, "a").ok());
  // The lifetime passes while no transition runs (the process stood still).
  Leadership lapsed = gate->view();
  lapsed.leads_until_ns = steady_now_ns() - 1;
  HaGateTestDoor::set_for_testing(*gate, lapsed);
  grpc::Status s = register_node(svc, "b");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(),
            "not leader for mutating operation (self_id=me, local_term=1, observed_term=1)");
  EXPECT_EQ(svc.metrics()->register_total.get(), 1u);
  observe::CapturedLog log;
  svc.tick_once_at(1000);
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("tick skipped")));
}

TEST_F(DurableTest, RenameFenceDecidesWhetherASaveLands) {
  const std::string path = dir_.sub("h.json");
  auto store = publish(path);
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 2});
  ASSERT_TRUE(svc.persist_state_store_snapshot().ok());
  const std::string before = file_text(path);

  fence_ = [](std::uint64_t, std::uint64_t) {
    return std::unexpected(std::string("lease taken over"));
  };
  grpc::Status s = register_node(svc, "a");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "state store write failed at " + path + ": lease taken over");
  EXPECT_EQ(file_text(path), before);
  EXPECT_EQ(core::names_in(dir_.path()), std::vector<std::string>{"h.json"});

  // The hold that the fence hands back lives until the rename is done.
  std::string seen_at_release;
  fence_ = [&](std::uint64_t, std::uint64_t) -> std::expected<core::Hold, std::string> {
    return core::Hold(nullptr, [&](void*) { seen_at_release = file_text(path); });
  };
  ASSERT_TRUE(svc.persist_state_store_snapshot().ok());
  EXPECT_NE(file_text(path), before);
  EXPECT_EQ(seen_at_release, file_text(path));
}

// A coordinator that does not lead at start-up writes no first snapshot: the leader may be
// writing its own. What it loaded counts as loaded in no holding, so that taking over later
// reloads.
TEST_F(DurableTest, FollowerBootstrapWritesNoFirstSnapshot) {
  const std::string path = dir_.sub("h.json");
  publish(path);
  auto gate = publish_gate(false, 0, 1);
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 4});
  ASSERT_TRUE(svc.bootstrap_from_state_store().ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  store_as_another_leader(path, "b1", 1);
  new_holding(*gate, 2, dir_.sub("ha/h.leader_lease"));
  observe::CapturedLog log;
  ASSERT_TRUE(register_node(svc, "a").ok());
  EXPECT_THAT(log.matching("applied durable coordinator snapshot"),
              ElementsAre(HasSubstr("reason=leader_term_change write_term=1")));
  EXPECT_THAT(stored_nodes(path), ElementsAre("a", "b1"));
}

// A coordinator that takes its lease back under a newer term never saves the state it held
// before: another leader may have written meanwhile. Its pending save fails, and the next fenced
// call reloads what is stored first. Both orders of the race: the lease task moves the term
// before the save builds its document, or while the save is at its rename.
TEST_F(DurableTest, RetakenLeaseNeverSavesTheStateOfAnOlderTerm) {
  for (const bool save_first : {false, true}) {
    SCOPED_TRACE(save_first ? "save first" : "lease task first");
    next_round();
    core::TempDirForTesting dir;
    const std::string path = dir.sub("state/h.json");
    const std::string lease = dir.sub("ha/h.leader_lease");
    auto store = publish(path);
    auto gate = publish_gate(true, 1, 1);
    CoordinatorSvc a = make_svc(JobSpec{.world_size = 4});
    ASSERT_TRUE(register_node(a, "a1").ok());

    // Meanwhile another coordinator led under term 2 and stored its own state.
    store_as_another_leader(path, "b1", 2);
    const std::string written_by_b = file_text(path);

    // A change of this coordinator's that is still to be saved.
    v0::RegisterNodeResponse reply;
    ASSERT_TRUE(
        a.register_node(test_support::register_request("a2"), &reply, Persist::kDeferred).ok());
    std::string why;
    if (save_first) {
      // The lease task takes the lease back while the save is at its rename.
      fence_ = [&](std::uint64_t write_term, std::uint64_t holding) {
        new_holding(*gate, 3, lease);
        return lease_check(lease, *gate)(write_term, holding);
      };
      why =
          "write fence refused the snapshot rename (self_id=me, local_term=3): the snapshot "
          "holds the state of term 1";
    } else {
      new_holding(*gate, 3, lease);
      why =
          "the job state was loaded under leader term 1, before this coordinator's current "
          "holding of the lease (term 3) began; it is reloaded before the next write";
    }
    const grpc::Status pending = a.persist_state_store_snapshot();
    EXPECT_EQ(pending.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(pending.error_message(), "state store write failed at " + path + ": " + why);
    EXPECT_EQ(file_text(path), written_by_b);
    EXPECT_EQ(core::names_in(dir.sub("state")), std::vector<std::string>{"h.json"});

    fence_ = lease_check(lease, *gate);
    observe::CapturedLog log;
    ASSERT_TRUE(register_node(a, "a3").ok());
    EXPECT_THAT(log.matching("applied durable coordinator snapshot"),
                ElementsAre(HasSubstr("reason=leader_term_change write_term=2")));
    EXPECT_EQ(decode_durable_snapshot_json(file_text(path))->write_term, 3u);
    EXPECT_THAT(stored_nodes(path), ElementsAre("a3", "b1"));
  }
}

// A leader that stood still past its lease's lifetime takes its own expired lease back: a new
// holding, so the next fenced call reloads the stored state, which lacks the changes still
// waiting for their save. Those are never answered OK, in either order: the reload before their
// document is built (the document no longer holds them), or the document built before the reload
// (the rename fence refuses it).
TEST_F(DurableTest, ChangesThatAReloadReplacedAreNeverAnsweredOk) {
  for (const bool reload_first : {true, false}) {
    SCOPED_TRACE(reload_first ? "reload before the build" : "build before the reload");
    next_round();
    core::TempDirForTesting dir;
    const std::string path = dir.sub("state/h.json");
    const std::string lease = dir.sub("ha/h.leader_lease");
    publish(path);
    auto gate = publish_gate(true, 1, 1);
    CoordinatorSvc a = make_svc(JobSpec{.world_size = 4});
    ASSERT_TRUE(register_node(a, "a1").ok());

    MadeChange made(ChangePoint{99, 99});
    v0::RegisterNodeResponse reply;
    ASSERT_TRUE(
        a.register_node(test_support::register_request("a2"), &reply, Persist::kDeferred, &made)
            .ok());
    EXPECT_EQ(made.point.load, 0u);
    grpc::Status pending;
    if (reload_first) {
      new_holding(*gate, 2, lease);
      ASSERT_TRUE(register_node(a, "a3").ok());
      pending = a.persist_state_store_snapshot(made);
      EXPECT_EQ(pending.error_message(),
                "state store at " + path +
                    " holds no save of this change: the change was made on load 0 of the job "
                    "state, which a reload of the stored snapshot replaced (load 1 was saved); "
                    "the change is lost");
      EXPECT_THAT(stored_nodes(path), ElementsAre("a1", "a3"));
    } else {
      fence_ = [&](std::uint64_t write_term, std::uint64_t holding) {
        new_holding(*gate, 2, lease);
        return lease_check(lease, *gate)(write_term, holding);
      };
      pending = a.persist_state_store_snapshot(made);
      EXPECT_THAT(pending.error_message(), HasSubstr("write fence refused the snapshot rename"));
      EXPECT_THAT(stored_nodes(path), ElementsAre("a1"));
      fence_ = lease_check(lease, *gate);
      ASSERT_TRUE(register_node(a, "a3").ok());
      EXPECT_THAT(stored_nodes(path), ElementsAre("a1", "a3"));
    }
    EXPECT_EQ(pending.error_code(), grpc::StatusCode::INTERNAL);
  }
}

// A job of one rank over [0,20) whose lease log's appends wait at their write-leader check until
// the test lets them go (`let_go`), and whose node "a" holds lease-0 over [0,10).
class HeldAppends {
 public:
  HeldAppends(const std::string& log_path, const std::shared_ptr<HaGate>& gate) {
    auto opened = FileLeaseLog::open(log_path, "h");
    EXPECT_TRUE(opened) << opened.error();
    log_ = opened->log;
    CoordinatorSettings settings;
    settings.world_size = 1;
    CoordinatorState st;
    CompletedSet completed;
    st.available_ranges = build_available_ranges_with_recovery(20, 10, 0, 0, completed, {}).queue;
    svc_.emplace(std::move(st), "h", settings, nullptr, log_);
    log_->set_append_fence([this, gate, job = svc_->state()](std::uint64_t made_on_load) {
      {
        std::unique_lock lock(mu_);
        arrived_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return let_go_; });
      }
      return leader_lease::check_append_of_job(*gate, *job, made_on_load);
    });
    EXPECT_TRUE(svc_->bootstrap_from_state_store().ok());
    EXPECT_TRUE(register_node(*svc_, "a").ok());
    v0::RequestLeaseResponse granted;
    EXPECT_TRUE(test_support::request_lease(*svc_, "a", 1, &granted).ok());
  }

  CoordinatorSvc& svc() { return *svc_; }
  // Reports lease-0 complete on a thread of its own; returns once its append waits.
  void report_completion() {
    reporter_ = std::thread([this] { answer_ = test_support::report(*svc_, "a", "lease-0", 10); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return arrived_; });
  }
  // Lets the append go; the report's answer.
  grpc::Status let_go() {
    {
      std::lock_guard lock(mu_);
      let_go_ = true;
    }
    cv_.notify_all();
    reporter_.join();
    return answer_;
  }

 private:
  std::shared_ptr<FileLeaseLog> log_;
  std::optional<CoordinatorSvc> svc_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool let_go_ = false;
  std::thread reporter_;
  grpc::Status answer_;
};

grpc::Status heartbeat(CoordinatorSvc& svc, const std::string& node) {
  v0::HeartbeatRequest req;
  req.set_job_id("job");
  req.set_node_id(node);
  v0::HeartbeatResponse out;
  return svc.heartbeat(req, &out);
}

// The completed ranges in the state file at `path`.
std::vector<std::pair<std::uint64_t, std::uint64_t>> stored_completed(const std::string& path) {
  const auto doc = decode_durable_snapshot_json(file_text(path));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& r : doc->completed_ranges) out.emplace_back(r.start_id, r.end_id);
  return out;
}

// A report's answer says what the state file holds. Its append waits; the leadership ends; the
// append's check refuses it (which ends the holding). When another call's save stored the state,
// this report's change included, before the leadership ended, the report is told OK; when no save
// did, it is told that this coordinator does not lead, and the change is gone once the next
// holding reloads the state.
TEST_F(DurableTest, AReportRefusedAtItsAppendIsToldWhatTheStateFileHolds) {
  for (const bool saved_before : {true, false}) {
    SCOPED_TRACE(saved_before ? "stored by another call's save" : "stored by none");
    next_round();
    core::TempDirForTesting dir;
    const std::string path = dir.sub("state/h.json");
    publish(path);
    auto gate = publish_gate(true, 1, 1);
    HeldAppends job(dir.sub("h.log"), gate);
    job.report_completion();
    if (saved_before) {
      ASSERT_TRUE(heartbeat(job.svc(), "a").ok());
      ASSERT_THAT(stored_completed(path),
                  ElementsAre(std::pair<std::uint64_t, std::uint64_t>{0, 10}));
    }
    gate->lapse();
    observe::CapturedLog log;
    const grpc::Status answer = job.let_go();
    EXPECT_EQ(file_text(dir.sub("h.log")), "H v1 h\n");
    // The proof log says what the answer says.
    EXPECT_THAT(log.matching("lease completed"), SizeIs(saved_before ? 1 : 0));
    if (saved_before) {
      EXPECT_TRUE(answer.ok()) << answer.error_message();
      continue;
    }
    EXPECT_EQ(answer.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(answer.error_message(),
              "not leader for lease log append (self_id=me, local_term=1): this coordinator does "
              "not lead now");
    EXPECT_THAT(stored_completed(path), IsEmpty());
    // The next holding reloads what is stored, which lacks the change, and saves on top of it.
    new_holding(*gate, 2, dir.sub("ha/h.leader_lease"));
    ASSERT_TRUE(heartbeat(job.svc(), "a").ok());
    EXPECT_THAT(stored_completed(path), IsEmpty());
    EXPECT_TRUE(test_support::report(job.svc(), "a", "lease-0", 10).ok());
    EXPECT_THAT(stored_completed(path),
                ElementsAre(std::pair<std::uint64_t, std::uint64_t>{0, 10}));
  }
}

// A record is written only for a change the job state still holds: a report's change made before
// a reload replaced the state writes no record once its append is checked, and the report is
// told its change was replaced.
TEST_F(DurableTest, AReportWhoseStateWasReloadedWritesNoRecord) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("state/h.json");
  publish(path);
  auto gate = publish_gate(true, 1, 1);
  HeldAppends job(dir.sub("h.log"), gate);
  job.report_completion();
  // Another call meets a new holding and reloads the stored state.
  new_holding(*gate, 2, dir.sub("ha/h.leader_lease"));
  ASSERT_TRUE(heartbeat(job.svc(), "a").ok());
  observe::CapturedLog log;
  const grpc::Status answer = job.let_go();
  EXPECT_EQ(answer.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(answer.error_message(), HasSubstr("the change is lost"));
  EXPECT_EQ(file_text(dir.sub("h.log")), "H v1 h\n");
  EXPECT_THAT(log.matching("lease completed"), IsEmpty());
  EXPECT_THAT(stored_completed(path), IsEmpty());
}

// Terms restart at 1 once the lease file is deleted: a new holding under a term below the one
// last applied still reloads, so what another leader stored in between is not overwritten.
TEST_F(DurableTest, ANewHoldingReloadsWhateverItsTerm) {
  const std::string path = dir_.sub("state/h.json");
  const std::string lease = dir_.sub("ha/h.leader_lease");
  publish(path);
  auto gate = publish_gate(true, 3, 3);
  CoordinatorSvc a = make_svc(JobSpec{.world_size = 4});
  ASSERT_TRUE(register_node(a, "a1").ok());
  new_holding(*gate, 1, lease);
  store_as_another_leader(path, "b1", 2);
  observe::CapturedLog log;
  ASSERT_TRUE(register_node(a, "a2").ok());
  EXPECT_THAT(log.matching("applied durable coordinator snapshot"),
              ElementsAre(HasSubstr("reason=leader_term_change write_term=2")));
  EXPECT_THAT(stored_nodes(path), ElementsAre("a2", "b1"));
}

// A start-up whose lease task has begun a new holding (under the lease's lock, before its slow
// write) but not yet applied its outcome does not lead: what the bootstrap loads then counts as
// loaded in no holding, and the first fenced call once the holding leads reloads what another
// leader stored meanwhile.
TEST_F(DurableTest, BootstrapDuringABegunHoldingReloadsOnceItLeads) {
  const std::string path = dir_.sub("state/h.json");
  publish(path);
  auto gate = publish_gate(false, 0, 1);
  store_as_another_leader(path, "b1", 1);
  gate->begin_holding();
  gate->record_written(2, core::unix_time_ms() + 60'000);
  CoordinatorSvc a = make_svc(JobSpec{.world_size = 4});
  ASSERT_TRUE(a.bootstrap_from_state_store().ok());
  store_as_another_leader(path, "b2", 1);
  leader_lease::apply_outcome_to_gate(*gate, leader_lease::Leader{2},
                                      std::chrono::steady_clock::now() + std::chrono::hours(1));
  observe::CapturedLog log;
  ASSERT_TRUE(register_node(a, "a1").ok());
  EXPECT_THAT(log.matching("applied durable coordinator snapshot"),
              ElementsAre(HasSubstr("reason=leader_term_change")));
  EXPECT_THAT(stored_nodes(path), ElementsAre("a1", "b2"));
  EXPECT_EQ(decode_durable_snapshot_json(file_text(path))->write_term, 2u);
}

// A first save that the write fence refuses (the lease ran out during start-up) does not end
// start-up: the coordinator goes on as one that did not lead, and reloads once it leads. Any
// other failure of the first save still ends it.
TEST_F(DurableTest, FirstSaveRefusedByTheFenceContinuesAsFollower) {
  core::FaultFileOps ops;
  const std::string path = dir_.sub("h.json");
  auto store = publish(path, ops);
  publish_gate(true, 1, 1);
  fence_ = [](std::uint64_t, std::uint64_t) -> std::expected<core::Hold, std::string> {
    return std::unexpected(std::string(leader_lease::kRenameRefused) + ": the lease expired");
  };
  CoordinatorSvc svc = make_svc(JobSpec{});
  observe::CapturedLog log;
  ASSERT_TRUE(svc.bootstrap_from_state_store().ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_THAT(log.matching("first durable snapshot"),
              ElementsAre(HasSubstr("first durable snapshot refused by the write fence; continuing "
                                    "as follower error=write fence refused the snapshot rename: "
                                    "the lease expired")));

  // Loaded in no holding: the first call in the holding it leads reloads what is stored.
  fence_ = nullptr;
  store_as_another_leader(path, "b1", 1);
  log.clear();
  ASSERT_TRUE(register_node(svc, "a").ok());
  EXPECT_THAT(log.matching("applied durable coordinator snapshot"),
              ElementsAre(HasSubstr("reason=leader_term_change write_term=1")));
  std::filesystem::remove(path);

  ops.fail(core::FaultFileOps::Op::kRename, EIO);
  const grpc::Status s = svc.bootstrap_from_state_store();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(s.error_message(), StartsWith("state store write failed at " + path + ": "));
}

}  // namespace
}  // namespace qz4::coordinator
