// The lease log of a coordinator that leads under leader election: a slow lease-log disk must
// cost the leader neither its calls nor its leadership, and a report whose append is refused
// because the coordinator does not lead keeps no effect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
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
using ::testing::Not;
using ::testing::SizeIs;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Env shim_env(Env settings) { return fs_shim_env(QZ4_FS_SHIM, std::move(settings)); }

// A whole number from the test's environment, or `fallback` when unset or not a number.
int env_number(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return *end == '\0' && n > 0 ? static_cast<int>(n) : fallback;
}

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// The calls of one load and how many of them failed, by code and message.
struct Tally {
  std::mutex mu;
  int calls = 0;
  std::map<std::string, int> failures;

  int failed() const {
    int n = 0;
    for (const auto& [what, count] : failures) n += count;
    return n;
  }
  // One line per kind of failure: how many, and the code and message.
  std::string failures_text() const {
    std::string text;
    for (const auto& [what, n] : failures) text += std::to_string(n) + " x " + what + "\n";
    return text;
  }

  // Counts `s`; false when it failed.
  bool count(const grpc::Status& s) {
    std::lock_guard lock(mu);
    ++calls;
    if (s.ok()) return true;
    ++failures[std::to_string(s.error_code()) + " " + s.error_message().substr(0, 120)];
    return false;
  }
};

// Node `index` until `until`: a lease at a time, reported in four steps, the last completing it.
// Before each step the node works for a while of its own (30 to 240 ms), so that the nodes'
// reports come at different moments, and there is always one waiting for the lease log, as in a
// real job. Failed calls are counted and the node goes on, as a node's client retries.
void work_in_steps(CoordinatorProcess& c, int index, Clock::time_point until, Tally& tally) {
  const std::string node = "node-" + std::to_string(index);
  const milliseconds work(30 * (index % 8 + 1));
  auto stub = v0::Coordinator::NewStub(c.make_channel());
  while (!tally.count(register_node(*stub, node).status)) {
    if (Clock::now() >= until) return;
    std::this_thread::sleep_for(milliseconds(20));
  }
  while (Clock::now() < until) {
    auto granted = request_lease(*stub, node, 1);
    if (granted.status.error_message() == "job not ready (membership barrier)" ||
        (granted.status.ok() && granted.msg.leases().empty())) {
      std::this_thread::sleep_for(milliseconds(20));  // the others still register
      continue;
    }
    if (!tally.count(granted.status)) continue;
    const v0::Lease& l = granted.msg.leases(0);
    const std::uint64_t start = l.range().start_id();
    const std::uint64_t span = l.range().end_id() - start;
    for (std::uint64_t step = 1; step <= 4; ++step) {
      std::this_thread::sleep_for(work);
      if (!tally.count(report_progress(*stub, node, l.lease_id(), start + span * step / 4))) break;
    }
  }
}

// Every lease-log sync takes 300 ms, as on a slow network disk, while eight nodes report their
// leases in steps under the default leader lease (5 s, renewed every second): no call fails, and
// the leader's renewals go on, each within a little more than the renewal interval of the one
// before (a renewal that waits behind the appends shows as a longer pause long before the
// leadership ends). QZ4_E2E_SLOW_LOG_SECONDS, _SYNC_MS, _NODES and
// QZ4_E2E_SLOW_LOG_SYNCS=store (every sync under the job's directory, not just the lease log's)
// run the longer checks.
TEST(LeaseLogLeadership, SlowLeaseLogDiskFailsNoCallAndKeepsTheLeadership) {
  const int seconds = env_number("QZ4_E2E_SLOW_LOG_SECONDS", 6);
  const int sync_ms = env_number("QZ4_E2E_SLOW_LOG_SYNC_MS", 300);
  const int nodes = env_number("QZ4_E2E_SLOW_LOG_NODES", 8);
  const char* syncs = std::getenv("QZ4_E2E_SLOW_LOG_SYNCS");
  const bool store = syncs != nullptr && std::string(syncs) == "store";
  CoordinatorProcess c;
  const std::string slowed = shim_dir(c) + (store ? "/" : "/lease_logs/");
  ASSERT_TRUE(c.start({"--manifest-hash", kHash, "--dev-total-samples", "1000000",
                       "--dev-block-size", "100", "--world-size", std::to_string(nodes),
                       "--lease-ttl-ms", "60000", "--ha-leader-id", "coord-a"},
                      shim_env({{"FS_SHIM_SLOW_SYNC_MS", std::to_string(sync_ms)},
                                {"FS_SHIM_SLOW_SYNC_PATH_PART", slowed}})));
  ASSERT_TRUE(fs::exists(c.temp_dir() + "/lease_logs/" + kHash + ".log")) << c.log();

  Tally tally;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  // The longest time the lease file went unchanged during the load.
  milliseconds longest_unrenewed{0};
  {
    std::jthread watch([&] {
      const std::string lease = lease_path(c);
      std::string seen = file_text(lease);
      auto since = Clock::now();
      while (Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(5));
        if (std::string now = file_text(lease); now != seen) {
          seen = std::move(now);
          since = Clock::now();
        }
        longest_unrenewed = std::max(
            longest_unrenewed, std::chrono::duration_cast<milliseconds>(Clock::now() - since));
      }
    });
    std::vector<std::jthread> workers;
    for (int i = 0; i < nodes; ++i) {
      workers.emplace_back([&, i] { work_in_steps(c, i, until, tally); });
    }
  }
  EXPECT_EQ(tally.failed(), 0) << tally.failed() << " of " << tally.calls << " calls failed:\n"
                               << tally.failures_text();
  EXPECT_GT(tally.calls, 2 * nodes);
  // The renewal interval and some room; with every sync slow, also the renewal's own two syncs
  // and a save's directory sync that it may wait behind.
  const milliseconds renewed_within(store ? 1400 + 3 * sync_ms : 2000);
  EXPECT_LT(longest_unrenewed, renewed_within);
  EXPECT_THAT(c.log_lines_with({"leadership ended without a renewal"}), IsEmpty()) << c.log();
}

// Every release of the lease's locks is slow with the lock still held (150 ms, an unlock on a
// network file system) while sixteen nodes report in steps under a 2 s leader lease: the
// leader's renewals take their turns after its saves' releases, so no call fails and the
// leadership never ends. QZ4_E2E_SLOW_UNLOCK_SECONDS runs longer.
TEST(LeaseLogLeadership, SlowReleasesOfTheLeaseLocksFailNoCall) {
  const int seconds = env_number("QZ4_E2E_SLOW_UNLOCK_SECONDS", 8);
  constexpr int kNodes = 16;
  CoordinatorProcess c;
  ASSERT_TRUE(c.start(
      {"--manifest-hash", kHash, "--dev-total-samples", "1000000", "--dev-block-size", "100",
       "--world-size", std::to_string(kNodes), "--lease-ttl-ms", "60000", "--ha-leader-id",
       "coord-a", "--ha-lease-ttl-ms", "2000", "--ha-renew-interval-ms", "400"},
      shim_env({{"FS_SHIM_UNLOCK_PAUSE_US", "150000"},
                {"FS_SHIM_UNLOCK_PAUSE_BEFORE", "1"},
                {"FS_SHIM_UNLOCK_PAUSE_PATH_PART", shim_dir(c) + "/ha/"}})));
  Tally tally;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kNodes; ++i) {
      workers.emplace_back([&, i] { work_in_steps(c, i, until, tally); });
    }
  }
  EXPECT_EQ(tally.failed(), 0) << tally.failed() << " of " << tally.calls << " calls failed:\n"
                               << tally.failures_text();
  EXPECT_GT(tally.calls, 2 * kNodes);
  EXPECT_THAT(c.log_lines_with({"leadership ended"}), IsEmpty()) << c.log();
}

// The "lease completed" lines of `lease_id`.
std::vector<std::string> completed_lines(const CoordinatorProcess& c, const std::string& lease_id) {
  return c.log_lines_with({"lease completed", "lease_id=" + lease_id + " "});
}

// A report completes its lease while the lease log's previous group is held in its sync; meanwhile
// a lease attempt fails (the lease file cannot be read) and the leadership ends, so the report's
// append is refused. The next attempt renews the same holding. Unless a save before the refusal
// stored it (the report is then told OK), the refused completion is never stored, never said in
// the proof log, and the node's retry finds its lease again.
TEST(LeaseLogLeadership, ReportRefusedAtItsAppendKeepsNoEffect) {
  CoordinatorProcess c;
  const std::string dir = shim_dir(c);
  const std::string hold = c.temp_dir() + "/hold";  // lease-log syncs wait while it exists
  const std::string fail = c.temp_dir() + "/fail";  // reads of the lease fail while it exists
  const std::string trace = c.temp_dir() + "/trace";
  ASSERT_TRUE(
      c.start(ha_job_args("coord-a", "5000", "200", "1", /*lease_log=*/true),
              shim_env({{"FS_SHIM_SLOW_SYNC_MS", "20000"},
                        {"FS_SHIM_SLOW_SYNC_PATH_PART", dir + "/lease_logs/"},
                        {"FS_SHIM_SLOW_SYNC_WHILE", hold},
                        {"FS_SHIM_TRACE", trace},
                        {"FS_SHIM_FAIL_READ_PATH_PART", dir + "/ha/" + kHash + ".leader_lease"},
                        {"FS_SHIM_FAIL_WHILE", fail}})));
  auto registered = while_fenced([&] { return register_node(c.stub(), "node-0"); });
  ASSERT_TRUE(registered.status.ok()) << registered.status.error_message() << "\n" << c.log();
  auto granted = request_lease(c.stub(), "node-0", 2);
  ASSERT_TRUE(granted.status.ok() && granted.msg.leases_size() == 2)
      << granted.status.error_message();
  const v0::Lease first = granted.msg.leases(0);
  const v0::Lease refused = granted.msg.leases(1);
  const Range refused_range{refused.range().start_id(), refused.range().end_id()};

  // The first report's group is held in its sync; the second report queues behind it.
  put_file(hold, "");
  grpc::Status first_answer;
  std::jthread first_report([&] {
    first_answer =
        report_progress(c.stub(), "node-0", first.lease_id(), first.range().start_id() + 5);
  });
  ASSERT_TRUE(eventually([&] { return file_text(trace).find("sync held") != std::string::npos; },
                         milliseconds(5000)))
      << c.log();
  grpc::Status refused_answer;
  std::jthread refused_report([&] {
    refused_answer =
        report_progress(c.stub(), "node-0", refused.lease_id(), refused.range().end_id());
  });
  // Taken in memory before its append, where the coordinator's order allows seeing it.
  (void)eventually(
      [&] {
        auto snap = job_snapshot(c.stub());
        for (const v0::Lease& l : snap.msg.leases()) {
          if (l.lease_id() == refused.lease_id()) return false;
        }
        return snap.status.ok();
      },
      milliseconds(1000));
  // A lease attempt fails and the leadership ends while both wait.
  const std::string lease_before = file_text(lease_path(c));
  put_file(fail, "");
  ASSERT_TRUE(c.wait_for_log({"leadership ended without a renewal"}, milliseconds(5000)))
      << c.log();
  fs::remove(hold);
  first_report.join();
  refused_report.join();
  // A maintenance tick's save may have stored the state, the completion included, before the
  // leadership ended: the report is then told OK, which is what the state file says.
  const bool stored_before = refused_answer.ok();
  if (!stored_before) {
    EXPECT_EQ(refused_answer.error_code(), grpc::StatusCode::FAILED_PRECONDITION)
        << refused_answer.error_message();
    EXPECT_TRUE(refused_answer.error_message().starts_with("not leader for lease log append"))
        << refused_answer.error_message();
  }

  // The next attempt renews the lease as this coordinator wrote it (no other coordinator, the
  // same term); a later call's save stores the job state.
  fs::remove(fail);
  const grpc::Status beat =
      while_fenced([&] { return heartbeat(c.stub(), "node-0", unix_ms()); }, milliseconds(5000));
  ASSERT_TRUE(beat.ok()) << beat.error_message() << "\n" << c.log();
  EXPECT_EQ(lease_field(file_text(lease_path(c)), "term"), lease_field(lease_before, "term"));
  EXPECT_EQ(lease_field(file_text(lease_path(c)), "leader_id"), "coord-a");
  if (stored_before) {
    EXPECT_THAT(completed_in(nlohmann::json::parse(file_text(state_path(c)))),
                Contains(refused_range));
    EXPECT_THAT(completed_lines(c, refused.lease_id()), SizeIs(1)) << c.log();
    return;
  }
  EXPECT_THAT(completed_in(nlohmann::json::parse(file_text(state_path(c)))),
              Not(Contains(refused_range)))
      << "first report: " << first_answer.error_code() << " " << first_answer.error_message();
  EXPECT_THAT(completed_lines(c, refused.lease_id()), IsEmpty()) << c.log();

  // The node retries the refused report.
  const grpc::Status retry =
      report_progress(c.stub(), "node-0", refused.lease_id(), refused.range().end_id());
  EXPECT_NE(retry.error_code(), grpc::StatusCode::NOT_FOUND) << retry.error_message();
  if (retry.ok()) {
    EXPECT_THAT(completed_lines(c, refused.lease_id()), SizeIs(1)) << c.log();
    EXPECT_THAT(completed_in(nlohmann::json::parse(file_text(state_path(c)))),
                Contains(refused_range));
  }
}

// What a node was told of the reports that complete one lease, in order.
struct CompletionAnswers {
  Range range;
  std::vector<grpc::Status> answers;

  bool ok() const {
    return std::any_of(answers.begin(), answers.end(),
                       [](const grpc::Status& s) { return s.ok(); });
  }
  // Told only that the coordinator did not lead, or that the change is lost (a retry may then
  // find the lease gone): nothing it said may have been stored.
  bool only_not_stored() const {
    bool refused = false;
    for (const grpc::Status& s : answers) {
      if ((s.error_code() == grpc::StatusCode::FAILED_PRECONDITION &&
           s.error_message().starts_with("not leader for ")) ||
          (s.error_code() == grpc::StatusCode::INTERNAL &&
           s.error_message().find("holds no save of this change") != std::string::npos)) {
        refused = true;
      } else if (s.error_code() != grpc::StatusCode::NOT_FOUND) {
        return false;
      }
    }
    return refused;
  }
};

// The answers of every completing report of a run, from every node.
struct Completions {
  std::mutex mu;
  std::vector<CompletionAnswers> all;

  void add(CompletionAnswers c) {
    std::lock_guard lock(mu);
    all.push_back(std::move(c));
  }
};

// Whether a call should go to another coordinator: this one does not lead, or did not answer.
bool elsewhere(const grpc::Status& s) {
  return (s.error_code() == grpc::StatusCode::FAILED_PRECONDITION &&
          s.error_message().starts_with("not leader for ")) ||
         s.error_code() == grpc::StatusCode::UNAVAILABLE ||
         s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
}

// Node `index` of a job served by `coordinators` until `until`: a lease at a time, reported in
// four steps after a moment of work each, the last completing it; a call that one coordinator
// does not take goes to the next. A completing report is retried until it is answered OK or its
// lease is gone; every answer is recorded.
void complete_in_steps(const std::vector<CoordinatorProcess*>& coordinators, int index,
                       Clock::time_point until, Completions& completions) {
  const std::string node = "node-" + std::to_string(index);
  const milliseconds work(20 * (index % 8 + 1));
  std::vector<std::unique_ptr<v0::Coordinator::Stub>> stubs;
  for (CoordinatorProcess* c : coordinators) {
    stubs.push_back(v0::Coordinator::NewStub(c->make_channel()));
  }
  std::size_t at = 0;
  auto next = [&] { at = (at + 1) % stubs.size(); };
  while (Clock::now() < until && !register_node(*stubs[at], node).status.ok()) {
    next();
    std::this_thread::sleep_for(milliseconds(20));
  }
  while (Clock::now() < until) {
    auto granted = request_lease(*stubs[at], node, 1);
    if (!granted.status.ok() || granted.msg.leases().empty()) {
      if (elsewhere(granted.status)) next();
      std::this_thread::sleep_for(milliseconds(20));
      continue;
    }
    const v0::Lease& l = granted.msg.leases(0);
    const std::uint64_t start = l.range().start_id();
    const std::uint64_t end = l.range().end_id();
    for (std::uint64_t step = 1; step <= 3; ++step) {
      std::this_thread::sleep_for(work);
      const grpc::Status s =
          report_progress(*stubs[at], node, l.lease_id(), start + (end - start) * step / 4);
      if (elsewhere(s)) next();
    }
    std::this_thread::sleep_for(work);
    CompletionAnswers told{{start, end}, {}};
    while (Clock::now() < until + std::chrono::seconds(5)) {
      const grpc::Status s = report_progress(*stubs[at], node, l.lease_id(), end);
      told.answers.push_back(s);
      if (s.ok() || s.error_code() == grpc::StatusCode::NOT_FOUND) break;
      if (elsewhere(s)) next();
      std::this_thread::sleep_for(milliseconds(20));
    }
    completions.add(std::move(told));
  }
}

// Reports complete leases while their appends wait for a slow lease-log disk (300 ms a sync) and
// the leader is stopped for 1.2 to 2.6 s every 1 to 2 s, longer than its 1 s lease: leaderships
// end with appends and saves under way. A completing report is told OK exactly when the final
// state file holds its range: a report told only that the coordinator does not lead was not
// stored by any save, and every report told OK was. With one coordinator and with three.
// QZ4_E2E_STOPS_SECONDS runs longer.
TEST(LeaseLogLeadership, CompletionsAnsweredAtALeadershipsEndAreWhatTheStateFileHolds) {
  const int seconds = env_number("QZ4_E2E_STOPS_SECONDS", 25);
  constexpr int kNodes = 16;
  for (const int count : {1, 3}) {
    SCOPED_TRACE(std::to_string(count) + " coordinators");
    std::vector<std::unique_ptr<CoordinatorProcess>> owned;
    std::vector<CoordinatorProcess*> coordinators;
    for (int i = 0; i < count; ++i) {
      owned.push_back(std::make_unique<CoordinatorProcess>());
      coordinators.push_back(owned.back().get());
    }
    CoordinatorProcess& first = *coordinators[0];
    const std::string slowed = shim_dir(first) + "/lease_logs/";
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> args = {
          "--manifest-hash",   kHash,    "--dev-total-samples",    "1000000",
          "--dev-block-size",  "100",    "--world-size",           std::to_string(kNodes),
          "--lease-ttl-ms",    "600000", "--ha-leader-id",         "coord-" + std::to_string(i),
          "--ha-lease-ttl-ms", "1000",   "--ha-renew-interval-ms", "200"};
      if (i > 0) args = sharing(first, args);
      ASSERT_TRUE(coordinators[i]->start(
          args,
          shim_env({{"FS_SHIM_SLOW_SYNC_MS", "300"}, {"FS_SHIM_SLOW_SYNC_PATH_PART", slowed}})));
    }
    const std::string lease = lease_path(first);
    Completions completions;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    {
      std::jthread stops([&] {
        std::mt19937 rng(7 + count);
        while (Clock::now() < until) {
          std::this_thread::sleep_for(
              milliseconds(std::uniform_int_distribution<int>(1000, 2000)(rng)));
          const std::string leader = lease_field(file_text(lease), "leader_id");
          CoordinatorProcess* stopped = coordinators[0];
          for (int i = 0; i < count; ++i) {
            if (leader == "coord-" + std::to_string(i)) stopped = coordinators[i];
          }
          stopped->pause();
          std::this_thread::sleep_for(
              milliseconds(std::uniform_int_distribution<int>(1200, 2600)(rng)));
          stopped->resume();
        }
      });
      std::vector<std::jthread> nodes;
      for (int i = 0; i < kNodes; ++i) {
        nodes.emplace_back([&, i] { complete_in_steps(coordinators, i, until, completions); });
      }
    }
    // Every coordinator runs; the leader's state file is the final word.
    std::this_thread::sleep_for(milliseconds(500));
    const std::vector<Range> stored =
        completed_in(nlohmann::json::parse(file_text(state_path(first))));
    int acknowledged = 0, refused = 0;
    for (const CompletionAnswers& c : completions.all) {
      std::string told;
      for (const grpc::Status& s : c.answers) {
        told += std::to_string(s.error_code()) + " " + s.error_message() + "\n";
      }
      if (c.ok()) {
        ++acknowledged;
        EXPECT_THAT(stored, Contains(c.range)) << "acknowledged and lost:\n" << told;
      } else if (c.only_not_stored()) {
        ++refused;
        EXPECT_THAT(stored, Not(Contains(c.range))) << "told not stored, yet stored:\n" << told;
      }
    }
    std::map<std::string, int> kinds;
    for (const CompletionAnswers& c : completions.all) {
      for (const grpc::Status& s : c.answers) {
        ++kinds[std::to_string(s.error_code()) + " " + s.error_message().substr(0, 60)];
      }
    }
    for (const auto& [k, n] : kinds) std::cout << n << " x " << k << "\n";
    EXPECT_GT(acknowledged, kNodes);
    std::cout << count << " coordinators: " << acknowledged << " completions acknowledged, "
              << refused << " told only that they were not stored\n";
  }
}

}  // namespace
}  // namespace qz4::e2e
