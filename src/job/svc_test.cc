/*
 * Checks the id and error helpers of the coordinator service, then the basic behaviour of a
 * service built straight from a hand-made state. The helper tests run small tables of inputs,
 * while the service tests move a CoordinatorState into a CoordinatorSvc and read the result back
 * through state() and metrics(). Gauges are refreshed by update_gauges(), so the tests call it
 * before they read one.
 */
#include "job/svc.h"

#include <gtest/gtest.h>

#include <thread>

namespace qz4::coordinator {
namespace {

TEST(EffectiveMinWorldSize, Rule) {
  struct Case {
    std::uint32_t option, world, want;
  };
  // An option of 0 stands for the whole world and a larger one is capped at it, so 0 and 9 both
  // give 4 of 4, while 2 stays 2.
  for (const Case& c : std::vector<Case>{{0, 4, 4}, {9, 4, 4}, {2, 4, 2}, {4, 4, 4}, {0, 0, 0}}) {
    EXPECT_EQ(effective_min_world_size(c.option, c.world), c.want) << c.option << " of " << c.world;
  }
  CoordinatorSettings s;
  s.world_size = 4;
  s.min_world_size = 9;
  // The constructor applies the same rule, so a setting of 9 in a world of 4 reads back as 4.
  EXPECT_EQ(CoordinatorSvc(CoordinatorState{}, "dev", s).min_world_size(), 4u);
}

TEST(CheckNonEmpty, BlankIdsRefusedOthersKeptAsSent) {
  struct Case {
    std::string value;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"", false}, {"   ", false}, {"\t\n", false}, {" a ", true}, {"a", true}}) {
    grpc::Status s = check_non_empty("node_id", c.value);
    EXPECT_EQ(s.ok(), c.ok) << "[" << c.value << "]";
    if (!c.ok) {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(s.error_message(), "node_id must be non-empty");
    }
  }
}

TEST(ToStatus, PartitionErrorsAreFailedPreconditionWithTheirText) {
  struct Case {
    PartitionError error;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {PartitionError::kBarrierNotMet,
            "cannot freeze membership before min_world_size barrier is met"},
           {PartitionError::kNotFrozen, "cannot repartition before membership is frozen"},
           {PartitionError::kEmptyMembership, "cannot repartition with empty membership"}}) {
    const grpc::Status s = to_status(c.error);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << c.text;
    EXPECT_EQ(s.error_message(), c.text);
  }
}

TEST(CoordinatorSvc, EnsureRegisteredCountsDepartedNodes) {
  CoordinatorState st;
  st.nodes["a"] = NodeEntry{};
  st.nodes["b"] = NodeEntry{};
  st.frozen_membership = std::vector<std::string>{"a", "b"};
  st.rank_ranges.emplace(2);
  st.departed_nodes.insert("b");
  CoordinatorSvc svc(std::move(st), "dev", CoordinatorSettings{});

  EXPECT_TRUE(svc.ensure_registered("a").ok());
  EXPECT_TRUE(svc.ensure_registered("b").ok());
  // Ids match exactly: " a" is not "a", although it would pass the check for blank ids.
  grpc::Status s = svc.ensure_registered(" a");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "node must RegisterNode before using coordinator APIs");

  svc.update_gauges();
  // The departed node keeps its entry in nodes, so the gauge counts 2 while active_count() leaves
  // it out and gives 1.
  EXPECT_EQ(svc.metrics()->registered_nodes.get(), 2u);
  EXPECT_EQ(svc.state()->state.active_count(), 1u);
  EXPECT_TRUE(svc.is_job_ready());
}

TEST(CoordinatorSvc, CloneSharesStateAndMetrics) {
  CoordinatorSvc a(CoordinatorState{}, "h", CoordinatorSettings{});
  CoordinatorSvc b = a.clone();
  EXPECT_FALSE(b.is_job_ready());
  {
    std::unique_lock lock(a.state()->mu);
    // An empty frozen membership is enough to make the job ready; what counts is that the optional
    // is set.
    a.state()->state.frozen_membership.emplace();
    a.state()->state.leases["lease-0"] = Lease{};
  }
  a.metrics()->progress_total.inc();
  EXPECT_TRUE(b.is_job_ready());
  b.update_gauges();
  EXPECT_EQ(a.metrics()->active_leases.get(), 1u);
  EXPECT_EQ(b.metrics()->progress_total.get(), 1u);
  EXPECT_EQ(b.manifest_hash(), "h");
}

TEST(CoordinatorSvc, UnixTimeMsIsWallClockOrInjected) {
  CoordinatorSvc svc(CoordinatorState{}, "dev", CoordinatorSettings{});
  // Read before the service's clock and compared with >=, since both readings can fall in the same
  // millisecond.
  const std::uint64_t before = core::unix_time_ms();
  const std::uint64_t now = svc.unix_time_ms();
  EXPECT_GE(now, before);
  EXPECT_GT(now, 1'600'000'000'000ULL);
  svc.set_clock_for_testing([] { return std::uint64_t{42}; });
  EXPECT_EQ(svc.unix_time_ms(), 42u);
}

TEST(CoordinatorSvc, FenceAndPersistLetEverythingThroughWithoutGateOrStore) {
  CoordinatorSvc svc(CoordinatorState{}, "dev", CoordinatorSettings{});
  EXPECT_TRUE(svc.ensure_write_leader().ok());
  EXPECT_TRUE(svc.persist_state_store_snapshot().ok());
}

}  // namespace
}  // namespace qz4::coordinator
