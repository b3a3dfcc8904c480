// A job over the wire: registration and the barrier, leases, progress, heartbeats, the drain,
// the job snapshot and the resume checkpoint; then the maintenance tick's lease expiry and dead
// rank release as a client sees them.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "calls.h"
#include "coordinator_process.h"

namespace qz4::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using Clock = std::chrono::steady_clock;

// The fields of a lease that a test can know in advance. The defaulted equality compares them
// together, so an expected list fails on a wrong lease id or cursor as well as on wrong bounds.
// The stream operator makes a mismatch readable, for example lease-0[0,10)@5.
struct RangeView {
  std::string lease_id;
  std::uint64_t start_id;
  std::uint64_t end_id;
  std::uint64_t cursor;
  friend bool operator==(const RangeView&, const RangeView&) = default;
  friend std::ostream& operator<<(std::ostream& os, const RangeView& r) {
    return os << r.lease_id << "[" << r.start_id << "," << r.end_id << ")@" << r.cursor;
  }
};

// A template, so that the leases of a grant and those of a job snapshot both fit. The order of the
// message is kept, which lets ElementsAre check the order of the grants too. Node id and expiry
// are left out and have to be checked separately.
template <typename Leases>
std::vector<RangeView> ranges_of(const Leases& leases) {
  std::vector<RangeView> out;
  for (const v0::Lease& l : leases) {
    out.push_back({l.lease_id(), l.range().start_id(), l.range().end_id(), l.cursor()});
  }
  return out;
}

// Polls the job snapshot until `done` holds for it, or a few seconds pass.
template <typename Pred>
v0::GetJobSnapshotResponse snapshot_when(v0::Coordinator::Stub& stub, Pred done,
                                         const std::function<void()>& each_round = {}) {
  // Running out of time is not reported here: the last snapshot is returned either way, so callers
  // must check the awaited condition again. The steady clock keeps a wall-clock change from
  // shortening or stretching the wait.
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  v0::GetJobSnapshotResponse snap;
  while (Clock::now() < deadline) {
    // Runs before the snapshot of the same round, so a heartbeat sent here goes out again about
    // every 50 ms plus the time of the calls. The default empty function tests false and is
    // skipped.
    if (each_round) each_round();
    auto r = job_snapshot(stub);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. A failed call marks the test as failed while the polling goes on.
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
    snap = r.msg;
    if (done(snap)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return snap;
}

// One scenario in which each step builds on those before it. The counters checked at the middle
// and at the end include the calls made up to there, so adding or removing a lease request or
// progress report changes the expected totals.
TEST(JobFlow, WholeJobFromRegistrationToDrain) {
  CoordinatorProcess coord;
  // Three blocks: [0,10) [10,20) [20,25); dealt in order, rank 0 gets the first and the third.
  ASSERT_TRUE(coord.start({"--world-size", "2", "--dev-total-samples", "25", "--dev-block-size",
                           "10", "--heartbeat-interval-ms", "700", "--lease-ttl-ms", "60000"}));
  auto& stub = coord.stub();

  // A lower bound for the times the coordinator sets itself: the lease expiries and node-b's
  // registration time. It has to be taken before the first registration.
  const std::uint64_t before_register = unix_ms();
  auto a = register_node(stub, "node-a");
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  EXPECT_EQ(a.msg.assigned_rank(), 0u);
  EXPECT_EQ(a.msg.world_size(), 2u);
  EXPECT_EQ(a.msg.manifest_hash(), "dev");
  EXPECT_EQ(a.msg.heartbeat_interval_ms(), 700u);
  EXPECT_EQ(a.msg.lease_ttl_ms(), 60000u);
  EXPECT_EQ(a.msg.registered_nodes(), 1u);
  EXPECT_FALSE(a.msg.job_ready());
  EXPECT_EQ(a.msg.transition_kind(), "none");

  // Before the barrier a handler status reaches the client unchanged.
  auto early = request_lease(stub, "node-a", 1);
  EXPECT_EQ(early.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(early.status.error_message(), "job not ready (membership barrier)");

  auto b = register_node(stub, "node-b");
  ASSERT_TRUE(b.status.ok()) << b.status.error_message();
  EXPECT_EQ(b.msg.assigned_rank(), 1u);
  EXPECT_EQ(b.msg.registered_nodes(), 2u);
  EXPECT_TRUE(b.msg.job_ready());

  // Five are asked for and two come back: node-b's block is not given to node-a, even though it is
  // still unleased. Lease ids follow the order of the grants, so lease-1 is the short third block,
  // and a fresh cursor stands at its range's start.
  auto la = request_lease(stub, "node-a", 5);
  ASSERT_TRUE(la.status.ok()) << la.status.error_message();
  EXPECT_THAT(ranges_of(la.msg.leases()),
              ElementsAre(RangeView{"lease-0", 0, 10, 0}, RangeView{"lease-1", 20, 25, 20}));
  EXPECT_EQ(la.msg.wait_ms(), 0u);
  EXPECT_FALSE(la.msg.job_drained());
  for (const v0::Lease& l : la.msg.leases()) {
    EXPECT_EQ(l.node_id(), "node-a");
    // The expiry is the grant time plus the 60000 ms lifetime. The grant happened between
    // before_register and now, which gives both bounds without knowing the exact moment.
    EXPECT_GE(l.expires_unix_time_ms(), before_register + 60000);
    EXPECT_LE(l.expires_unix_time_ms(), unix_ms() + 60000);
  }
  auto lb = request_lease(stub, "node-b", 1);
  ASSERT_TRUE(lb.status.ok()) << lb.status.error_message();
  // Lease ids are numbered across the whole job, not per node: node-b's first lease is lease-2.
  EXPECT_THAT(ranges_of(lb.msg.leases()), ElementsAre(RangeView{"lease-2", 10, 20, 10}));

  v0::NodeStats stats;
  stats.set_inflight_bytes(4096);
  stats.set_fetch_queue_depth(3);
  stats.set_autotune_enabled(true);
  stats.set_batch_jitter_slo_breaches_total(9);
  // The node's own clock, stored as sent: a little behind ours, and well within the lease
  // lifetime, so that no tick takes the node for departed while the test runs.
  const std::uint64_t beat_time = unix_ms() - 1234;
  ASSERT_TRUE(heartbeat(stub, "node-a", beat_time, &stats).ok());

  // A report below the range's end only moves the cursor: lease-0 covers [0,10), so 5 leaves it
  // live and the snapshot below shows it at 5.
  ASSERT_TRUE(report_progress(stub, "node-a", "lease-0", 5).ok());

  auto mid = job_snapshot(stub);
  ASSERT_TRUE(mid.status.ok()) << mid.status.error_message();
  EXPECT_EQ(mid.msg.manifest_hash(), "dev");
  EXPECT_EQ(mid.msg.world_size(), 2u);
  EXPECT_EQ(mid.msg.registered_nodes(), 2u);
  EXPECT_TRUE(mid.msg.job_ready());
  EXPECT_FALSE(mid.msg.job_drained());
  EXPECT_EQ(mid.msg.live_leases(), 3u);
  EXPECT_EQ(mid.msg.available_ranges(), 0u);
  EXPECT_THAT(ranges_of(mid.msg.leases()),
              ElementsAre(RangeView{"lease-0", 0, 10, 5}, RangeView{"lease-1", 20, 25, 20},
                          RangeView{"lease-2", 10, 20, 10}));
  ASSERT_THAT(mid.msg.nodes(), SizeIs(2));
  const v0::NodeSnapshot& na = mid.msg.nodes(0);
  const v0::NodeSnapshot& nb = mid.msg.nodes(1);
  EXPECT_EQ(na.node_id(), "node-a");
  EXPECT_EQ(na.rank(), 0u);
  EXPECT_EQ(na.last_heartbeat_unix_time_ms(), beat_time);
  // Compares the complete message, so a field that is lost, changed or added on the way through
  // the coordinator fails the test.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(na.stats(), stats))
      << na.stats().DebugString();
  EXPECT_EQ(na.caps().max_fetch_concurrency(), 4u);
  EXPECT_EQ(nb.node_id(), "node-b");
  EXPECT_EQ(nb.rank(), 1u);
  EXPECT_FALSE(nb.has_stats());
  EXPECT_GE(nb.last_heartbeat_unix_time_ms(), before_register);  // its registration time
  const v0::CoordinatorCounters& c = mid.msg.counters();
  EXPECT_EQ(c.register_total(), 2u);
  EXPECT_EQ(c.heartbeat_total(), 1u);
  EXPECT_EQ(c.request_lease_total(), 3u);  // the refused one counts too
  // Counts leases, not calls: two for node-a and one for node-b. The request total above is also
  // 3, but made up of one refused and two granted requests.
  EXPECT_EQ(c.leases_granted_total(), 3u);
  EXPECT_EQ(c.progress_total(), 1u);

  // A cursor equal to the range's end completes the lease: 10 for [0,10) and 25 for [20,25).
  ASSERT_TRUE(report_progress(stub, "node-a", "lease-0", 10).ok());
  ASSERT_TRUE(report_progress(stub, "node-a", "lease-1", 25).ok());
  // Work left somewhere: not drained yet.
  auto not_yet = request_lease(stub, "node-a", 1);
  ASSERT_TRUE(not_yet.status.ok());
  EXPECT_THAT(not_yet.msg.leases(), SizeIs(0));
  // The wait is 500 ms both here and once the job is drained, so a client has to look at
  // job_drained to know whether to ask again.
  EXPECT_EQ(not_yet.msg.wait_ms(), 500u);
  EXPECT_FALSE(not_yet.msg.job_drained());
  ASSERT_TRUE(report_progress(stub, "node-b", "lease-2", 20).ok());

  auto drained = request_lease(stub, "node-a", 1);
  ASSERT_TRUE(drained.status.ok()) << drained.status.error_message();
  EXPECT_THAT(drained.msg.leases(), SizeIs(0));
  EXPECT_EQ(drained.msg.wait_ms(), 500u);
  EXPECT_TRUE(drained.msg.job_drained());

  // A finished lease is gone.
  grpc::Status again = report_progress(stub, "node-a", "lease-0", 10);
  EXPECT_EQ(again.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(again.error_message(), "unknown lease_id");

  v0::GetResumeCheckpointRequest cp_req;
  cp_req.set_job_id(kJob);
  v0::GetResumeCheckpointResponse cp;
  grpc::ClientContext cp_ctx;
  set_deadline(cp_ctx);
  ASSERT_TRUE(stub.GetResumeCheckpoint(&cp_ctx, cp_req, &cp).ok());
  // The blocks were finished in the order 0, 20, 10 but are listed by start, and neighbouring
  // ranges stay separate entries instead of being merged into 0 to 25.
  EXPECT_EQ(cp.resume_token(),
            "qz4_checkpoint_v1\nkind=distributed_loader\nmanifest_hash=dev\nepoch=0\n"
            "range_count=3\nC 0 10\nC 10 20\nC 20 25\n");

  // The snapshot's drain flag is the tick's, which notices the drain once.
  ASSERT_TRUE(
      coord.wait_for_log({"qz4_proof: job drained", "registered_nodes=2"}, std::chrono::seconds(5)))
      << coord.log();
  // Taken only after the log line has appeared; an earlier snapshot could still show the job as
  // not drained.
  auto end = job_snapshot(stub);
  ASSERT_TRUE(end.status.ok());
  EXPECT_TRUE(end.msg.job_drained());
  EXPECT_EQ(end.msg.live_leases(), 0u);
  EXPECT_THAT(end.msg.leases(), SizeIs(0));
  // Four accepted reports and the one refused with NOT_FOUND. The five lease requests below
  // likewise include the one refused before the barrier.
  EXPECT_EQ(end.msg.counters().progress_total(), 5u);
  EXPECT_EQ(end.msg.counters().request_lease_total(), 5u);
  EXPECT_THAT(coord.log_lines_with({"qz4_proof: lease granted", "event=lease_granted"}), SizeIs(3));
  EXPECT_THAT(coord.log_lines_with({"qz4_proof: lease completed"}), SizeIs(3));
  EXPECT_THAT(coord.log_lines_with({"job drained"}), SizeIs(1));
}

TEST(JobFlow, ExpiredLeasesAreRequeuedToTheFront) {
  CoordinatorProcess coord;
  ASSERT_TRUE(coord.start({"--world-size", "1", "--dev-total-samples", "30", "--dev-block-size",
                           "10", "--lease-ttl-ms", "300", "--heartbeat-interval-ms", "100"}));
  auto& stub = coord.stub();
  ASSERT_TRUE(register_node(stub, "node-a").status.ok());

  auto first = request_lease(stub, "node-a", 2);
  ASSERT_TRUE(first.status.ok()) << first.status.error_message();
  ASSERT_THAT(ranges_of(first.msg.leases()),
              ElementsAre(RangeView{"lease-0", 0, 10, 0}, RangeView{"lease-1", 10, 20, 10}));
  // Stops in the middle of the block, so that expiry leaves a remainder, [14,20), that differs
  // from the leased range.
  ASSERT_TRUE(report_progress(stub, "node-a", "lease-1", 14).ok());

  // A clock far ahead keeps the node alive however slowly the ticks come.
  auto keep_alive = [&] { (void)heartbeat(stub, "node-a", unix_ms() + 600000); };
  auto snap = snapshot_when(
      stub, [](const auto& s) { return s.counters().leases_expired_total() == 2; }, keep_alive);
  EXPECT_EQ(snap.counters().leases_expired_total(), 2u);
  EXPECT_EQ(snap.counters().ranges_requeued_total(), 2u);
  EXPECT_EQ(snap.live_leases(), 0u);
  // The two remainders sit at the front of the shared queue, the later lease id first.
  EXPECT_EQ(snap.available_ranges(), 2u);

  auto second = request_lease(stub, "node-a", 3);
  ASSERT_TRUE(second.status.ok()) << second.status.error_message();
  // The remainders come before the untouched block and get new lease ids. The first starts at 14,
  // so samples 10 to 13, already reported, are not handed out again.
  EXPECT_THAT(ranges_of(second.msg.leases()),
              ElementsAre(RangeView{"lease-2", 14, 20, 14}, RangeView{"lease-3", 0, 10, 0},
                          RangeView{"lease-4", 20, 30, 20}));

  EXPECT_THAT(coord.log_lines_with({"qz4_proof: lease expired", "event=lease_expired",
                                    "lease_id=lease-0", "start_id=0 end_id=10 cursor=0"}),
              SizeIs(1))
      << coord.log();
  // The expiry line shows the range as it was leased, with the cursor beside it; the requeue line
  // below shows the start moved up to that cursor.
  EXPECT_THAT(coord.log_lines_with({"qz4_proof: lease expired", "lease_id=lease-1",
                                    "start_id=10 end_id=20 cursor=14"}),
              SizeIs(1));
  EXPECT_THAT(coord.log_lines_with({"qz4_proof: requeued remainder", "lease_id=lease-1",
                                    "start_id=14 end_id=20 cursor=14"}),
              SizeIs(1));

  // Position 16 lies inside lease-2, which now covers [14,20), but a report is matched by lease
  // id, so the former lease cannot move the new one's cursor.
  grpc::Status late = report_progress(stub, "node-a", "lease-1", 16);
  EXPECT_EQ(late.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(late.error_message(), "unknown lease_id");
}

TEST(JobFlow, DeadNodeReleasesItsRankQueue) {
  CoordinatorProcess coord;
  // Rank 0 (node-a) is dealt [0,10) [20,30); rank 1 (node-b) [10,20) [30,40).
  ASSERT_TRUE(coord.start({"--world-size", "2", "--dev-total-samples", "40", "--dev-block-size",
                           "10", "--lease-ttl-ms", "300", "--heartbeat-interval-ms", "100"}));
  auto& stub = coord.stub();
  ASSERT_TRUE(register_node(stub, "node-a").status.ok());
  auto b = register_node(stub, "node-b");
  ASSERT_TRUE(b.status.ok());
  ASSERT_TRUE(b.msg.job_ready());

  // Only node-a heartbeats (with a clock far ahead, so it never looks dead).
  auto snap = snapshot_when(
      stub, [](const auto& s) { return s.registered_nodes() == 1; },
      [&] { ASSERT_TRUE(heartbeat(stub, "node-a", unix_ms() + 600000).ok()); });
  EXPECT_EQ(snap.registered_nodes(), 1u);
  // A departure lowers registered_nodes but leaves the node list and world_size as they were. The
  // size is asserted first because nodes(1) is read next.
  ASSERT_THAT(snap.nodes(), SizeIs(2));
  EXPECT_EQ(snap.nodes(1).node_id(), "node-b");  // still listed, with its slot
  EXPECT_EQ(snap.nodes(1).rank(), 1u);
  EXPECT_EQ(snap.available_ranges(), 2u);
  EXPECT_EQ(snap.world_size(), 2u);

  // The log is read apart from the snapshot, so the line gets up to two seconds to appear.
  ASSERT_TRUE(coord.wait_for_log({"released ranges from dead rank"}, std::chrono::seconds(2)));
  EXPECT_THAT(coord.log_lines_with({"qz4_proof: released ranges from dead rank",
                                    "event=rank_released node_id=node-b rank=1 released_ranges=2 "
                                    "manifest_hash=dev"}),
              SizeIs(1))
      << coord.log();

  // The shared queue (node-b's released ranges) comes first, then node-a's own queue.
  auto got = request_lease(stub, "node-a", 5);
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  // Node-b never held a lease, so its blocks come back whole and the ids start at lease-0.
  EXPECT_THAT(ranges_of(got.msg.leases()),
              ElementsAre(RangeView{"lease-0", 10, 20, 10}, RangeView{"lease-1", 30, 40, 30},
                          RangeView{"lease-2", 0, 10, 0}, RangeView{"lease-3", 20, 30, 20}));
  EXPECT_EQ(got.msg.transition_kind(), "node_departed");
  // The two registrations are not counted as transitions: the departure is number 1, taking the
  // active nodes from two to one.
  EXPECT_EQ(got.msg.transition_seq(), 1u);
  EXPECT_EQ(got.msg.active_before(), 2u);
  EXPECT_EQ(got.msg.active_after(), 1u);
}

}  // namespace
}  // namespace qz4::e2e
