/*
 * Calls `get_job_snapshot` directly on an in-process `CoordinatorSvc` and checks the reply field
 * by field. Some tests reach their state through the service's own calls (register, heartbeat).
 * Others fill a `CoordinatorState` by hand and move it into the service, which sets up frozen
 * memberships, departed nodes and leases without running the calls that lead there. Both kinds
 * read the result through `snapshot`, and the rank tests reduce it with `ranks` to pairs that
 * compare in one line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "job/test_support.h"

namespace qz4::coordinator {
namespace {

using test_support::JobSpec;
using test_support::make_svc;
using test_support::register_node;
using ::testing::ElementsAre;

// A failed call is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the caller then goes on with whatever the reply holds.
v0::GetJobSnapshotResponse snapshot(const CoordinatorSvc& svc) {
  v0::GetJobSnapshotRequest req;
  req.set_job_id("job");
  v0::GetJobSnapshotResponse out;
  EXPECT_TRUE(svc.get_job_snapshot(req, &out).ok());
  return out;
}

// Keeps the reply's order, so a comparison checks the order of the nodes as well as their ranks.
std::vector<std::pair<std::string, std::uint32_t>> ranks(const v0::GetJobSnapshotResponse& r) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& n : r.nodes()) out.emplace_back(n.node_id(), n.rank());
  return out;
}

using Ranks = std::vector<std::pair<std::string, std::uint32_t>>;

TEST(GetJobSnapshot, BlankJobIdIsRefused) {
  CoordinatorSvc svc = make_svc(JobSpec{});
  // Whitespace alone counts as empty and gets the same message.
  for (const char* id : {"", "  \t"}) {
    v0::GetJobSnapshotRequest req;
    req.set_job_id(id);
    v0::GetJobSnapshotResponse out;
    const grpc::Status s = svc.get_job_snapshot(req, &out);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), "job_id must be non-empty");
  }
}

TEST(GetJobSnapshot, BeforeTheFreezeRanksFollowByteOrder) {
  // Two registrations stay below the barrier of 3.
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 3, .total_samples = 30});
  // Set before the registrations, which take their time from this clock; the reply's own time
  // comes from it too.
  svc.set_clock_for_testing([] { return std::uint64_t{1234}; });
  ASSERT_TRUE(register_node(svc, "b").ok());
  ASSERT_TRUE(register_node(svc, "B").ok());  // 'B' sorts before 'b' by bytes
  const v0::GetJobSnapshotResponse r = snapshot(svc);
  // "b" registered first but stands second in the node table, so its rank is 1.
  EXPECT_EQ(ranks(r), (Ranks{{"B", 0}, {"b", 1}}));
  EXPECT_EQ(r.world_size(), 3u);
  EXPECT_FALSE(r.job_ready());
  EXPECT_EQ(r.registered_nodes(), 2u);
  EXPECT_EQ(r.available_ranges(), 3u);
  EXPECT_EQ(r.now_unix_time_ms(), 1234u);
  EXPECT_EQ(r.manifest_hash(), "h");
  // Registered but never heartbeating: the registration time, no stats.
  EXPECT_EQ(r.nodes(0).last_heartbeat_unix_time_ms(), 1234u);
  EXPECT_TRUE(r.nodes(0).has_caps());
  EXPECT_EQ(r.nodes(0).caps().max_fetch_concurrency(), 4u);
  EXPECT_FALSE(r.nodes(0).has_stats());
}

TEST(GetJobSnapshot, DepartedNodeKeepsItsRankAndIsNotCounted) {
  CoordinatorState st;
  // Indexing inserts a default entry, with no heartbeat time and no caps; the last two checks rely
  // on that.
  for (const char* id : {"a", "b", "c"}) st.nodes[id];
  // Frozen ranks differ from byte order.
  st.frozen_membership = std::vector<std::string>{"c", "a", "b"};
  // Three empty queues, one per frozen slot.
  st.rank_ranges.emplace(3);
  (*st.rank_ranges)[0].push_back(WorkRange{0, 10, 0, 0});
  // "a" stays in the node table and in the membership, so it is still listed with rank 1, while
  // the registered count drops from 3 to 2.
  st.departed_nodes.insert("a");
  CoordinatorSettings settings;
  settings.world_size = 2;  // the frozen membership grew past it
  CoordinatorSvc svc(std::move(st), "h", settings);

  const v0::GetJobSnapshotResponse r = snapshot(svc);
  EXPECT_EQ(ranks(r), (Ranks{{"a", 1}, {"b", 2}, {"c", 0}}));
  EXPECT_EQ(r.registered_nodes(), 2u);
  EXPECT_EQ(r.world_size(), 3u);
  EXPECT_TRUE(r.job_ready());
  EXPECT_EQ(r.available_ranges(), 0u);  // rank queues are not counted
  EXPECT_EQ(r.nodes(0).last_heartbeat_unix_time_ms(), 0u);
  EXPECT_FALSE(r.nodes(0).has_caps());
}

TEST(GetJobSnapshot, NodeMissingFromFrozenMembershipGetsRankZero) {
  CoordinatorState st;
  for (const char* id : {"a", "b", "z"}) st.nodes[id];
  // "b" holds slots 0 and 2, and the first one counts. "z" holds none, so its rank stays at the
  // field's default of 0, the same value as b's real rank.
  st.frozen_membership = std::vector<std::string>{"b", "a", "b"};
  st.rank_ranges.emplace(3);
  CoordinatorSvc svc(std::move(st), "h", CoordinatorSettings{});
  EXPECT_EQ(ranks(snapshot(svc)), (Ranks{{"a", 1}, {"b", 0}, {"z", 0}}));
}

TEST(GetJobSnapshot, HeartbeatStatsAndTimeAreReported) {
  CoordinatorSvc svc = make_svc(JobSpec{});
  ASSERT_TRUE(register_node(svc, "a").ok());
  v0::HeartbeatRequest hb;
  hb.set_job_id("job");
  hb.set_node_id("a");
  // The node's reported time is what gets stored, not the service's clock.
  hb.set_unix_time_ms(42);
  hb.mutable_stats()->set_fetch_queue_depth(9);
  v0::HeartbeatResponse hb_out;
  ASSERT_TRUE(svc.heartbeat(hb, &hb_out).ok());

  const v0::GetJobSnapshotResponse r = snapshot(svc);
  // Must stop the test on a mismatch, because the lines below index node 0.
  ASSERT_EQ(r.nodes_size(), 1);
  EXPECT_EQ(r.nodes(0).last_heartbeat_unix_time_ms(), 42u);
  ASSERT_TRUE(r.nodes(0).has_stats());
  EXPECT_EQ(r.nodes(0).stats().fetch_queue_depth(), 9u);
  EXPECT_EQ(r.counters().register_total(), 1u);
  EXPECT_EQ(r.counters().heartbeat_total(), 1u);
}

TEST(GetJobSnapshot, CountersArePresentAtZero) {
  CoordinatorSvc svc = make_svc(JobSpec{});
  const v0::GetJobSnapshotResponse r = snapshot(svc);
  // The message is present even when each counter is 0, and zero-valued fields take no bytes on
  // the wire. Taking a snapshot raises no counter itself.
  EXPECT_TRUE(r.has_counters());
  EXPECT_EQ(r.counters().ByteSizeLong(), 0u);
  EXPECT_TRUE(r.nodes().empty());
  EXPECT_FALSE(r.job_drained());
}

TEST(GetJobSnapshot, CountersFollowTheMetricsInOrder) {
  CoordinatorSvc svc = make_svc(JobSpec{});
  CoordinatorMetrics& m = *svc.metrics();
  // Listed in the order the reply message declares its fields, since the loop below pairs them by
  // index. Distinct values expose a swap: `heartbeat_total` at index 1 must read 101.
  observe::Counter* counters[] = {&m.register_total,
                                  &m.heartbeat_total,
                                  &m.request_lease_total,
                                  &m.leases_granted_total,
                                  &m.leases_expired_total,
                                  &m.ranges_requeued_total,
                                  &m.progress_total,
                                  &m.resume_checkpoint_applied_total,
                                  &m.resume_checkpoint_rejected_total,
                                  &m.resume_ranges_applied_total};
  for (std::size_t i = 0; i < std::size(counters); ++i) counters[i]->set(100 + i);
  // A gauge, not one of the ten reply fields; its 55 must not turn up among them.
  m.active_leases.set(55);

  // A copy, because `counters()` refers into a temporary reply that is gone after this statement.
  const v0::CoordinatorCounters c = snapshot(svc).counters();
  const auto* desc = c.GetDescriptor();
  const auto* refl = c.GetReflection();
  ASSERT_EQ(desc->field_count(), 10);
  for (int i = 0; i < desc->field_count(); ++i) {
    EXPECT_EQ(refl->GetUInt64(c, desc->field(i)), 100u + i) << desc->field(i)->name();
  }
}

TEST(GetJobSnapshot, LeasesInLeaseIdTextOrder) {
  CoordinatorState st;
  // Inserted out of order on purpose. Ids compare as text, so "lease-10" falls before "lease-2".
  for (const char* id : {"lease-2", "lease-10", "lease-1"}) {
    st.leases[id] = Lease{id, "a", WorkRange{0, 10, 0, 0}, 3, 99};
  }
  // The reply passes this flag on as stored: it reads true here although three leases and one
  // range are still open.
  st.drained_emitted = true;
  st.available_ranges.push_back(WorkRange{20, 30, 0, 0});
  CoordinatorSvc svc(std::move(st), "h", CoordinatorSettings{});

  const v0::GetJobSnapshotResponse r = snapshot(svc);
  std::vector<std::string> ids;
  for (const auto& l : r.leases()) ids.push_back(l.lease_id());
  EXPECT_THAT(ids, ElementsAre("lease-1", "lease-10", "lease-2"));
  EXPECT_EQ(r.live_leases(), 3u);
  EXPECT_EQ(r.available_ranges(), 1u);
  EXPECT_TRUE(r.job_drained());
  EXPECT_EQ(r.leases(0).cursor(), 3u);
  EXPECT_EQ(r.leases(0).expires_unix_time_ms(), 99u);
}

// The first reply is held across a second registration and must still list one node.
TEST(GetJobSnapshot, IsACopyOfOneInstant) {
  CoordinatorSvc svc = make_svc(JobSpec{});
  ASSERT_TRUE(register_node(svc, "a").ok());
  const v0::GetJobSnapshotResponse before = snapshot(svc);
  ASSERT_TRUE(register_node(svc, "b").ok());
  EXPECT_EQ(before.nodes_size(), 1);
  EXPECT_EQ(snapshot(svc).nodes_size(), 2);
}

}  // namespace
}  // namespace qz4::coordinator
