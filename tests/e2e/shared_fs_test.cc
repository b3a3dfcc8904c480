// Coordinators of one job on a directory shared the way several hosts share it: through a network
// file system, whose client grants an exclusive lock only through a descriptor open for writing and
// whose syncs take hundreds of milliseconds (both played by the file-system shim), and through the
// faults that sharing brings: a lease file deleted under running coordinators, a start-up that
// fails after its lease attempt, a state file that disappears.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "calls.h"
#include "coordinator_process.h"
#include "fs_shim_env.h"
#include "ha_support.h"

namespace qz4::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Env shim_env(Env settings) { return fs_shim_env(QZ4_FS_SHIM, std::move(settings)); }

// Leases one range for `node` and reports it complete, through whichever coordinator leads; the
// completed range.
Range complete_one(CoordinatorProcess& c, const std::string& node) {
  auto granted = while_fenced([&] { return request_lease(c.stub(), node, 1); }, milliseconds(8000));
  EXPECT_TRUE(granted.status.ok()) << granted.status.error_message() << "\n" << c.log();
  if (!granted.status.ok() || granted.msg.leases().empty()) return {0, 0};
  const v0::Lease& l = granted.msg.leases(0);
  const grpc::Status done = report_progress(c.stub(), node, l.lease_id(), l.range().end_id());
  EXPECT_TRUE(done.ok()) << done.error_message();
  return {l.range().start_id(), l.range().end_id()};
}

std::vector<Range> stored_completions(const CoordinatorProcess& c) {
  return completed_in(nlohmann::json::parse(file_text(state_path(c))));
}

// Under the network file system's lock rule, applied to the whole job directory, two
// coordinators elect a leader, serve, and take over from each other when the leader is stopped
// and when it is killed, losing nothing that was acknowledged.
TEST(SharedFileSystem, CoordinatorsUnderTheNetworkLockRuleElectServeAndTakeOver) {
  CoordinatorProcess a;
  CoordinatorProcess b;
  const Env nfs = shim_env({{"FS_SHIM_NFS_LOCK_PATH_PART", shim_dir(a)}});
  ASSERT_TRUE(a.start(ha_job_args("coord-a", "1000", "100", "1"), nfs));
  ASSERT_TRUE(b.start(sharing(a, ha_job_args("coord-b", "1000", "100", "1")), nfs));

  auto registered = while_fenced([&] { return register_node(a.stub(), "node-0"); });
  ASSERT_TRUE(registered.status.ok()) << registered.status.error_message() << "\n" << a.log();
  std::vector<Range> told{complete_one(a, "node-0")};

  // A stands still: B takes over and goes on from what A stored.
  pause_outside_lease_locks(a, lease_path(a));
  told.push_back(complete_one(b, "node-0"));
  EXPECT_EQ(lease_field(file_text(lease_path(a)), "leader_id"), "coord-b");
  // B is killed: A runs again and takes over from what B stored.
  b.kill();
  a.resume();
  told.push_back(complete_one(a, "node-0"));
  EXPECT_EQ(lease_field(file_text(lease_path(a)), "leader_id"), "coord-a");
  EXPECT_EQ(lease_field(file_text(lease_path(a)), "term"), "3");

  const grpc::Status beat = heartbeat(a.stub(), "node-0", unix_ms());
  ASSERT_TRUE(beat.ok()) << beat.error_message();
  const std::vector<Range> stored = stored_completions(a);
  for (const Range& r : told) EXPECT_THAT(stored, Contains(r));
  for (const CoordinatorProcess* c : {&a, &b}) {
    EXPECT_THAT(c->log_lines_with({"lock failed"}), SizeIs(0)) << c->log();
  }
}

// With every sync in the lease directory taking 80 ms or 250 ms, as on a network disk, and the
// default lease, the leader's renewals hold the lease's lock through two slow syncs; its saves
// wait for the lock instead of failing, and no call fails.
TEST(SharedFileSystem, SlowSyncsInTheLeaseDirectoryFailNoCall) {
  for (const char* sync_ms : {"80", "250"}) {
    SCOPED_TRACE(sync_ms);
    CoordinatorProcess c;
    const Env slow = shim_env(
        {{"FS_SHIM_SLOW_SYNC_MS", sync_ms}, {"FS_SHIM_SLOW_SYNC_PATH_PART", shim_dir(c) + "/ha/"}});
    ASSERT_TRUE(c.start(
        {"--manifest-hash", kHash, "--dev-total-samples", "100000", "--dev-block-size", "10",
         "--world-size", "4", "--lease-log-path", "none", "--ha-leader-id", "coord-a"},
        slow));
    EXPECT_THAT(c.log_lines_with({"leader lease acquired"}), SizeIs(1)) << c.log();

    // Four nodes work for three renewals and more.
    const auto until = Clock::now() + std::chrono::milliseconds(3500);
    std::atomic<int> calls{0};
    std::vector<std::string> failed(4);
    {
      std::vector<std::jthread> nodes;
      for (int i = 0; i < 4; ++i) {
        nodes.emplace_back([&, i] {
          const std::string node = "node-" + std::to_string(i);
          auto stub = v0::Coordinator::NewStub(c.make_channel());
          auto fail = [&](const grpc::Status& s) {
            failed[static_cast<std::size_t>(i)] =
                std::to_string(s.error_code()) + " " + s.error_message();
          };
          if (auto r = register_node(*stub, node); !r.status.ok()) return fail(r.status);
          while (Clock::now() < until) {
            auto granted = request_lease(*stub, node, 1);
            ++calls;
            if (granted.status.error_message() == "job not ready (membership barrier)" ||
                (granted.status.ok() && granted.msg.leases().empty())) {
              std::this_thread::sleep_for(milliseconds(20));  // the others still register
              continue;
            }
            if (!granted.status.ok()) return fail(granted.status);
            const v0::Lease& l = granted.msg.leases(0);
            const grpc::Status done =
                report_progress(*stub, node, l.lease_id(), l.range().end_id());
            ++calls;
            if (!done.ok()) return fail(done);
            const grpc::Status beat = heartbeat(*stub, node, unix_ms());
            ++calls;
            if (!beat.ok()) return fail(beat);
          }
        });
      }
    }
    for (const std::string& f : failed) EXPECT_EQ(f, "") << c.log();
    EXPECT_GT(calls.load(), 20);
    EXPECT_THAT(c.log_lines_with({"refused by the write fence"}), SizeIs(0)) << c.log();
  }
}

// Waits until the lease file at `lease` names `leader_id`; false when `limit` passes first.
bool lease_changes_to(const std::string& lease, const std::string& leader_id, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (lease_field(file_text(lease), "leader_id") != leader_id) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// Waits until `lease` changes from `before`; false when `limit` passes first.
bool lease_changes(const std::string& lease, const std::string& before, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (file_text(lease) == before) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// The lease file is deleted twice within one renewal interval of coordinator A: B acquires it in
// between and completes a range that A's state lacks; A then acquires it again. However long the
// moment after A's attempt releases the lease's lock lasts (the shim stretches it to 1.5 s, longer
// than a maintenance tick, from just before A acquires again), no save of the state A held before
// can land over what B stored.
TEST(SharedFileSystem, LeaseDeletedTwiceWithinARenewalNeverLetsAnEarlierHoldingSave) {
  CoordinatorProcess a;
  CoordinatorProcess b;
  const std::string lease = lease_path(a);
  const std::string stretched = a.temp_dir() + "/stretch-releases";
  ASSERT_TRUE(a.start(ha_job_args("coord-a", "8000", "1000", "1"),
                      shim_env({{"FS_SHIM_UNLOCK_PAUSE_US", "1500000"},
                                {"FS_SHIM_UNLOCK_PAUSE_PATH_PART", shim_dir(a) + "/ha/"},
                                {"FS_SHIM_UNLOCK_PAUSE_WHILE", stretched}})));
  auto registered = while_fenced([&] { return register_node(a.stub(), "node-0"); });
  ASSERT_TRUE(registered.status.ok()) << registered.status.error_message() << "\nstandard error:\n"
                                      << a.err() << "\nlog:\n"
                                      << a.log();
  ASSERT_TRUE(b.start(sharing(a, ha_job_args("coord-b", "8000", "50", "1"))));

  // Right after A's renewal: the most time before its next attempt.
  const std::string renewed_from = file_text(lease);
  ASSERT_TRUE(lease_changes(lease, renewed_from, milliseconds(6000))) << a.log();
  fs::remove(lease);
  const Range by_b = complete_one(b, "node-0");
  ASSERT_EQ(lease_field(file_text(lease), "leader_id"), "coord-b");
  // B dies; the lease goes again, and A acquires it.
  b.kill();
  put_file(stretched, "");
  fs::remove(lease);
  ASSERT_TRUE(lease_changes(lease, "", milliseconds(6000)));
  ASSERT_EQ(lease_field(file_text(lease), "leader_id"), "coord-a");
  // A's stretched moment after the release, with a tick or two in it, and its next save.
  std::this_thread::sleep_for(milliseconds(2500));
  fs::remove(stretched);
  const grpc::Status beat =
      while_fenced([&] { return heartbeat(a.stub(), "node-0", unix_ms()); }, milliseconds(10000));
  ASSERT_TRUE(beat.ok()) << beat.error_message() << "\n" << a.log();
  EXPECT_THAT(stored_completions(a), Contains(by_b)) << a.log();
  b.resume();
}

// A start-up that fails after its lease attempt (its port is in use) gives its lease back before
// it exits: a supervisor that restarts it again and again, faster than a lifetime, no longer keeps
// the job from its other coordinator.
TEST(SharedFileSystem, FailedStartUpsGiveTheLeaseBack) {
  CoordinatorProcess a;
  CoordinatorProcess b;
  ASSERT_TRUE(b.start(ha_job_args("coord-b", "1000", "100", "1")));
  ASSERT_TRUE(a.start(sharing(b, ha_job_args("coord-a", "1000", "100", "1"))));
  EXPECT_THAT(a.log_lines_with({"coordinator started as follower"}), SizeIs(1)) << a.log();
  b.kill();

  // B's supervisor restarts it on a port that is taken (A's), over and over.
  CoordinatorProcess runner;
  std::vector<std::string> args = sharing(b, ha_job_args("coord-b", "1000", "100", "1"));
  args.insert(args.end(), {"--addr", a.addr()});
  std::atomic<bool> done{false};
  std::atomic<int> restarts{0};
  std::string last_failure;
  std::thread supervisor([&] {
    while (!done.load()) {
      const RunResult r = runner.run_to_completion(args, {}, std::chrono::seconds(20));
      ++restarts;
      if (r.exit_status != 1) {
        last_failure = std::to_string(r.exit_status) + " " + r.err;
        return;
      }
      last_failure = r.out;
    }
  });
  // A leads within a few lifetimes while B keeps failing.
  const auto started = Clock::now();
  const grpc::Status beat =
      while_fenced([&] { return register_node(a.stub(), "node-0").status; }, milliseconds(8000));
  const auto waited = Clock::now() - started;
  done.store(true);
  supervisor.join();
  ASSERT_TRUE(beat.ok()) << beat.error_message() << " after " << restarts.load()
                         << " failed starts; the last:\n"
                         << last_failure;
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_GE(restarts.load(), 1);
}

// A state file that disappears under running coordinators is the job's data gone: the next
// leader finds nothing to reload and says so at ERROR, naming the file and what it goes on from,
// with the lease log on or off. B followed A's lease, so it cannot know what A acknowledged: with
// the lease log on, even a log without completions says nothing of the nodes A registered and the
// leases it granted, and with it off there is nothing to look at at all. So nothing acknowledged
// (B's memory and the lease log empty) is an ERROR here as well.
TEST(SharedFileSystem, MissingStateFileAtTakeoverIsAnErrorWhenWorkWasAcknowledged) {
  struct Case {
    const char* name;
    bool lease_log;
    int completions;  // by node-0 through A, after B started
  };
  const Case cases[] = {
      {"lease log on, a range completed", true, 1},
      {"lease log on, nothing acknowledged", true, 0},
      {"lease log off, three ranges completed", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorProcess a;
    CoordinatorProcess b;
    ASSERT_TRUE(a.start(ha_job_args("coord-a", "1000", "100", "1", c.lease_log)));
    ASSERT_TRUE(b.start(sharing(a, ha_job_args("coord-b", "1000", "100", "1", c.lease_log))));
    if (c.completions > 0) {
      auto registered = while_fenced([&] { return register_node(a.stub(), "node-0"); });
      ASSERT_TRUE(registered.status.ok()) << registered.status.error_message();
      for (int i = 0; i < c.completions; ++i) (void)complete_one(a, "node-0");
    }
    pause_outside_lease_locks(a, lease_path(a));
    fs::remove(state_path(a));

    const grpc::Status beat =
        while_fenced([&] { return heartbeat(b.stub(), "node-0", unix_ms()); }, milliseconds(8000));
    // B never saw node-0: its own state is all it has.
    EXPECT_EQ(beat.error_message(), "node must RegisterNode before using coordinator APIs");
    const std::string fields = "path=" + state_path(a) +
                               " term=2 nodes=0 live_leases=0 available_ranges=100 "
                               "completed_ranges=0";
    EXPECT_THAT(b.log_lines_with({"ERROR qz4_coordinator: no durable state file at takeover; "
                                  "going on from this coordinator's own job state, which may "
                                  "deal acknowledged work again " +
                                  fields}),
                SizeIs(1))
        << b.log();
    EXPECT_THAT(b.log_lines_with({"no durable state file yet"}), IsEmpty()) << b.log();
    // The takeover itself is named, with the lease it replaced. The lease task says so once it
    // has opened the gate, so the line may follow the first call's.
    const std::string began =
        " INFO qz4_coordinator::leader_lease: leadership began; mutating "
        "APIs open term=2 previous_leader_id=\"coord-a\" previous_term=1 "
        "lease_path=" +
        lease_path(a);
    EXPECT_TRUE(b.wait_for_log({began}, milliseconds(5000))) << b.log();
    EXPECT_THAT(b.log_lines_with({began}), SizeIs(1)) << b.log();
    a.kill();
  }
}

// A coordinator restarted after the state file was lost takes its lease over at start-up: it is a
// takeover like any other, and it says at ERROR that it goes on from its own state.
TEST(SharedFileSystem, MissingStateFileAtARestartThatTakesTheLeaseOverIsAnError) {
  CoordinatorProcess a;
  ASSERT_TRUE(a.start(ha_job_args("coord-a", "5000", "100", "1")));
  auto registered = while_fenced([&] { return register_node(a.stub(), "node-0"); });
  ASSERT_TRUE(registered.status.ok()) << registered.status.error_message();
  (void)complete_one(a, "node-0");
  a.kill();
  fs::remove(state_path(a));

  ASSERT_TRUE(a.start(ha_job_args("coord-a", "5000", "100", "1")));
  // Said inside the start-up span.
  EXPECT_THAT(a.log_lines_with({" ERROR qz4-coordinator{",
                                "}: qz4_coordinator: no durable state file at takeover; going "
                                "on from this coordinator's own job state, which may deal "
                                "acknowledged work again path=" +
                                    state_path(a) +
                                    " term=1 nodes=0 live_leases=0 available_ranges=100 "
                                    "completed_ranges=0"}),
              SizeIs(1))
      << a.log();
  EXPECT_THAT(a.log_lines_with({"no durable state file yet"}), IsEmpty()) << a.log();
}

// Only the job's first leader knows that nothing was acknowledged: a coordinator whose start-up
// attempt found no lease file while the lease's locks were held elsewhere (so it started as a
// follower) and which then acquires the first lease. Its first call finds no state file, which
// is said at INFO only, with the lease log on or off.
TEST(SharedFileSystem, MissingStateFileIsInfoForTheJobsFirstLeader) {
  for (const bool lease_log : {false, true}) {
    SCOPED_TRACE(lease_log ? "lease log on" : "lease log off");
    CoordinatorProcess b;
    const std::string lease = lease_path(b);
    const std::string ha_dir = fs::path(lease).parent_path().string();
    fs::create_directories(ha_dir);
    const int held = ::open(ha_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const bool started = b.start(ha_job_args("coord-b", "1000", "100", "1", lease_log));
    EXPECT_FALSE(fs::exists(lease));
    ::close(held);
    ASSERT_TRUE(started);
    EXPECT_THAT(b.log_lines_with({"coordinator started as follower; mutating APIs fenced "
                                  "leader_id=coord-b observed_term=0"}),
                SizeIs(1))
        << b.log();

    auto registered = while_fenced([&] { return register_node(b.stub(), "node-0"); });
    ASSERT_TRUE(registered.status.ok()) << registered.status.error_message() << "\n" << b.log();
    EXPECT_THAT(
        b.log_lines_with({" INFO qz4_coordinator: no durable state file yet path=" + state_path(b) +
                          " term=1 nodes=0 live_leases=0 available_ranges=100 "
                          "completed_ranges=0"}),
        SizeIs(1))
        << b.log();
    EXPECT_THAT(b.log_lines_with({"no durable state file at takeover"}), IsEmpty()) << b.log();
    const std::string began =
        "leadership began; mutating APIs open term=1 previous_leader_id=\"none\" previous_term=0";
    EXPECT_TRUE(b.wait_for_log({began}, milliseconds(5000))) << b.log();
    EXPECT_THAT(b.log_lines_with({began}), SizeIs(1)) << b.log();
  }
}

// Coordinator A's lease-log write is held back 1.5 s after its check while A cannot renew its
// lease (its writes in the lease directory fail), and B takes the lease over. Whatever A's record
// does in the log (it may land before the takeover or after it), nothing that A or B acknowledged
// is missing from the state file B serves (A answers a report OK only when a save of A's, its own
// or a maintenance tick's made before A's lease ran out, stored it), and a second report, queued
// behind the held one and refused because A no longer led at its check, never lands.
TEST(SharedFileSystem, LeaseLogAppendHeldBackAcrossATakeoverLosesNothingAcknowledged) {
  CoordinatorProcess a;
  CoordinatorProcess b;
  const std::string dir = shim_dir(a);
  const std::string hold = a.temp_dir() + "/hold";
  const std::string trace = a.temp_dir() + "/trace";
  ASSERT_TRUE(a.start(ha_job_args("coord-a", "1000", "700", "1", /*lease_log=*/true),
                      shim_env({{"FS_SHIM_FAIL_PATH_PART", dir + "/ha/"},
                                {"FS_SHIM_FAIL_WHILE", hold},
                                {"FS_SHIM_SLOW_WRITE_MS", "1500"},
                                {"FS_SHIM_SLOW_WRITE_PATH_PART", dir + "/lease_logs/"},
                                {"FS_SHIM_SLOW_WRITE_WHILE", hold},
                                {"FS_SHIM_TRACE", trace}})));
  ASSERT_TRUE(b.start(sharing(a, ha_job_args("coord-b", "1000", "100", "1", /*lease_log=*/true))));
  auto registered = while_fenced([&] { return register_node(a.stub(), "node-0"); });
  ASSERT_TRUE(registered.status.ok()) << registered.status.error_message() << "\n" << a.log();
  std::vector<Range> told{complete_one(a, "node-0")};
  auto granted = request_lease(a.stub(), "node-0", 2);
  ASSERT_TRUE(granted.status.ok() && granted.msg.leases_size() == 2)
      << granted.status.error_message();
  const std::string log_path = a.temp_dir() + "/lease_logs/" + kHash + ".log";
  auto record = [](const v0::Lease& l) {
    return "\nC " + std::to_string(l.range().start_id()) + " " +
           std::to_string(l.range().end_id()) + "\n";
  };

  put_file(hold, "");
  grpc::Status held_answer;
  grpc::Status queued_answer;
  auto report = [&](const v0::Lease& l, grpc::Status& answer) {
    return std::jthread([&a, &answer, l] {
      answer = report_progress(a.stub(), "node-0", l.lease_id(), l.range().end_id());
    });
  };
  std::jthread held = report(granted.msg.leases(0), held_answer);
  const auto deadline = Clock::now() + milliseconds(5000);
  while (file_text(trace).find("write held") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::jthread queued = report(granted.msg.leases(1), queued_answer);
  held.join();
  queued.join();
  fs::remove(hold);
  for (const auto& [answer, lease] : {std::pair{held_answer, granted.msg.leases(0)},
                                      std::pair{queued_answer, granted.msg.leases(1)}}) {
    if (answer.ok()) told.push_back({lease.range().start_id(), lease.range().end_id()});
  }

  // B leads and goes on from what A stored; its save covers A's acknowledged work and its own.
  told.push_back(complete_one(b, "node-0"));
  EXPECT_EQ(lease_field(file_text(lease_path(a)), "leader_id"), "coord-b");
  const grpc::Status beat = heartbeat(b.stub(), "node-0", unix_ms());
  ASSERT_TRUE(beat.ok()) << beat.error_message() << "\n" << b.log();
  // B shares A's directory, so the state file is the one under A's.
  const std::vector<Range> stored = stored_completions(a);
  for (const Range& r : told) EXPECT_THAT(stored, Contains(r)) << b.log();
  if (queued_answer.error_message().starts_with("not leader for lease log append")) {
    EXPECT_EQ(file_text(log_path).find(record(granted.msg.leases(1))), std::string::npos)
        << "a record refused at its check landed:\n"
        << a.log();
  }
}

// A coordinator whose lease task takes the lease over while its start-up is still under way (its
// lease log on a disk that syncs in 400 ms, a thread held up 700 ms after each release of the
// lease's lock until it has taken the lease) must not end up leading with state it counts as
// loaded under no term: it reloads once it leads, and serves. The lease it follows at start runs
// out at moments across the start-up.
TEST(SharedFileSystem, TakeoverDuringStartUpLeadsAndServes) {
  for (const int runs_out_ms : {100, 200, 300, 450}) {
    SCOPED_TRACE(runs_out_ms);
    CoordinatorProcess b;
    const std::string lease = lease_path(b);
    const std::string stretched = b.temp_dir() + "/stretch-releases";
    put_file(stretched, "");
    fs::create_directories(fs::path(lease).parent_path());
    put_file(lease, "v=1\nterm=1\nleader_id=coord-a\nexpires_unix_time_ms=" +
                        std::to_string(unix_ms() + static_cast<std::uint64_t>(runs_out_ms)) + "\n");
    ASSERT_TRUE(b.start(ha_job_args("coord-b", "5000", "50", "1", /*lease_log=*/true),
                        shim_env({{"FS_SHIM_SLOW_SYNC_MS", "400"},
                                  {"FS_SHIM_SLOW_SYNC_PATH_PART", shim_dir(b) + "/lease_logs/"},
                                  {"FS_SHIM_UNLOCK_PAUSE_US", "700000"},
                                  {"FS_SHIM_UNLOCK_PAUSE_PATH_PART", shim_dir(b) + "/ha/"},
                                  {"FS_SHIM_UNLOCK_PAUSE_WHILE", stretched}})));
    ASSERT_TRUE(lease_changes_to(lease, "coord-b", milliseconds(6000))) << b.log();
    fs::remove(stretched);
    auto registered =
        while_fenced([&] { return register_node(b.stub(), "node-0"); }, milliseconds(8000));
    ASSERT_TRUE(registered.status.ok()) << registered.status.error_message() << "\n" << b.log();
    const grpc::Status beat = heartbeat(b.stub(), "node-0", unix_ms());
    EXPECT_TRUE(beat.ok()) << beat.error_message();
    EXPECT_EQ(lease_field(file_text(lease), "leader_id"), "coord-b");
    EXPECT_THAT(b.log_lines_with({"the snapshot holds the state of term"}), IsEmpty()) << b.log();
  }
}

}  // namespace
}  // namespace qz4::e2e
