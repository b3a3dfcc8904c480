// Leadership faults after which a node must never have been told OK for a change that is lost: a
// leader that stood still past its lease and reloaded while saves were pending, a lease file that
// was deleted (terms start again at 1), two processes under one leader id, and a leader killed
// inside its renewal, which must not stall the job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "calls.h"
#include "coordinator_process.h"
#include "ha_support.h"
#include "ledger.h"

namespace qz4::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Clock = std::chrono::steady_clock;

// One coordinator's job of `samples` samples in blocks of ten for `world` ranks, with a short
// leader lease.
std::vector<std::string> short_lease_args(const std::string& id, const std::string& samples,
                                          const std::string& ttl_ms, const std::string& world,
                                          std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {
      "--manifest-hash",   kHash,  "--dev-total-samples",    samples, "--dev-block-size", "10",
      "--world-size",      world,  "--lease-ttl-ms",         "60000", "--lease-log-path", "none",
      "--ha-lease-ttl-ms", ttl_ms, "--ha-renew-interval-ms", "100",   "--ha-leader-id",   id};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The state file once the leader has saved everything it acknowledged: one more heartbeat is
// answered only after a save that follows every earlier one.
nlohmann::json settled_state(CoordinatorProcess& c, const std::string& node) {
  const grpc::Status beat =
      while_fenced([&] { return heartbeat(c.stub(), node, unix_ms()); }, std::chrono::seconds(10));
  EXPECT_TRUE(beat.ok()) << beat.error_message();
  return nlohmann::json::parse(file_text(state_path(c)));
}

// The only coordinator stands still (as in a VM stall) for longer than its lease lifetime, again
// and again, while four nodes lease, report and heartbeat. Nobody else takes over; each time it
// runs again it takes its own expired lease back under the next term and reloads the state file.
// Changes it made before a stall whose save was still to come are lost by that reload: their
// callers must not be told OK.
TEST(LeaderFaults, StalledLeaderNeverAcknowledgesWhatItsReloadDropped) {
  CoordinatorProcess c;
  ASSERT_TRUE(c.start(short_lease_args("coord-a", "10000", "400", "4")));
  std::atomic<std::uint64_t> ticks{0};
  std::vector<Journal> journals(4);
  std::atomic<bool> stop{false};
  std::vector<std::thread> nodes;
  for (int i = 0; i < 4; ++i) {
    nodes.emplace_back(
        [&, i] { run_node(c.stub(), "node-" + std::to_string(i), ticks, journals[i], stop); });
  }
  std::mt19937 rng(std::random_device{}());
  const unsigned seed = rng();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 pick(seed);
  // At least 25 stalls, and more while the work done is too little to tell anything (a busy
  // machine): until the state file holds 25 completed ranges.
  auto stored_enough = [&] {
    const std::string text = file_text(state_path(c));
    return !text.empty() && completed_in(nlohmann::json::parse(text)).size() >= 25;
  };
  for (int round = 0; round < 100 && (round < 25 || !stored_enough()); ++round) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(80, 250)(pick)));
    c.pause();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(450, 650)(pick)));
    c.resume();
  }
  stop = true;
  for (std::thread& t : nodes) t.join();
  Journal all;
  for (const Journal& j : journals) all.merge(j);
  EXPECT_GT(all.completed.size(), 20u);
  const nlohmann::json stored = settled_state(c, "node-0");
  EXPECT_THAT(lost_completions(all, completed_in(stored)), IsEmpty());
  EXPECT_THAT(repeated_lease_ids(all), IsEmpty());
  EXPECT_THAT(redelivered(all), IsEmpty());
}

// A leads under term 3. Its lease file is deleted (as an operator does with an empty one) and it
// acquires the lease again under term 1. It stops; B takes the expired lease over under term 2,
// grants a lease and dies; A runs again and takes over under term 3, the term it loaded under
// before. It must start from what B stored all the same.
TEST(LeaderFaults, TermsThatStartAgainStillReload) {
  CoordinatorProcess a;
  CoordinatorProcess b;
  const std::string lease = lease_path(a);
  fs::create_directories(fs::path(lease).parent_path());
  put_file(lease, "v=1\nterm=2\nleader_id=coord-old\nexpires_unix_time_ms=1\n");
  ASSERT_TRUE(a.start(short_lease_args("coord-a", "1000", "1000", "2")));
  EXPECT_THAT(a.log_lines_with({"leader lease acquired", "term=3"}), SizeIs(1)) << a.log();
  for (const char* node : {"node-a", "node-b"}) {
    auto r = while_fenced([&] { return register_node(a.stub(), node); });
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  }
  ASSERT_TRUE(request_lease(a.stub(), "node-a", 1).status.ok());

  // A renewal under way may write the lease again right after it is removed: remove it until
  // an acquire under term 1 follows.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (lease_field(file_text(lease), "term") != "1" && Clock::now() < deadline) {
    fs::remove(lease);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(lease_field(file_text(lease), "term"), "1");
  const grpc::Status beat = while_fenced([&] { return heartbeat(a.stub(), "node-a", unix_ms()); });
  ASSERT_TRUE(beat.ok()) << beat.error_message();

  pause_outside_lease_locks(a, lease);
  ASSERT_TRUE(b.start(
      short_lease_args("coord-b", "1000", "1000", "2", {"--manifest-store-root", a.store_root()})));
  auto granted =
      while_fenced([&] { return request_lease(b.stub(), "node-b", 1); }, std::chrono::seconds(5));
  ASSERT_TRUE(granted.status.ok()) << granted.status.error_message();
  ASSERT_THAT(granted.msg.leases(), SizeIs(1));
  const v0::Lease by_b = granted.msg.leases(0);
  ASSERT_EQ(lease_field(file_text(lease), "term"), "2");
  b.kill();
  a.resume();

  const nlohmann::json stored = settled_state(a, "node-a");
  EXPECT_EQ(lease_field(file_text(lease), "term"), "3");
  std::vector<std::string> live;
  for (const auto& l : stored.at("leases")) live.push_back(l.at("lease_id"));
  EXPECT_THAT(live, ::testing::Contains(by_b.lease_id())) << stored.dump();
  // Nor is B's lease id handed out again.
  auto next = request_lease(a.stub(), "node-a", 1);
  ASSERT_TRUE(next.status.ok()) << next.status.error_message();
  for (const v0::Lease& l : next.msg.leases()) EXPECT_NE(l.lease_id(), by_b.lease_id());
}

// Two coordinators under one leader id (two containers given one host name, each process id 1)
// never both lead: the one that started last takes the lease over, and the other, which finds an
// expiry under its id that it did not write, logs an error naming the id and refuses writes. A
// new process under the id of a dead one (a fast restart) leads at once.
TEST(LeaderFaults, OneLeaderPerLeaderId) {
  CoordinatorProcess a;
  CoordinatorProcess b;
  CoordinatorProcess c;
  ASSERT_TRUE(a.start(short_lease_args("coord-x", "1000", "5000", "2")));
  ASSERT_TRUE(b.start(
      short_lease_args("coord-x", "1000", "5000", "2", {"--manifest-store-root", a.store_root()})));
  ASSERT_TRUE(
      a.wait_for_log({"another coordinator uses the leader id coord-x"}, std::chrono::seconds(5)))
      << a.log();
  EXPECT_THAT(a.log_lines_with({"ERROR", "another coordinator uses the leader id coord-x"}),
              ::testing::Not(IsEmpty()));
  auto refused = register_node(a.stub(), "node-a");
  EXPECT_TRUE(not_leader(refused.status)) << refused.status.error_message();
  auto accepted = register_node(b.stub(), "node-a");
  EXPECT_TRUE(accepted.status.ok()) << accepted.status.error_message();

  // B dies and comes back at once under the same id, well inside its lease's lifetime.
  b.kill();
  ASSERT_TRUE(c.start(
      short_lease_args("coord-x", "1000", "5000", "2", {"--manifest-store-root", a.store_root()})));
  const auto started = Clock::now();
  auto again = while_fenced([&] { return register_node(c.stub(), "node-b"); });
  EXPECT_TRUE(again.status.ok()) << again.status.error_message();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(not_leader(register_node(a.stub(), "node-c").status));
}

// A leader killed inside its renewal leaves its update-lock file behind. The lease's
// lock died with it, so the next attempt knows the file for a dead one's and removes it: the other
// coordinator takes over once the lease has expired, not ten lifetimes later.
TEST(LeaderFaults, LeaderKilledInItsRenewalIsReplacedWithinAboutOneLifetime) {
  CoordinatorProcess a;
  CoordinatorProcess b;
  ASSERT_TRUE(a.start(short_lease_args("coord-a", "1000", "1000", "2")));
  ASSERT_TRUE(b.start(
      short_lease_args("coord-b", "1000", "1000", "2", {"--manifest-store-root", a.store_root()})));
  const std::string lease = lease_path(a);
  ASSERT_TRUE(while_fenced([&] { return register_node(a.stub(), "node-a"); }).status.ok());
  a.kill();
  put_file(lease + ".update_lock", "coord-a 1 2 3");
  const auto killed = Clock::now();
  auto taken =
      while_fenced([&] { return register_node(b.stub(), "node-b"); }, std::chrono::seconds(15));
  ASSERT_TRUE(taken.status.ok()) << taken.status.error_message();
  EXPECT_LT(Clock::now() - killed, std::chrono::milliseconds(2500));
  // Gone: a file there now is one of B's renewals under way.
  EXPECT_NE(file_text(lease + ".update_lock"), "coord-a 1 2 3");
}

}  // namespace
}  // namespace qz4::e2e
