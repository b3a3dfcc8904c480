/*
 * Drives node registration through in-memory service objects and checks the reply, the shared job
 * state and the captured log after each step. The cases follow a job's life: ranks and capacity
 * before the membership freezes, then growth, rejoin and replacement afterwards, then the
 * transition fields, caps, argument checks, gauge and closing event. Many tests reach into the
 * state directly to set up or inspect what a reply does not show. They do so under the state lock,
 * which must be released before the next registration, since that call takes the same lock for
 * writing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "job/test_support.h"
#include "observe/log.h"

namespace qz4::coordinator {
namespace {

using test_support::JobSpec;
using test_support::make_svc;
using test_support::mark_departed;
using test_support::register_node;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns a copy taken under the lock. An unfrozen membership reads as an empty list, so an
// ElementsAre check on names also proves that the freeze has happened.
std::vector<std::string> members(const CoordinatorSvc& svc) {
  std::shared_lock lock(svc.state()->mu);
  return svc.state()->state.frozen_membership.value_or(std::vector<std::string>{});
}

TEST(RegisterNode, BarrierFreezesMembershipBeforeReply) {
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 2});
  v0::RegisterNodeResponse a, b;
  ASSERT_TRUE(register_node(svc, "a", &a).ok());
  EXPECT_EQ(a.assigned_rank(), 0u);
  EXPECT_FALSE(a.job_ready());
  EXPECT_EQ(a.world_size(), 2u);
  EXPECT_EQ(a.manifest_hash(), "h");
  EXPECT_EQ(a.heartbeat_interval_ms(), 1000u);
  EXPECT_EQ(a.lease_ttl_ms(), 30000u);
  ASSERT_TRUE(register_node(svc, "b", &b).ok());
  EXPECT_EQ(b.assigned_rank(), 1u);
  EXPECT_EQ(b.world_size(), 2u);
  // The freeze itself runs after this reply's rank and world size are settled, but before the call
  // returns, so the list read below is already frozen.
  EXPECT_TRUE(b.job_ready());
  EXPECT_EQ(b.registered_nodes(), 2u);
  EXPECT_THAT(members(svc), ElementsAre("a", "b"));
}

TEST(RegisterNode, RankBeforeFreezeIsPositionInByteOrder) {
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 3, .min_world_size = 3});
  v0::RegisterNodeResponse r;
  ASSERT_TRUE(register_node(svc, "b", &r).ok());
  EXPECT_EQ(r.assigned_rank(), 0u);
  EXPECT_FALSE(r.job_ready());
  ASSERT_TRUE(register_node(svc, "a", &r).ok());
  // Ranks given before the freeze are provisional: "b" was told 0 while alone, and "a" now sorts
  // ahead of it and gets 0 too. Only the frozen list settles them, so "b" learns its lasting rank
  // 1 by registering again.
  EXPECT_EQ(r.assigned_rank(), 0u);
  ASSERT_TRUE(register_node(svc, "c", &r).ok());
  EXPECT_TRUE(r.job_ready());
  EXPECT_THAT(members(svc), ElementsAre("a", "b", "c"));
  ASSERT_TRUE(register_node(svc, "b", &r).ok());
  EXPECT_EQ(r.assigned_rank(), 1u);
}

// The entries are written into the state directly because registering the second node would bring
// on the freeze, and this capacity check applies only before it.
TEST(RegisterNode, CapacityBeforeFreeze) {
  // Two entries without a freeze: what a restored unfrozen state can hold.
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 2});
  {
    std::unique_lock lock(svc.state()->mu);
    svc.state()->state.nodes["a"] = NodeEntry{NodeCaps{}, 0, std::nullopt};
    svc.state()->state.nodes["b"] = NodeEntry{NodeCaps{}, 0, std::nullopt};
  }
  grpc::Status s = register_node(svc, "c");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(s.error_message(),
            "world_size capacity reached; wait for the job to start or increase --world-size");
  // A known node is refreshed without a capacity check, so a full table refuses "c" but still
  // takes "a".
  EXPECT_TRUE(register_node(svc, "a").ok());
}

TEST(RegisterNode, ScaleOutAfterEarlyFreeze) {
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 3, .min_world_size = 2});
  // The capture begins before the first registration, so the single match expected below also
  // shows that neither "a" nor "b" was logged as a scale-out.
  observe::CapturedLog log;
  v0::RegisterNodeResponse r;
  ASSERT_TRUE(register_node(svc, "a", &r).ok());
  ASSERT_TRUE(register_node(svc, "b", &r).ok());
  EXPECT_TRUE(r.job_ready());
  EXPECT_EQ(r.world_size(), 3u);  // taken before the freeze
  ASSERT_TRUE(register_node(svc, "a", &r).ok());
  EXPECT_EQ(r.world_size(), 2u);  // the frozen size

  // The frozen list holds two of three slots and nobody has departed, so "c" is appended at index
  // 2. The active count is read on both sides of the admission, hence 2 before and 3 after.
  ASSERT_TRUE(register_node(svc, "c", &r).ok());
  EXPECT_EQ(r.assigned_rank(), 2u);
  EXPECT_EQ(r.world_size(), 3u);
  EXPECT_EQ(r.transition_kind(), "node_added");
  EXPECT_TRUE(r.transition_pending());
  EXPECT_EQ(r.transition_seq(), 1u);
  EXPECT_EQ(r.active_before(), 2u);
  EXPECT_EQ(r.active_after(), 3u);
  EXPECT_THAT(log.matching("scale-out node admitted into new rank slot"),
              ElementsAre(HasSubstr("node_id=c manifest_hash=h new_capacity=3")));
  {
    // The queued ranges were dealt again over three ranks.
    std::shared_lock lock(svc.state()->mu);
    const auto& ranks = *svc.state()->state.rank_ranges;
    ASSERT_EQ(ranks.size(), 3u);
    EXPECT_EQ(ranks[2].front().start_id, 20u);
  }

  // With three members and a world size of 3 there is neither a departed slot nor room to grow.
  // The code differs from the RESOURCE_EXHAUSTED that a full table gives before the freeze.
  grpc::Status s = register_node(svc, "d");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(),
            "membership is frozen and at world_size capacity; no vacant rank slots are available");
}

TEST(RegisterNode, DepartedNodeRejoinsItsSlot) {
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 2});
  ASSERT_TRUE(register_node(svc, "a").ok());
  ASSERT_TRUE(register_node(svc, "b").ok());
  mark_departed(svc, "b");
  // Set only after the first registrations, so a transition time of 777 can come from nothing but
  // the rejoin.
  svc.set_clock_for_testing([] { return std::uint64_t{777}; });
  observe::CapturedLog log;
  v0::RegisterNodeResponse r;
  ASSERT_TRUE(register_node(svc, "b", &r).ok());
  EXPECT_EQ(r.assigned_rank(), 1u);
  EXPECT_EQ(r.transition_kind(), "node_rejoin");
  // The first two registrations made no transition, so the rejoin is number 1.
  EXPECT_EQ(r.transition_seq(), 1u);
  EXPECT_TRUE(r.transition_pending());
  EXPECT_EQ(r.active_before(), 1u);
  EXPECT_EQ(r.active_after(), 2u);
  EXPECT_EQ(r.transition_unix_time_ms(), 777u);
  EXPECT_THAT(log.matching("departed node re-registered; slot reclaimed"),
              ElementsAre(HasSubstr("node_id=b manifest_hash=h")));
}

TEST(RegisterNode, NewNodeReplacesSmallestDepartedId) {
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 4});
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(register_node(svc, id).ok());
  // "d" departs first, yet "b" is replaced: the choice goes by the order of the ids and not by the
  // time of departure.
  mark_departed(svc, "d");
  mark_departed(svc, "b");
  observe::CapturedLog log;
  v0::RegisterNodeResponse r;
  ASSERT_TRUE(register_node(svc, "z", &r).ok());
  EXPECT_EQ(r.assigned_rank(), 1u);
  EXPECT_EQ(r.transition_kind(), "node_replaced");
  // "z" takes index 1 from "b", while "d" remains departed and is not counted, which leaves "a",
  // "z" and "c".
  EXPECT_EQ(r.registered_nodes(), 3u);
  EXPECT_THAT(members(svc), ElementsAre("a", "z", "c", "d"));
  {
    std::shared_lock lock(svc.state()->mu);
    EXPECT_FALSE(svc.state()->state.nodes.contains("b"));
    EXPECT_THAT(svc.state()->state.departed_nodes, ElementsAre("d"));
  }
  EXPECT_THAT(log.matching("replacement node filled departed rank slot"),
              ElementsAre(HasSubstr("node_id=z replaced_node_id=b manifest_hash=h")));
  // Replacement also erases the old node's entry, so "b" is now unknown and cannot simply carry
  // on.
  EXPECT_EQ(svc.ensure_registered("b").error_message(),
            "node must RegisterNode before using coordinator APIs");
}

TEST(RegisterNode, TransitionViewFirstUse) {
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 3});
  v0::RegisterNodeResponse r;
  ASSERT_TRUE(register_node(svc, "a", &r).ok());
  EXPECT_EQ(r.transition_kind(), "none");
  EXPECT_EQ(r.transition_seq(), 0u);
  EXPECT_FALSE(r.transition_pending());
  EXPECT_EQ(r.active_before(), 1u);
  EXPECT_EQ(r.active_after(), 1u);
  // The first registration filled the view with 1 and 1. An ordinary admission records no
  // transition, so the second reply repeats those counts although two nodes are now active.
  ASSERT_TRUE(register_node(svc, "b", &r).ok());
  EXPECT_EQ(r.active_before(), 1u);
  EXPECT_EQ(r.active_after(), 1u);
}

TEST(RegisterNode, CapsChangeWarnsOnceAndRefreshesEntry) {
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 3});
  svc.set_clock_for_testing([] { return std::uint64_t{5000}; });
  ASSERT_TRUE(register_node(svc, "a").ok());
  {
    std::unique_lock lock(svc.state()->mu);
    // Plants stats and an old heartbeat time, so the checks at the end can tell a refreshed entry
    // from an untouched one.
    svc.state()->state.nodes["a"].stats = NodeStats{.inflight_bytes = 9};
    svc.state()->state.nodes["a"].last_heartbeat_unix_time_ms = 1;
  }
  observe::CapturedLog log;
  v0::RegisterNodeResponse r;
  // Registering with unchanged caps must stay silent; only the next call, which brings a different
  // value, warns.
  ASSERT_TRUE(register_node(svc, "a").ok());
  EXPECT_TRUE(log.matching("updated caps").empty());
  ASSERT_TRUE(svc.register_node(test_support::register_request("a", 8), &r).ok());
  EXPECT_THAT(log.matching("updated caps"),
              ElementsAre(" WARN qz4_coordinator: RegisterNode updated caps for existing node_id"));
  std::shared_lock lock(svc.state()->mu);
  const NodeEntry& e = svc.state()->state.nodes.at("a");
  EXPECT_EQ(e.caps->max_fetch_concurrency, 8u);
  EXPECT_FALSE(e.stats.has_value());
  EXPECT_EQ(e.last_heartbeat_unix_time_ms, 5000u);
}

// Each case breaks one valid request in its own way. The counter rises even for refused calls, and
// the "both blank" case fixes the order of the checks: the job id comes before the node id.
TEST(RegisterNode, ArgumentChecksCountButChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(v0::RegisterNodeRequest&)> edit;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"blank job", [](auto& r) { r.set_job_id("  "); }, "job_id must be non-empty"},
      {"blank node", [](auto& r) { r.set_node_id(""); }, "node_id must be non-empty"},
      {"both blank",
       [](auto& r) {
         r.set_job_id("");
         r.set_node_id("");
       },
       "job_id must be non-empty"},
      {"no caps", [](auto& r) { r.clear_caps(); }, "caps is required"},
  };
  CoordinatorSvc svc = make_svc(JobSpec{});
  std::uint64_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v0::RegisterNodeRequest req = test_support::register_request("a");
    c.edit(req);
    v0::RegisterNodeResponse r;
    grpc::Status s = svc.register_node(req, &r);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), c.text);
    EXPECT_EQ(svc.metrics()->register_total.get(), ++calls);
  }
  std::shared_lock lock(svc.state()->mu);
  EXPECT_TRUE(svc.state()->state.nodes.empty());
}

TEST(RegisterNode, EmptyCapsArePresentAndIdsKeptAsSent) {
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 3});
  v0::RegisterNodeRequest req = test_support::register_request(" a ");
  // Clearing the submessage empties its fields but leaves it present, so the "caps is required"
  // check passes.
  req.mutable_caps()->Clear();
  v0::RegisterNodeResponse r;
  ASSERT_TRUE(svc.register_node(req, &r).ok());
  std::shared_lock lock(svc.state()->mu);
  // The blank check does not trim what is stored: the id keeps its spaces and is a different node
  // from "a".
  EXPECT_TRUE(svc.state()->state.nodes.contains(" a "));
}

TEST(RegisterNode, DepartedCountsInGaugeNotInActiveCount) {
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 3});
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(register_node(svc, id).ok());
  mark_departed(svc, "c");
  v0::RegisterNodeResponse r;
  // Registering "a" again yields a fresh reply and updates the gauges after the departure. The
  // reply counts the two active nodes, the gauge all three entries.
  ASSERT_TRUE(register_node(svc, "a", &r).ok());
  EXPECT_EQ(r.registered_nodes(), 2u);
  EXPECT_EQ(svc.metrics()->registered_nodes.get(), 3u);
}

TEST(RegisterNode, NodeRegisteredEvent) {
  // One node is enough to freeze this job, so its very first registration already logs
  // job_ready=true.
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 1});
  observe::CapturedLog log;
  ASSERT_TRUE(register_node(svc, "a").ok());
  EXPECT_THAT(log.matching("node registered"),
              ElementsAre(" INFO qz4_coordinator: node registered job_id=job node_id=a "
                          "manifest_hash=h assigned_rank=0 world_size=1 registered_nodes=1 "
                          "job_ready=true"));
}

}  // namespace
}  // namespace qz4::coordinator
