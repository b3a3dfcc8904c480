// Leadership over the wire: two coordinators on one root elect one write leader and the other
// takes over when it dies; a leader that stood still never writes after a takeover; stopped
// followers, short lease lifetimes, unreadable lease files, and followers that restart with the
// leader's process id.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "calls.h"
#include "coordinator_process.h"
#include "ha_support.h"

namespace qz4::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Clock = std::chrono::steady_clock;

template <typename Leases>
std::vector<Range> ranges_of(const Leases& leases) {
  std::vector<Range> out;
  for (const v0::Lease& l : leases) out.push_back({l.range().start_id(), l.range().end_id()});
  return out;
}

TEST(Leadership, FollowerIsFencedAndTakesOverWhenTheLeaderDies) {
  const std::vector<std::string> ha = {"--ha-lease-ttl-ms", "1000", "--ha-renew-interval-ms",
                                       "200"};
  CoordinatorProcess a;
  CoordinatorProcess b;
  std::vector<std::string> args_a = job_args(ha);
  args_a.insert(args_a.end(), {"--ha-leader-id", "coord-a"});
  std::vector<std::string> args_b = job_args(ha);
  args_b.insert(args_b.end(),
                {"--ha-leader-id", "coord-b", "--manifest-store-root", a.store_root()});
  ASSERT_TRUE(a.start(args_a));
  ASSERT_TRUE(b.start(args_b));
  const std::string lease = lease_path(a);

  EXPECT_THAT(a.log_lines_with(
                  {"leader lease acquired", "leader_id=coord-a", "term=1", "lease_path=" + lease}),
              SizeIs(1))
      << a.log();
  EXPECT_THAT(b.log_lines_with({"leader lease acquired"}), IsEmpty()) << b.log();
  EXPECT_THAT(b.log_lines_with({"coordinator started as follower; mutating APIs fenced",
                                "leader_id=coord-b observed_term=1 observed_leader_id=\"coord-a\" "
                                "lease_path=" +
                                    lease}),
              SizeIs(1))
      << b.log();
  EXPECT_THAT(a.log_lines_with({"coordinator started as follower"}), IsEmpty());
  // The follower started from the file the leader had just written.
  EXPECT_THAT(b.log_lines_with({"applied durable coordinator snapshot reason=startup write_term=1",
                                "nodes=0 live_leases=0"}),
              SizeIs(1))
      << b.log();

  // The follower refuses every mutating call before counting it; reads still answer.
  auto refused = register_node(b.stub(), "node-a");
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.status.error_message(),
            "not leader for mutating operation (self_id=coord-b, local_term=0, observed_term=1)");
  EXPECT_TRUE(not_leader(heartbeat(b.stub(), "node-a", unix_ms())));
  EXPECT_TRUE(not_leader(request_lease(b.stub(), "node-a", 1).status));
  auto follower_view = job_snapshot(b.stub());
  ASSERT_TRUE(follower_view.status.ok()) << follower_view.status.error_message();
  EXPECT_EQ(follower_view.msg.counters().register_total(), 0u);

  // The leader serves the job.
  for (const char* node : {"node-a", "node-b"}) {
    auto r = while_fenced([&] { return register_node(a.stub(), node); });
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  }
  auto la = while_fenced([&] { return request_lease(a.stub(), "node-a", 2); });
  ASSERT_TRUE(la.status.ok()) << la.status.error_message();
  ASSERT_THAT(la.msg.leases(), SizeIs(2));
  auto lb = while_fenced([&] { return request_lease(a.stub(), "node-b", 1); });
  ASSERT_TRUE(lb.status.ok()) << lb.status.error_message();
  ASSERT_THAT(lb.msg.leases(), SizeIs(1));
  const v0::Lease done = la.msg.leases(0);
  ASSERT_TRUE(while_fenced([&] {
                return report_progress(a.stub(), "node-a", done.lease_id(), done.range().end_id());
              }).ok());
  auto leader_view = job_snapshot(a.stub());
  ASSERT_TRUE(leader_view.status.ok());

  a.kill();

  // The follower takes over once the dead leader's expiry has passed; its first write reloads
  // what the leader stored, so node-a, registered only on the old leader, is known.
  const auto killed_at = Clock::now();
  const std::uint64_t beat_time = unix_ms();
  const grpc::Status beat = while_fenced([&] { return heartbeat(b.stub(), "node-a", beat_time); },
                                         std::chrono::seconds(5));
  ASSERT_TRUE(beat.ok()) << beat.error_code() << " " << beat.error_message() << "\n" << b.log();
  EXPECT_LT(Clock::now() - killed_at, std::chrono::seconds(3));
  const std::string lease_text = file_text(lease);
  EXPECT_EQ(lease_field(lease_text, "term"), "2") << lease_text;
  EXPECT_EQ(lease_field(lease_text, "leader_id"), "coord-b") << lease_text;
  // The call or the maintenance tick, whichever passed the fence first, reloaded once.
  EXPECT_THAT(b.log_lines_with({"applied durable coordinator snapshot reason=leader_term_change "
                                "write_term=1",
                                "nodes=2 live_leases=2", "completed_ranges=1"}),
              SizeIs(1))
      << b.log();

  auto taken = job_snapshot(b.stub());
  ASSERT_TRUE(taken.status.ok());
  EXPECT_EQ(taken.msg.registered_nodes(), 2u);
  EXPECT_TRUE(taken.msg.job_ready());
  EXPECT_EQ(ranges_of(taken.msg.leases()), ranges_of(leader_view.msg.leases()));
  EXPECT_EQ(taken.msg.counters().register_total(), 2u);
  EXPECT_EQ(taken.msg.counters().leases_granted_total(), 3u);
  EXPECT_EQ(taken.msg.counters().heartbeat_total(),
            leader_view.msg.counters().heartbeat_total() + 1);
  ASSERT_THAT(taken.msg.nodes(), SizeIs(2));
  EXPECT_EQ(taken.msg.nodes(0).node_id(), "node-a");
  EXPECT_EQ(taken.msg.nodes(0).last_heartbeat_unix_time_ms(), beat_time);

  // The job goes on: a lease the old leader granted completes here, new leases continue its ids.
  const v0::Lease& held = lb.msg.leases(0);
  ASSERT_TRUE(report_progress(b.stub(), "node-b", held.lease_id(), held.range().end_id()).ok());
  auto next = request_lease(b.stub(), "node-b", 1);
  ASSERT_TRUE(next.status.ok()) << next.status.error_message();
  ASSERT_THAT(next.msg.leases(), SizeIs(1));
  EXPECT_EQ(next.msg.leases(0).lease_id(), "lease-3");
  EXPECT_THAT(b.log_lines_with({"reason=leader_term_change"}), SizeIs(1));

  // The new leader's writes carry its term.
  const nlohmann::json stored = nlohmann::json::parse(file_text(state_path(a)));
  EXPECT_EQ(stored.at("write_term"), 2);
  EXPECT_THAT(completed_in(stored),
              ElementsAre(Range{done.range().start_id(), done.range().end_id()},
                          Range{held.range().start_id(), held.range().end_id()}));
}

// Two coordinators of one job in blocks of ten samples, for two ranks, with a short leader lease
// (1.5 s, renewed every 300 ms) and the lease log off: every recovery is the state file's doing.
std::vector<std::string> pair_args(const std::string& id, const std::string& samples,
                                   std::vector<std::string> extra) {
  std::vector<std::string> args = {
      "--manifest-hash",   kHash,  "--dev-total-samples",    samples, "--dev-block-size", "10",
      "--world-size",      "2",    "--lease-ttl-ms",         "60000", "--lease-log-path", "none",
      "--ha-lease-ttl-ms", "1500", "--ha-renew-interval-ms", "300",   "--ha-leader-id",   id};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Records the ids of the leases a RequestLease granted.
void note_granted(std::vector<std::string>& ids, const Reply<v0::RequestLeaseResponse>& r) {
  for (const v0::Lease& l : r.msg.leases()) ids.push_back(l.lease_id());
}

// Starts A, then B on A's root, with `samples` samples. A leads under term 1, registers both
// nodes and grants node-a one lease.
void start_pair_with_a_lease(CoordinatorProcess& a, CoordinatorProcess& b,
                             const std::string& samples, std::vector<std::string>& lease_ids) {
  ASSERT_TRUE(a.start(pair_args("coord-a", samples, {})));
  ASSERT_TRUE(b.start(pair_args("coord-b", samples, {"--manifest-store-root", a.store_root()})));
  for (const char* node : {"node-a", "node-b"}) {
    auto r = while_fenced([&] { return register_node(a.stub(), node); });
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  }
  auto la = while_fenced([&] { return request_lease(a.stub(), "node-a", 1); });
  ASSERT_TRUE(la.status.ok()) << la.status.error_message();
  note_granted(lease_ids, la);
}

// B takes over under term 2 once A's lease has run out, grants node-b one lease (`*done`) and
// acknowledges its completion, which the state file then holds under term 2.
void take_over_and_complete(CoordinatorProcess& b, const std::string& state,
                            std::vector<std::string>& lease_ids, v0::Lease* done) {
  const grpc::Status beat = while_fenced([&] { return heartbeat(b.stub(), "node-b", unix_ms()); },
                                         std::chrono::seconds(5));
  ASSERT_TRUE(beat.ok()) << beat.error_message() << "\n" << b.log();
  auto lb = request_lease(b.stub(), "node-b", 1);
  ASSERT_TRUE(lb.status.ok()) << lb.status.error_message();
  ASSERT_THAT(lb.msg.leases(), SizeIs(1));
  note_granted(lease_ids, lb);
  *done = lb.msg.leases(0);
  ASSERT_TRUE(report_progress(b.stub(), "node-b", done->lease_id(), done->range().end_id()).ok());
  ASSERT_EQ(nlohmann::json::parse(file_text(state)).at("write_term"), 2);
}

// A leader that stood still past its lease lifetime while another coordinator took over never
// writes when it runs again: not from a tick, not from a call that reached it meanwhile, and not
// from a save it was in the middle of. When the other one dies and it takes over again, it starts
// from what the other one stored.
TEST(Leadership, PausedLeaderNeverWritesAfterATakeover) {
  for (int round = 0; round < 4; ++round) {
    const bool during_saves = round % 2 == 1;
    SCOPED_TRACE(during_saves ? "stopped while saving" : "stopped while idle");
    CoordinatorProcess a;
    CoordinatorProcess b;
    std::vector<std::string> lease_ids;
    // 20,000 blocks: every save rewrites about a megabyte, so a stop often lands inside one.
    ASSERT_NO_FATAL_FAILURE(start_pair_with_a_lease(a, b, "200000", lease_ids));
    const std::string state = state_path(a);
    const std::string lease = lease_path(a);

    // A stops, possibly in the middle of the saves of a stream of heartbeats.
    std::atomic<bool> beating{during_saves};
    std::jthread beats([&] {
      while (beating.load()) (void)heartbeat(a.stub(), "node-a", unix_ms());
    });
    if (during_saves) std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
    pause_outside_lease_locks(a, lease);
    const auto stopped_at = Clock::now();
    beating = false;
    // A call that reaches A while it stands still.
    Reply<v0::RequestLeaseResponse> queued;
    std::jthread queued_call([&] { queued = request_lease(a.stub(), "node-b", 1); });

    // B takes over under term 2, grants a lease and acknowledges its completion.
    v0::Lease done;
    ASSERT_NO_FATAL_FAILURE(take_over_and_complete(b, state, lease_ids, &done));
    // A stands still well past its lease lifetime.
    std::this_thread::sleep_until(stopped_at + std::chrono::milliseconds(2500));

    // B stands still from here on, so every change of the file can only be A's.
    b.pause();
    const std::string written_by_b = file_text(state);
    a.resume();
    queued_call.join();
    beats.join();
    EXPECT_TRUE(not_leader(queued.status))
        << queued.status.error_code() << " " << queued.status.error_message();
    note_granted(lease_ids, queued);
    const auto watch_until = Clock::now() + std::chrono::milliseconds(1200);  // a tick or more
    while (Clock::now() < watch_until) {
      const std::string now_stored = file_text(state);
      ASSERT_TRUE(now_stored == written_by_b)
          << "A wrote after it resumed: write_term "
          << nlohmann::json::parse(now_stored).at("write_term") << "\n"
          << a.log();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // B dies.
    b.kill();
    // A takes over under term 3 and starts from B's state.
    auto more =
        while_fenced([&] { return request_lease(a.stub(), "node-a", 2); }, std::chrono::seconds(5));
    ASSERT_TRUE(more.status.ok()) << more.status.error_message() << "\n" << a.log();
    note_granted(lease_ids, more);
    EXPECT_EQ(lease_field(file_text(lease), "term"), "3");
    EXPECT_THAT(
        a.log_lines_with({"applied durable coordinator snapshot reason=leader_term_change"}),
        ElementsAre(HasSubstr("write_term=2")))
        << a.log();
    const std::string completed = "\nC " + std::to_string(done.range().start_id()) + " " +
                                  std::to_string(done.range().end_id()) + "\n";
    EXPECT_THAT(resume_token(a.stub()), HasSubstr(completed));
    const nlohmann::json stored = nlohmann::json::parse(file_text(state));
    EXPECT_EQ(stored.at("write_term"), 3);
    EXPECT_THAT(completed_in(stored),
                ElementsAre(Range{done.range().start_id(), done.range().end_id()}));
    std::vector<std::string> unique = lease_ids;
    std::sort(unique.begin(), unique.end());
    EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end())
        << ::testing::PrintToString(lease_ids);
    EXPECT_THAT(lease_ids, SizeIs(4));
  }
}

// Stops `c` while it writes a save of the state file `state` (its temporary file exists), but
// outside the lease locks; at a moment outside the lease locks when no save is caught.
void pause_inside_a_save(CoordinatorProcess& c, const std::string& state,
                         const std::string& lease) {
  const std::string dir = fs::path(state).parent_path().string();
  std::mt19937 rng(5);
  for (int attempt = 0; attempt < 500; ++attempt) {
    c.pause();
    bool saving = false;
    for (const auto& e : fs::directory_iterator(dir)) {
      saving = saving || e.path().filename().string().ends_with(".tmp");
    }
    if (saving && !fs::exists(lease + ".update_lock") && !lease_locked_by_another(lease)) return;
    c.resume();
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution(0, 2000)(rng)));
  }
  pause_outside_lease_locks(c, lease);
}

// The other leader's acknowledged work survives when a leader that stood still in the middle of
// its saves takes the lease back after the other one died: its own older state is never saved
// under the new term, and it starts from what the other one stored.
TEST(Leadership, RetakenLeaseStartsFromWhatTheOtherLeaderStored) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    CoordinatorProcess a;
    CoordinatorProcess b;
    std::vector<std::string> lease_ids;
    // 200 blocks: a small document takes less to build than to write, so the document after the
    // one being written is built only once that write ends, after A's lease task may already
    // have taken the lease back.
    ASSERT_NO_FATAL_FAILURE(start_pair_with_a_lease(a, b, "2000", lease_ids));
    const std::string state = state_path(a);
    const std::string lease = lease_path(a);

    // A stops while it writes a save, with heartbeats of several clients waiting for the next
    // one: changes of its own wait to be saved.
    std::atomic<bool> beating{true};
    std::vector<std::jthread> beats;
    for (int i = 0; i < 4; ++i) {
      beats.emplace_back([&] {
        while (beating.load()) (void)heartbeat(a.stub(), "node-a", unix_ms());
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
    pause_inside_a_save(a, state, lease);
    beating = false;

    // B takes over under term 2, grants a lease and acknowledges its completion; then B dies.
    v0::Lease done;
    ASSERT_NO_FATAL_FAILURE(take_over_and_complete(b, state, lease_ids, &done));
    const Range done_range{done.range().start_id(), done.range().end_id()};
    b.kill();
    // B's lease runs out, so that A's lease task takes the lease back as soon as A runs again,
    // while its own saves are still pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    a.resume();
    beats.clear();

    // Whatever A writes from now on holds B's completion.
    std::string last;
    const auto watch_until = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < watch_until) {
      std::string now_stored = file_text(state);
      if (now_stored != last) {
        const nlohmann::json doc = nlohmann::json::parse(now_stored);
        ASSERT_THAT(completed_in(doc), ::testing::Contains(done_range))
            << "A saved a state without B's completion: write_term " << doc.at("write_term") << "\n"
            << a.log();
        last = std::move(now_stored);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    auto more =
        while_fenced([&] { return request_lease(a.stub(), "node-a", 2); }, std::chrono::seconds(5));
    ASSERT_TRUE(more.status.ok()) << more.status.error_message() << "\n" << a.log();
    note_granted(lease_ids, more);
    EXPECT_EQ(lease_field(file_text(lease), "term"), "3");
    EXPECT_THAT(
        a.log_lines_with({"applied durable coordinator snapshot reason=leader_term_change"}),
        ElementsAre(HasSubstr("write_term=2")))
        << a.log();
    const std::string completed =
        "\nC " + std::to_string(done_range.start) + " " + std::to_string(done_range.end) + "\n";
    EXPECT_THAT(resume_token(a.stub()), HasSubstr(completed));
    const nlohmann::json stored = nlohmann::json::parse(file_text(state));
    EXPECT_EQ(stored.at("write_term"), 3);
    EXPECT_THAT(completed_in(stored), ElementsAre(done_range));
    std::vector<std::string> unique = lease_ids;
    std::sort(unique.begin(), unique.end());
    EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end())
        << ::testing::PrintToString(lease_ids);
  }
}

// Stops `c` at a random moment, preferably while it holds the update lock or the lease's lock:
// inside its own lease attempt.
void pause_preferably_inside_lease_locks(CoordinatorProcess& c, const std::string& lease,
                                         const std::string& leader_id, std::mt19937& rng) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    c.pause();
    const bool holds_update_lock = fs::exists(lease + ".update_lock") &&
                                   file_text(lease + ".update_lock").starts_with(leader_id + " ");
    if (holds_update_lock || lease_locked_by_another(lease)) return;
    c.resume();
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution(0, 3000)(rng)));
  }
  c.pause();
}

// A follower stopped at any moment, inside its own lease attempt included, costs the leader
// nothing: for three lease lifetimes every call is answered at once.
TEST(Leadership, StoppedFollowerNeverStallsTheLeader) {
  auto args_for = [](const std::string& id, const std::string& renew, const std::string& root) {
    std::vector<std::string> args = job_args(
        {"--ha-leader-id", id, "--ha-lease-ttl-ms", "1500", "--ha-renew-interval-ms", renew});
    if (!root.empty()) args.insert(args.end(), {"--manifest-store-root", root});
    return args;
  };
  CoordinatorProcess leader;
  ASSERT_TRUE(leader.start(args_for("coord-a", "300", "")));
  CoordinatorProcess follower;
  // Attempts every 2 ms: a stop often lands inside one.
  ASSERT_TRUE(follower.start(args_for("coord-b", "2", leader.store_root())));
  ASSERT_TRUE(register_node(leader.stub(), "node-a").status.ok());
  const std::string lease = lease_path(leader);
  std::mt19937 rng(11);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    pause_preferably_inside_lease_locks(follower, lease, "coord-b", rng);
    const auto until = Clock::now() + std::chrono::milliseconds(4500);
    int calls = 0;
    while (Clock::now() < until) {
      const auto started = Clock::now();
      const grpc::Status s = heartbeat(leader.stub(), "node-a", unix_ms());
      const auto took = Clock::now() - started;
      ASSERT_TRUE(s.ok()) << "call " << calls << ": " << s.error_code() << " " << s.error_message();
      ASSERT_LT(took, std::chrono::milliseconds(750) * kSanitizerSlowdown)
          << "call " << calls << " took "
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      ++calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    follower.resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(lease_field(file_text(lease), "term"), "1");
}

// A lease lifetime shorter than start-up lets the leadership lapse between the first attempt
// and the first snapshot's rename: the coordinator serves on as a follower instead of ending.
// Where the lapse falls depends on the build's speed, so a range of lifetimes is tried, 0 and 1
// ms among them; the job's first snapshot is about a megabyte.
TEST(Leadership, LeaseLifetimeShorterThanStartUpDoesNotEndIt) {
  for (const char* ttl : {"0", "1", "10", "20", "30", "40", "60", "80"}) {
    SCOPED_TRACE(std::string("ttl ") + ttl);
    CoordinatorProcess c;
    ASSERT_TRUE(
        c.start({"--manifest-hash", kHash, "--dev-total-samples", "200000", "--dev-block-size",
                 "10", "--world-size", "2", "--lease-log-path", "none", "--ha-lease-ttl-ms", ttl}))
        << c.err();
    auto snap = job_snapshot(c.stub());
    ASSERT_TRUE(snap.status.ok()) << snap.status.error_message();
    EXPECT_TRUE(c.running());
  }
}

// Followers' attempts hold the update lock now and then; a leader's renewal that finds it busy
// keeps leading on its valid lease, so no call of its clients is refused meanwhile.
TEST(Leadership, FollowersAttemptsNeverFenceTheLeader) {
  auto args_for = [](const std::string& id, const std::string& root) {
    std::vector<std::string> args = job_args(
        {"--ha-leader-id", id, "--ha-lease-ttl-ms", "5000", "--ha-renew-interval-ms", "5"});
    if (!root.empty()) args.insert(args.end(), {"--manifest-store-root", root});
    return args;
  };
  CoordinatorProcess leader;
  ASSERT_TRUE(leader.start(args_for("coord-a", "")));
  std::vector<std::unique_ptr<CoordinatorProcess>> followers;
  for (const char* id : {"coord-b", "coord-c", "coord-d"}) {
    followers.push_back(std::make_unique<CoordinatorProcess>());
    ASSERT_TRUE(followers.back()->start(args_for(id, leader.store_root())));
  }
  ASSERT_TRUE(register_node(leader.stub(), "node-a").status.ok());
  int refused = 0;
  for (int i = 0; i < 400; ++i) {
    const grpc::Status s = heartbeat(leader.stub(), "node-a", unix_ms());
    if (not_leader(s)) ++refused;
    ASSERT_TRUE(s.ok() || not_leader(s)) << s.error_message();
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(lease_field(file_text(lease_path(leader)), "term"), "1");
}

// A leader lease reached through a symbolic link is the file the link leads to: renewals replace
// that file and leave the link, its locks lie beside it, and a coordinator that names the file
// itself follows the one that names it through the link, instead of leading beside it.
TEST(Leadership, LeaseThroughASymbolicLinkIsTheFileItLeadsTo) {
  CoordinatorProcess a;
  const std::string dir = fs::canonical(a.temp_dir()).string();
  fs::create_directories(dir + "/real");
  fs::create_directories(dir + "/links");
  const std::string link = dir + "/links/lease";
  const std::string file = dir + "/real/lease";
  fs::create_symlink("../real/lease", link);
  std::vector<std::string> args_a = ha_job_args("coord-a", "5000", "100", "1");
  args_a.insert(args_a.end(), {"--ha-lease-path", link});
  ASSERT_TRUE(a.start(args_a));
  EXPECT_THAT(a.log_lines_with({"leader lease acquired", "lease_path=" + file}), SizeIs(1))
      << a.log();

  CoordinatorProcess b;
  std::vector<std::string> args_b = sharing(a, ha_job_args("coord-b", "5000", "100", "1"));
  args_b.insert(args_b.end(), {"--ha-lease-path", file});
  ASSERT_TRUE(b.start(args_b));
  EXPECT_THAT(b.log_lines_with({"coordinator started as follower", "observed_term=1",
                                "observed_leader_id=\"coord-a\"", "lease_path=" + file}),
              SizeIs(1))
      << b.log();
  // Renewals all the while: the link stays, and the lease stays A's.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(lease_field(file_text(file), "leader_id"), "coord-a");
  EXPECT_TRUE(not_leader(register_node(b.stub(), "node-a").status));
  auto registered = while_fenced([&] { return register_node(a.stub(), "node-a"); });
  EXPECT_TRUE(registered.status.ok()) << registered.status.error_message();
}

TEST(Leadership, UnreadableLeaseFileFencesUntilMended) {
  CoordinatorProcess coord;
  const std::string lease = lease_path(coord);
  put_file(lease, "garbage\n");
  ASSERT_TRUE(
      coord.start(job_args({"--ha-leader-id", "coord-x", "--ha-renew-interval-ms", "100"})));
  EXPECT_THAT(
      coord.log_lines_with({"ERROR", "leader lease initial tick failed; mutating APIs fenced",
                            "error=invalid leader lease line: garbage", "leader_id=coord-x",
                            "lease_path=" + lease}),
      SizeIs(1))
      << coord.log();

  auto refused = register_node(coord.stub(), "node-a");
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.status.error_message(),
            "not leader for mutating operation (self_id=coord-x, local_term=0, observed_term=0)");
  auto view = job_snapshot(coord.stub());
  ASSERT_TRUE(view.status.ok()) << view.status.error_message();
  EXPECT_EQ(view.msg.counters().register_total(), 0u);
  // The task keeps failing and never rewrites a lease it cannot read.
  EXPECT_TRUE(coord.wait_for_log(
      {"leader lease tick failed; fencing mutating APIs until leadership recovers",
       "error=invalid leader lease line: garbage", "lease_path=" + lease},
      std::chrono::seconds(2)))
      << coord.log();
  EXPECT_EQ(file_text(lease), "garbage\n");

  // Removing the file lets the next attempt acquire term 1, and the coordinator serves.
  fs::remove(lease);
  auto accepted = while_fenced([&] { return register_node(coord.stub(), "node-a"); });
  ASSERT_TRUE(accepted.status.ok()) << accepted.status.error_message();
  EXPECT_EQ(lease_field(file_text(lease), "term"), "1");
  EXPECT_EQ(lease_field(file_text(lease), "leader_id"), "coord-x");
}

// unshare(1) with a new process-id namespace, in which the coordinator runs as process 1 as it
// does in a container; an empty reason when it works here.
std::string why_no_pid_namespace() {
  if (!fs::exists("/usr/bin/unshare")) return "/usr/bin/unshare is missing";
  const int status =
      std::system("/usr/bin/unshare --pid --fork --kill-child /bin/true 2>/dev/null");
  if (status != 0) return "unshare --pid is refused here (status " + std::to_string(status) + ")";
  return {};
}

// Two coordinators of one job in containers: both are process 1, and their saves' temporary
// files carry the same process id. Every start-up of the follower clears dead temporary files;
// it must never take the leader's live one, whose rename would then fail and fail the calls that
// save covers.
TEST(Leadership, FollowerStartUpsWithTheLeadersProcessIdLeaveItsSavesAlone) {
  if (const std::string why = why_no_pid_namespace(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> in_container = {"/usr/bin/unshare", "--pid", "--fork",
                                                 "--kill-child"};
  CoordinatorProcess leader;
  leader.set_wrapper(in_container);
  ASSERT_TRUE(leader.start(job_args({"--ha-leader-id", "coord-a"})));
  ASSERT_TRUE(register_node(leader.stub(), "node-a").status.ok());
  ASSERT_TRUE(register_node(leader.stub(), "node-b").status.ok());

  // A steady load: every heartbeat is a save.
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::mutex failures_mu;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  const auto give_up = Clock::now() + std::chrono::seconds(120);
  for (const char* node : {"node-a", "node-b", "node-a", "node-b"}) {
    clients.emplace_back([&, node] {
      auto stub = v0::Coordinator::NewStub(leader.make_channel());
      for (int i = 0; i < 20000 && !stop.load() && Clock::now() < give_up; ++i) {
        const grpc::Status s = heartbeat(*stub, node, unix_ms());
        ++calls;
        if (!s.ok()) {
          std::lock_guard lock(failures_mu);
          failures.push_back(std::to_string(s.error_code()) + " " + s.error_message());
        }
      }
    });
  }

  CoordinatorProcess follower;
  follower.set_wrapper(in_container);
  const Env same_home = {{"HOME", leader.temp_dir()}};
  const std::vector<std::string> follower_args =
      job_args({"--ha-leader-id", "coord-b", "--manifest-store-root", leader.store_root()});
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(follower.start(follower_args, same_home));
    follower.kill();
  }
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_GT(calls.load(), 0);
  EXPECT_THAT(failures, IsEmpty()) << calls.load() << " calls";
}

}  // namespace
}  // namespace qz4::e2e
