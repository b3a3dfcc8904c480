/*
 * Drives the coordinator service in process through a lease's life: registration, grant, progress
 * reports, completion or expiry, plus heartbeats and the writing of lease records to a log. The
 * tests build a service with two registered nodes, or with one node holding lease-0 and a fake
 * lease log, and then make calls against it. They check the replies, the metrics, the captured log
 * lines and the shared state, which they read or alter under its mutex. Nodes have to be
 * registered up to the membership barrier before a lease can be granted, so the builders do that
 * first. The lease log tests switch write failures on and off, and two of them hold a write midway
 * to force a given interleaving.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "core/temp_dir_for_testing.h"
#include "durable/lease_log.h"
#include "durable/state_store.h"
#include "job/test_support.h"
#include "observe/log.h"

namespace qz4::coordinator {
namespace {

using test_support::JobSpec;
using test_support::make_svc;
using test_support::register_node;
using test_support::report;
using test_support::request_lease;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A job of two nodes "a" (rank 0) and "b" (rank 1), frozen.
CoordinatorSvc ready_job(JobSpec spec = {}) {
  // The checks here are EXPECT because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns one.
  CoordinatorSvc svc = make_svc(spec);
  EXPECT_TRUE(register_node(svc, "a").ok());
  EXPECT_TRUE(register_node(svc, "b").ok());
  return svc;
}

// Keeps the order of the response, so an ElementsAre on the result also checks the order in which
// leases were granted.
std::vector<std::string> ids(const v0::RequestLeaseResponse& r) {
  std::vector<std::string> out;
  for (const auto& l : r.leases()) out.push_back(l.lease_id());
  return out;
}

// The start of a range tells which queue a lease came from, since the tests know which blocks each
// queue holds.
std::vector<std::uint64_t> starts(const v0::RequestLeaseResponse& r) {
  std::vector<std::uint64_t> out;
  for (const auto& l : r.leases()) out.push_back(l.range().start_id());
  return out;
}

TEST(RequestLease, IdsCountFromZeroInGrantOrder) {
  CoordinatorSvc svc = ready_job();
  // A fixed clock makes the expiry exact: 1000 plus the spec's default lease time of 30000 gives
  // the 31000 expected below.
  svc.set_clock_for_testing([] { return std::uint64_t{1000}; });
  observe::CapturedLog log;
  v0::RequestLeaseResponse r;
  ASSERT_TRUE(request_lease(svc, "a", 2, &r).ok());
  EXPECT_THAT(ids(r), ElementsAre("lease-0", "lease-1"));
  // Blocks of 10 are dealt to the ranks in turn, so rank 0 owns [0, 10) and [20, 30) while [10,
  // 20) belongs to "b". That is why the second start is 20.
  EXPECT_THAT(starts(r), ElementsAre(0, 20));
  EXPECT_EQ(r.leases(0).cursor(), 0u);
  EXPECT_EQ(r.leases(0).node_id(), "a");
  EXPECT_EQ(r.leases(0).expires_unix_time_ms(), 31000u);
  EXPECT_EQ(r.wait_ms(), 0u);
  EXPECT_FALSE(r.job_drained());
  EXPECT_EQ(svc.metrics()->leases_granted_total.get(), 2u);
  EXPECT_EQ(svc.metrics()->active_leases.get(), 2u);
  EXPECT_THAT(log.matching("lease granted"),
              ElementsAre(" INFO qz4_proof: lease granted event=lease_granted job_id=job "
                          "node_id=a lease_id=lease-0 manifest_hash=h epoch=0 start_id=0 "
                          "end_id=10 expires_unix_time_ms=31000",
                          HasSubstr("lease_id=lease-1")));
}

TEST(RequestLease, AllLeasesOfOneCallShareOneClockReading) {
  CoordinatorSvc svc = ready_job();
  // A clock that moves on every reading.
  std::uint64_t now = 1000;
  svc.set_clock_for_testing([&] { return now++; });
  v0::RequestLeaseResponse r;
  // With one reading per lease the four expiries would lie a millisecond apart, so their equality
  // shows that the clock was read once for the whole call.
  ASSERT_TRUE(request_lease(svc, "a", 4, &r).ok());
  ASSERT_EQ(r.leases_size(), 4);
  for (const auto& l : r.leases()) {
    EXPECT_EQ(l.expires_unix_time_ms(), r.leases(0).expires_unix_time_ms());
  }
}

TEST(RequestLease, SharedQueueFirstThenOwnRankQueue) {
  CoordinatorSvc svc = ready_job(JobSpec{.total_samples = 100});  // rank 0: 0,20,40,60,80
  {
    // The state is edited behind the service's back, so the exclusive lock is needed. It sits in
    // its own block to be released before the next service call.
    std::unique_lock lock(svc.state()->mu);
    svc.state()->state.available_ranges.push_back(WorkRange{15, 20, 0, 0});
  }
  v0::RequestLeaseResponse r;
  ASSERT_TRUE(request_lease(svc, "a", 3, &r).ok());
  // The shared queue gives its single range, 15, and the other two wanted leases come from rank
  // 0's queue in order: 0, then 20.
  EXPECT_THAT(starts(r), ElementsAre(15, 0, 20));
}

TEST(RequestLease, EmptyQueuesWaitAndDrain) {
  // 20 samples in blocks of 10 make two ranges: [0, 10) for "a" and [10, 20) for "b".
  CoordinatorSvc svc = ready_job(JobSpec{.total_samples = 20});  // one range per rank
  v0::RequestLeaseResponse r;
  // Asking for more than is queued is no error: five are wanted and the one range left for this
  // node is granted.
  ASSERT_TRUE(request_lease(svc, "a", 5, &r).ok());
  EXPECT_THAT(starts(r), ElementsAre(0));
  EXPECT_FALSE(r.job_drained());

  // The response object is reused, so it is cleared to make the checks below speak for the next
  // call alone.
  r.Clear();
  ASSERT_TRUE(request_lease(svc, "a", 1, &r).ok());
  EXPECT_THAT(r.leases(), IsEmpty());
  EXPECT_EQ(r.wait_ms(), 500u);
  EXPECT_FALSE(r.job_drained());  // lease-0 live, rank 1 still queued

  ASSERT_TRUE(report(svc, "a", "lease-0", 10).ok());
  r.Clear();
  ASSERT_TRUE(request_lease(svc, "a", 1, &r).ok());
  EXPECT_FALSE(r.job_drained());  // rank 1 still holds [10, 20)

  r.Clear();
  // Lease ids are numbered across the whole job, not per node, so the first lease of "b" is
  // lease-1.
  ASSERT_TRUE(request_lease(svc, "b", 1, &r).ok());
  EXPECT_FALSE(r.job_drained());  // granted a lease
  ASSERT_TRUE(report(svc, "b", "lease-1", 20).ok());
  r.Clear();
  ASSERT_TRUE(request_lease(svc, "b", 1, &r).ok());
  // Drained means that no range is queued for any rank and no lease is live. It becomes true here
  // because lease-1, the last one, has just been completed; the wait hint stays at 500 all the
  // same.
  EXPECT_TRUE(r.job_drained());
  EXPECT_EQ(r.wait_ms(), 500u);
}

TEST(RequestLease, NodeOutsideMembershipServedFromSharedQueueOnly) {
  // Two registrations meet the minimum of 2, so the job is ready before "c" joins as the third
  // member.
  CoordinatorSvc svc = ready_job(JobSpec{.world_size = 3, .min_world_size = 2});
  ASSERT_TRUE(register_node(svc, "c").ok());  // scale-out member
  {
    std::unique_lock lock(svc.state()->mu);
    auto& st = svc.state()->state;
    // Writing the entry straight into the map lets "x" pass the registration check while it has no
    // rank.
    st.nodes["x"] = NodeEntry{NodeCaps{}, 0, std::nullopt};  // registered, not a member
    st.available_ranges.push_back(WorkRange{75, 80, 0, 0});
  }
  v0::RequestLeaseResponse r;
  ASSERT_TRUE(request_lease(svc, "x", 3, &r).ok());
  // Three were wanted but one is granted: "x" has no rank queue to fall back on, and the blocks
  // queued for the members are not offered to it.
  EXPECT_THAT(starts(r), ElementsAre(75));
}

TEST(RequestLease, BeforeBarrierLogsWaitAndConsumesNoId) {
  // One of two nodes is registered, so the barrier is not met and the request must be refused.
  CoordinatorSvc svc = make_svc(JobSpec{.world_size = 2});
  ASSERT_TRUE(register_node(svc, "a").ok());
  observe::CapturedLog log;
  v0::RequestLeaseResponse r;
  grpc::Status s = request_lease(svc, "a", 1, &r);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "job not ready (membership barrier)");
  // The request counter goes up for a refused call too.
  EXPECT_EQ(svc.metrics()->request_lease_total.get(), 1u);
  EXPECT_THAT(log.matching("job not ready"),
              ElementsAre(" INFO qz4_proof: job not ready event=membership_wait job_id=job "
                          "node_id=a manifest_hash=h world_size=2"));
  ASSERT_TRUE(register_node(svc, "b").ok());
  ASSERT_TRUE(request_lease(svc, "a", 1, &r).ok());
  // The first grant after the barrier is still lease-0, which shows that the refused call used up
  // no id.
  EXPECT_THAT(ids(r), ElementsAre("lease-0"));
}

// A counter below the ids of live leases (a state file the load would refuse, set here directly)
// never hands out a lease the job does not hold: the grant skips the taken ids, and every lease
// it returns can be reported on to its end, until the job drains.
TEST(RequestLease, CounterBelowLiveLeaseIdsSkipsTheTakenIds) {
  CoordinatorSvc svc = ready_job(JobSpec{.total_samples = 40});  // rank 0: 0,20; rank 1: 10,30
  v0::RequestLeaseResponse a;
  ASSERT_TRUE(request_lease(svc, "a", 2, &a).ok());
  ASSERT_THAT(ids(a), ElementsAre("lease-0", "lease-1"));
  {
    std::unique_lock lock(svc.state()->mu);
    // Winds the counter back under two live leases. Leases are stored in a map keyed by id, so a
    // grant that trusted the counter would collide with the entries for lease-0 and lease-1, which
    // "a" still holds.
    svc.state()->state.next_lease_id = 0;
  }

  v0::RequestLeaseResponse b;
  ASSERT_TRUE(request_lease(svc, "b", 2, &b).ok());
  EXPECT_THAT(ids(b), ElementsAre("lease-2", "lease-3"));
  EXPECT_THAT(starts(b), ElementsAre(10, 30));
  {
    std::shared_lock lock(svc.state()->mu);
    const CoordinatorState& st = svc.state()->state;
    // Ids 0 and 1 were skipped and 2 and 3 handed out, so the counter now stands just past the
    // last id used.
    EXPECT_EQ(st.next_lease_id, 4u);
    ASSERT_EQ(st.leases.size(), 4u);
    EXPECT_EQ(st.leases.at("lease-0").node_id, "a");
    EXPECT_EQ(st.leases.at("lease-1").node_id, "a");
    EXPECT_EQ(st.leases.at("lease-2").node_id, "b");
    EXPECT_EQ(st.leases.at("lease-3").node_id, "b");
  }

  for (const auto* r : {&a, &b}) {
    for (const v0::Lease& l : r->leases()) {
      // Each lease is completed with the node, id and end from its own response. Had "b" been
      // given an id that "a" holds, one of these reports would be refused.
      EXPECT_TRUE(report(svc, l.node_id(), l.lease_id(), l.range().end_id()).ok()) << l.lease_id();
    }
  }
  v0::RequestLeaseResponse last;
  ASSERT_TRUE(request_lease(svc, "a", 1, &last).ok());
  EXPECT_THAT(last.leases(), IsEmpty());
  EXPECT_TRUE(last.job_drained());
  // Taken after the last service call, because the lock is then held until the test ends.
  std::shared_lock lock(svc.state()->mu);
  // 40 samples in blocks of 10 are four ranges, each completed once.
  EXPECT_EQ(svc.state()->state.completed_ranges.size(), 4u);
}

TEST(RequestLease, ExpirySaturatesAndClockBeforeEpochCountsAsZero) {
  CoordinatorSvc svc = ready_job(JobSpec{.lease_ttl_ms = 30000});
  v0::RequestLeaseResponse r;
  svc.set_clock_for_testing([] { return std::uint64_t{0}; });
  ASSERT_TRUE(request_lease(svc, "a", 1, &r).ok());
  EXPECT_EQ(r.leases(0).expires_unix_time_ms(), 30000u);
  // Adding 30000 to UINT64_MAX - 5 would wrap round to 29994, an expiry far in the past. The sum
  // has to stop at UINT64_MAX instead.
  svc.set_clock_for_testing([] { return UINT64_MAX - 5; });
  r.Clear();
  ASSERT_TRUE(request_lease(svc, "a", 1, &r).ok());
  EXPECT_EQ(r.leases(0).expires_unix_time_ms(), UINT64_MAX);
}

TEST(MutatingCalls, ArgumentAndRegistrationChecksInOrder) {
  CoordinatorSvc svc = ready_job();
  // The call is stored as a function and run in the loop below, so that a failure is reported
  // under the name of its case.
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    const char* text;
  };
  // This lambda and the two after it fill in requests by hand so that a case can leave any field
  // blank.
  auto lease = [&](std::string job, std::string node, std::uint32_t want) {
    v0::RequestLeaseRequest req;
    req.set_job_id(job);
    req.set_node_id(node);
    req.set_want(want);
    v0::RequestLeaseResponse out;
    return svc.request_lease(req, &out);
  };
  auto progress = [&](std::string job, std::string node, std::string lease_id) {
    v0::ReportProgressRequest req;
    req.set_job_id(job);
    req.set_node_id(node);
    req.set_lease_id(lease_id);
    v0::ReportProgressResponse out;
    return svc.report_progress(req, &out);
  };
  auto beat = [&](std::string job, std::string node) {
    v0::HeartbeatRequest req;
    req.set_job_id(job);
    req.set_node_id(node);
    v0::HeartbeatResponse out;
    return svc.heartbeat(req, &out);
  };
  using C = grpc::StatusCode;
  const char* unregistered = "node must RegisterNode before using coordinator APIs";
  // Several cases break more than one rule, and the expected text shows which check comes first.
  // "lease blank job" also has an empty node and a want of 0, yet the answer names job_id. Ids
  // made up of white space count as empty, but ids are not trimmed when looked up: "a " is not the
  // registered node "a".
  const std::vector<Case> cases = {
      {"lease blank job", [&] { return lease(" ", "", 0); }, C::INVALID_ARGUMENT,
       "job_id must be non-empty"},
      {"lease blank node", [&] { return lease("j", "\t", 0); }, C::INVALID_ARGUMENT,
       "node_id must be non-empty"},
      {"lease want 0", [&] { return lease("j", "zz", 0); }, C::INVALID_ARGUMENT,
       "want must be > 0"},
      {"lease unregistered", [&] { return lease("j", "zz", 1); }, C::FAILED_PRECONDITION,
       unregistered},
      {"progress blank job", [&] { return progress("", "", ""); }, C::INVALID_ARGUMENT,
       "job_id must be non-empty"},
      {"progress blank node", [&] { return progress("j", " ", ""); }, C::INVALID_ARGUMENT,
       "node_id must be non-empty"},
      {"progress blank lease", [&] { return progress("j", "zz", " "); }, C::INVALID_ARGUMENT,
       "lease_id must be non-empty"},
      {"progress unregistered", [&] { return progress("j", "zz", "lease-0"); },
       C::FAILED_PRECONDITION, unregistered},
      {"progress unknown lease", [&] { return progress("j", "a", "lease-9"); }, C::NOT_FOUND,
       "unknown lease_id"},
      {"heartbeat blank job", [&] { return beat("", "a"); }, C::INVALID_ARGUMENT,
       "job_id must be non-empty"},
      {"heartbeat blank node", [&] { return beat("j", ""); }, C::INVALID_ARGUMENT,
       "node_id must be non-empty"},
      {"heartbeat unregistered", [&] { return beat("j", "a "); }, C::FAILED_PRECONDITION,
       unregistered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status s = c.call();
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.text);
  }
  // The table holds four lease calls, five progress calls and three heartbeats. All of them are
  // refused and still counted.
  EXPECT_EQ(svc.metrics()->request_lease_total.get(), 4u);
  EXPECT_EQ(svc.metrics()->progress_total.get(), 5u);
  EXPECT_EQ(svc.metrics()->heartbeat_total.get(), 3u);
  std::shared_lock lock(svc.state()->mu);
  // None of the refused lease requests consumed an id.
  EXPECT_EQ(svc.state()->state.next_lease_id, 0u);
}

// Lease-0 is [0, 10) held by "a"; "b" is registered too.
struct CursorCase {
  const char* name;
  std::vector<std::uint64_t> accepted;  // reports made first, all accepted
  std::string node;
  std::uint64_t cursor;
  grpc::StatusCode code;
  const char* text;
  // True when the refusal must also log a cursor_regressed event. Of the refusals in the table,
  // that holds just for a cursor that moves backwards.
  bool regressed_event;
};

TEST(ReportProgress, CursorRulesInOrder) {
  using C = grpc::StatusCode;
  // Equal cursors are accepted, both at the start of the range and as a repeat, so a report must
  // be strictly lower to count as moving backwards. The end is exclusive for samples but valid as
  // a cursor: 10 would complete [0, 10), and 11 is the first value out of range.
  const std::vector<CursorCase> cases = {
      {"start of a fresh lease", {}, "a", 0, C::OK, "", false},
      {"inside", {}, "a", 5, C::OK, "", false},
      {"repeat", {5}, "a", 5, C::OK, "", false},
      {"foreign node", {}, "b", 5, C::FAILED_PRECONDITION, "lease is not owned by node_id", false},
      {"past end", {}, "a", 11, C::INVALID_ARGUMENT, "cursor out of range", false},
      {"below stored entry", {5}, "a", 4, C::FAILED_PRECONDITION, "cursor moved backwards", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case restarts the ids, so the lease is always lease-0, and no
    // progress is left over from the case before.
    CoordinatorSvc svc = ready_job();
    v0::RequestLeaseResponse r;
    ASSERT_TRUE(request_lease(svc, "a", 1, &r).ok());
    for (std::uint64_t cur : c.accepted) ASSERT_TRUE(report(svc, "a", "lease-0", cur).ok());
    observe::CapturedLog log;
    grpc::Status s = report(svc, c.node, "lease-0", c.cursor);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.text);
    EXPECT_EQ(log.matching("cursor_regressed").size(), c.regressed_event ? 1u : 0u);
  }
}

TEST(ReportProgress, StoredEntryCheckedBeforeRangeAndLeaseCursor) {
  // A lease whose range starts at 15 (a requeued remainder) with an accepted report at 17.
  CoordinatorSvc svc = ready_job();
  {
    std::unique_lock lock(svc.state()->mu);
    svc.state()->state.available_ranges.push_back(WorkRange{15, 20, 0, 0});
  }
  v0::RequestLeaseResponse r;
  ASSERT_TRUE(request_lease(svc, "a", 1, &r).ok());
  ASSERT_EQ(r.leases(0).range().start_id(), 15u);
  // Without an accepted report a cursor below the start is out of range.
  EXPECT_EQ(report(svc, "a", "lease-0", 14).error_message(), "cursor out of range");
  ASSERT_TRUE(report(svc, "a", "lease-0", 17).ok());
  observe::CapturedLog log;
  // 14 now breaks two rules, being below the range start of 15 and behind the accepted 17. The
  // message shows that the stored entry is compared first.
  EXPECT_EQ(report(svc, "a", "lease-0", 14).error_message(), "cursor moved backwards");
  EXPECT_THAT(log.matching("cursor_regressed"),
              ElementsAre(" WARN qz4_proof: cursor moved backwards event=cursor_regressed "
                          "job_id=job node_id=a lease_id=lease-0 manifest_hash=h prev_cursor=17 "
                          "cursor=14"));

  // Lease cursor ahead of the progress entry (restored state): the lease cursor rule fires.
  {
    std::unique_lock lock(svc.state()->mu);
    // The previous cursor is kept in two places, the progress entry and the lease. Clearing the
    // first and raising the second to 18 leaves the lease cursor as the one rule that can refuse
    // 16, which lies inside [15, 20).
    svc.state()->state.progress.clear();
    svc.state()->state.leases["lease-0"].cursor = 18;
  }
  // Drops the event logged for the first refusal, so that the match below finds a single line.
  log.clear();
  grpc::Status s = report(svc, "a", "lease-0", 16);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "cursor moved backwards (relative to lease cursor)");
  EXPECT_THAT(log.matching("cursor_regressed"),
              ElementsAre(HasSubstr("cursor moved backwards (relative to lease cursor) "
                                    "event=cursor_regressed")));
  EXPECT_THAT(log.matching("prev_cursor=18 cursor=16"), ::testing::SizeIs(1));
}

TEST(ReportProgress, PartialReportRenewsAndCompletionRecordsRange) {
  // With a lease time of 100 and the clock at 1000, the lease is first due to expire at 1100.
  CoordinatorSvc svc = ready_job(JobSpec{.lease_ttl_ms = 100});
  std::uint64_t now = 1000;
  svc.set_clock_for_testing([&] { return now; });
  v0::RequestLeaseResponse r;
  ASSERT_TRUE(request_lease(svc, "a", 1, &r).ok());
  // The clock passes the expiry at 1100, but no tick has run to remove the lease, so the next
  // report is still accepted and renews it to 5000 + 100 = 5100.
  now = 5000;
  observe::CapturedLog log;
  ASSERT_TRUE(report(svc, "a", "lease-0", 4).ok());
  {
    std::shared_lock lock(svc.state()->mu);
    const Lease& l = svc.state()->state.leases.at("lease-0");
    EXPECT_EQ(l.cursor, 4u);
    EXPECT_EQ(l.expires_unix_time_ms, 5100u);
  }
  // The unix_time_ms logged here is not the service clock, which stands at 5000.
  EXPECT_THAT(log.matching("progress accepted"),
              ElementsAre(" INFO qz4_proof: progress accepted event=progress job_id=job "
                          "node_id=a lease_id=lease-0 manifest_hash=h cursor=4 "
                          "delivered_samples=0 delivered_bytes=0 unix_time_ms=0"));
  // Reaching the end of the range completes the lease: the lease and its progress entry are erased
  // and the range is recorded as completed.
  ASSERT_TRUE(report(svc, "a", "lease-0", 10).ok());
  EXPECT_THAT(log.matching("lease completed"),
              ElementsAre(" INFO qz4_proof: lease completed event=lease_completed job_id=job "
                          "node_id=a lease_id=lease-0 manifest_hash=h epoch=0 start_id=0 "
                          "end_id=10 cursor=10 delivered_samples=0 delivered_bytes=0 "
                          "unix_time_ms=0"));
  {
    std::shared_lock lock(svc.state()->mu);
    const auto& st = svc.state()->state;
    EXPECT_TRUE(st.leases.empty());
    EXPECT_TRUE(st.progress.empty());
    EXPECT_TRUE(st.completed_ranges.contains({0, 10}));
  }
  EXPECT_EQ(svc.metrics()->active_leases.get(), 0u);
  // The lease no longer exists, so a repeat of its final report finds nothing, and the completed
  // range is not recorded a second time.
  grpc::Status again = report(svc, "a", "lease-0", 10);
  EXPECT_EQ(again.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(again.error_message(), "unknown lease_id");
  std::shared_lock lock(svc.state()->mu);
  EXPECT_EQ(svc.state()->state.completed_ranges.size(), 1u);
}

// Keeps the records it writes; while `fail` is set it writes nothing and fails every append.
// `before_write` runs first in every append, outside any lock of the service.
class FakeLeaseLog : public LeaseLog {
 public:
  // Passes the range end as the cursor, so before_write sees 10 when [0, 10) is completed.
  AppendResult append_completed(std::uint64_t s, std::uint64_t e, std::uint64_t) override {
    return append("C " + std::to_string(s) + " " + std::to_string(e), e);
  }
  AppendResult append_progress(std::uint64_t s, std::uint64_t e, std::uint64_t c,
                               std::uint64_t) override {
    return append("P " + std::to_string(s) + " " + std::to_string(e) + " " + std::to_string(c), c);
  }
  const std::string& path() const override { return path_; }

  // Appends add to this under mu_, while the tests read it without the lock, after any reporting
  // thread has been joined.
  std::vector<std::string> records;
  // Atomic because a test flips it while another thread may be inside an append.
  std::atomic<bool> fail = false;
  // Not guarded by a lock: set it before a reporting thread starts and clear it after that thread
  // has been joined.
  std::function<void(std::uint64_t cursor)> before_write;
  std::string path_ = "/logs/h.log";

 private:
  AppendResult append(std::string record, std::uint64_t cursor) {
    // The hook runs before `fail` is read. A test can thus hold a write inside the hook and settle
    // meanwhile whether it will succeed.
    if (before_write) before_write(cursor);
    if (fail) return std::unexpected(AppendError{AppendError::Kind::kDisk, "disk full"});
    // Locked just for the push, so a write that is waiting in the hook does not block other
    // appends.
    std::lock_guard lock(mu_);
    records.push_back(std::move(record));
    return {};
  }
  std::mutex mu_;
};

// One node "a" with [0,10) and [10,20) in its rank queue, and a lease log.
CoordinatorSvc job_with_log(const std::shared_ptr<FakeLeaseLog>& log) {
  CoordinatorSettings settings;
  // A world size of 1 lets the registration of "a" alone meet the membership barrier.
  settings.world_size = 1;
  settings.lease_ttl_ms = 100;
  CoordinatorState st;
  CompletedSet completed;
  st.available_ranges = build_available_ranges_with_recovery(20, 10, 0, 0, completed, {}).queue;
  CoordinatorSvc svc(std::move(st), "h", settings, nullptr, log);
  // Clock 1000 and lease time 100 make lease-0 expire at 1100, which the expiry test relies on.
  svc.set_clock_for_testing([] { return std::uint64_t{1000}; });
  EXPECT_TRUE(register_node(svc, "a").ok());
  v0::RequestLeaseResponse r;
  EXPECT_TRUE(request_lease(svc, "a", 1, &r).ok());  // lease-0: [0,10)
  return svc;
}

std::size_t unlogged_count(const CoordinatorSvc& svc) {
  // Takes the state lock itself, so the caller must not already hold it.
  std::shared_lock lock(svc.state()->mu);
  return svc.state()->state.unlogged_records.size();
}

// The text is put together from the fake log's path and its append error.
constexpr char kWriteFailed[] = "lease log write failed at /logs/h.log: disk full";

TEST(ReportProgress, AppendsToLeaseLogOnlyWhenCursorAdvancesOrCompletes) {
  auto log = std::make_shared<FakeLeaseLog>();
  CoordinatorSvc svc = job_with_log(log);
  ASSERT_TRUE(report(svc, "a", "lease-0", 0).ok());  // at start: no record
  ASSERT_TRUE(report(svc, "a", "lease-0", 3).ok());
  ASSERT_TRUE(report(svc, "a", "lease-0", 3).ok());  // repeat: no record
  ASSERT_TRUE(report(svc, "a", "lease-0", 10).ok());
  // Of four accepted reports two leave a record. The completing one writes a completion record
  // alone, with no progress record for cursor 10.
  EXPECT_THAT(log->records, ElementsAre("P 0 10 3", "C 0 10"));
}

// Without a durable state store the lease log alone holds a report: a report whose record was
// not written is refused, and the node's retry of it is answered OK only once the record is.
struct UnwrittenCase {
  const char* name;
  std::uint64_t cursor;
  const char* record;
  const char* error_event;
  // What a further retry gets once the record is written.
  grpc::StatusCode after_written;
};

TEST(ReportProgress, WithoutStateStoreUnwrittenRecordFailsTheCallUntilARetryWritesIt) {
  using C = grpc::StatusCode;
  const std::vector<UnwrittenCase> cases = {
      {"completion", 10, "C 0 10",
       "ERROR qz4_coordinator: lease log write failed; durability degraded for this range "
       "error=disk full path=/logs/h.log lease_id=lease-0",
       C::NOT_FOUND},
      {"progress", 3, "P 0 10 3",
       "ERROR qz4_coordinator: lease log progress write failed; durability degraded for this "
       "range error=disk full path=/logs/h.log lease_id=lease-0 cursor=3",
       C::OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lease_log = std::make_shared<FakeLeaseLog>();
    CoordinatorSvc svc = job_with_log(lease_log);
    lease_log->fail = true;
    observe::CapturedLog log;
    // The second attempt repeats a cursor that memory has already taken, so going by memory alone
    // it would be a harmless repeat. It has to fail as well, since the record is still not
    // written, and each attempt logs its own error.
    for (int attempt = 0; attempt < 2; ++attempt) {
      grpc::Status s = report(svc, "a", "lease-0", c.cursor);
      EXPECT_EQ(s.error_code(), C::INTERNAL);
      EXPECT_EQ(s.error_message(), kWriteFailed);
    }
    EXPECT_THAT(log.matching("ERROR"), ElementsAre(c.error_event, c.error_event));
    {
      // The change stays in memory, as after a failed save.
      std::shared_lock lock(svc.state()->mu);
      const CoordinatorState& st = svc.state()->state;
      // The completion case has already moved the range and dropped the lease although the caller
      // was told INTERNAL; the progress case keeps its lease.
      EXPECT_EQ(st.completed_ranges.contains({0, 10}), c.cursor == 10);
      EXPECT_EQ(st.leases.contains("lease-0"), c.cursor != 10);
    }
    EXPECT_THAT(lease_log->records, IsEmpty());

    lease_log->fail = false;
    // For the completion there is no lease left to look up. The retry is answered from the record
    // still waiting in unlogged_records, and that entry goes once the write succeeds.
    ASSERT_TRUE(report(svc, "a", "lease-0", c.cursor).ok());
    EXPECT_THAT(lease_log->records, ElementsAre(c.record));
    EXPECT_EQ(unlogged_count(svc), 0u);
    // Once written, a retry is a plain repeat again: it writes nothing.
    EXPECT_EQ(report(svc, "a", "lease-0", c.cursor).error_code(), c.after_written);
    EXPECT_THAT(lease_log->records, ElementsAre(c.record));
    // The completion event was logged once, when the lease completed.
    EXPECT_EQ(log.matching("lease completed").size(), c.cursor == 10 ? 1u : 0u);
  }
}

TEST(ReportProgress, FailedCompletionIsRetriedOnlyByItsNodeAtItsCursor) {
  auto lease_log = std::make_shared<FakeLeaseLog>();
  CoordinatorSvc svc = job_with_log(lease_log);
  {
    std::unique_lock lock(svc.state()->mu);
    svc.state()->state.nodes["b"] = NodeEntry{NodeCaps{}, 0, std::nullopt};  // past the world size
  }
  lease_log->fail = true;
  ASSERT_EQ(report(svc, "a", "lease-0", 10).error_code(), grpc::StatusCode::INTERNAL);
  lease_log->fail = false;
  // One attempt comes from the wrong node at the right cursor, two from the right node at a wrong
  // cursor. None matches the waiting completion, so they get the same answer as for an unknown
  // lease.
  for (const auto& [node, cursor] :
       std::vector<std::pair<std::string, std::uint64_t>>{{"b", 10}, {"a", 9}, {"a", 0}}) {
    SCOPED_TRACE(node + "@" + std::to_string(cursor));
    grpc::Status s = report(svc, node, "lease-0", cursor);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "unknown lease_id");
  }
  EXPECT_THAT(lease_log->records, IsEmpty());
  // The refused attempts left the waiting record in place, so the proper retry can still write it.
  ASSERT_TRUE(report(svc, "a", "lease-0", 10).ok());
  EXPECT_THAT(lease_log->records, ElementsAre("C 0 10"));
}

TEST(ReportProgress, UnwrittenCursorIsWrittenByTheNextAdvanceOrCompletion) {
  auto lease_log = std::make_shared<FakeLeaseLog>();
  CoordinatorSvc svc = job_with_log(lease_log);
  lease_log->fail = true;
  ASSERT_EQ(report(svc, "a", "lease-0", 3).error_code(), grpc::StatusCode::INTERNAL);
  lease_log->fail = false;
  // A progress record holds the cursor reached, not a step, so writing 5 also covers the failed 3
  // and nothing is left waiting.
  ASSERT_TRUE(report(svc, "a", "lease-0", 5).ok());
  EXPECT_EQ(unlogged_count(svc), 0u);
  // 3 is behind the lease now: refused as before, and nothing to write.
  EXPECT_EQ(report(svc, "a", "lease-0", 3).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  ASSERT_TRUE(report(svc, "a", "lease-0", 5).ok());
  lease_log->fail = true;
  ASSERT_EQ(report(svc, "a", "lease-0", 7).error_code(), grpc::StatusCode::INTERNAL);
  lease_log->fail = false;
  // Completion covers the unwritten 7 in the same way, so neither 3 nor 7 ever appears in the log.
  ASSERT_TRUE(report(svc, "a", "lease-0", 10).ok());
  EXPECT_THAT(lease_log->records, ElementsAre("P 0 10 5", "C 0 10"));
  EXPECT_EQ(unlogged_count(svc), 0u);
}

TEST(ReportProgress, UnwrittenCursorGoesWithItsExpiredLease) {
  auto lease_log = std::make_shared<FakeLeaseLog>();
  CoordinatorSvc svc = job_with_log(lease_log);
  lease_log->fail = true;
  ASSERT_EQ(report(svc, "a", "lease-0", 3).error_code(), grpc::StatusCode::INTERNAL);
  ASSERT_EQ(unlogged_count(svc), 1u);
  lease_log->fail = false;
  // Expiry drops the waiting progress record together with the lease. A failed completion differs:
  // its record outlives the lease so that it can be retried.
  svc.tick_once_at(5000);  // the lease ran out at 1100
  EXPECT_EQ(unlogged_count(svc), 0u);
  EXPECT_EQ(report(svc, "a", "lease-0", 3).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_THAT(lease_log->records, IsEmpty());
}

// A write of a lower cursor that lands after a higher cursor failed leaves the higher one
// unwritten: its retry must still write it.
TEST(ReportProgress, LowerCursorWrittenLateKeepsTheHigherUnwrittenOne) {
  auto lease_log = std::make_shared<FakeLeaseLog>();
  CoordinatorSvc svc = job_with_log(lease_log);
  lease_log->fail = true;
  // Leaves cursor 3 waiting, so the coming write of 5 starts with an unwritten entry in place.
  ASSERT_EQ(report(svc, "a", "lease-0", 3).error_code(), grpc::StatusCode::INTERNAL);
  lease_log->fail = false;

  // The write of 5 waits until 7 has failed.
  std::promise<void> seven_failed;
  std::shared_future<void> seven_failed_f = seven_failed.get_future().share();
  std::promise<void> five_writing;
  lease_log->before_write = [&](std::uint64_t cursor) {
    // Holds back just the write of 5. It may pass here once, because a second set_value on the
    // same promise would throw.
    if (cursor == 5) {
      five_writing.set_value();
      seven_failed_f.wait();
    }
  };
  std::thread five([&] { EXPECT_TRUE(report(svc, "a", "lease-0", 5).ok()); });
  // Once 5 has reached the log it is already accepted in memory. Without this wait, 7 could arrive
  // first and 5 would be refused as moving backwards.
  five_writing.get_future().wait();
  // This failure hits 7 alone, since 5 is parked in the hook and has not read the flag yet.
  lease_log->fail = true;
  EXPECT_EQ(report(svc, "a", "lease-0", 7).error_code(), grpc::StatusCode::INTERNAL);
  // Must be reset before the promise below is set, or the write of 5 would fail too.
  lease_log->fail = false;
  seven_failed.set_value();
  five.join();
  lease_log->before_write = nullptr;

  // Memory already stands at 7, so this is a repeat. If the late write of 5 had cleared the
  // waiting entry for 7, the call would return OK without writing "P 0 10 7".
  ASSERT_TRUE(report(svc, "a", "lease-0", 7).ok());
  EXPECT_THAT(lease_log->records, ElementsAre("P 0 10 5", "P 0 10 7"));
  EXPECT_EQ(unlogged_count(svc), 0u);
}

// A node whose report timed out repeats it while the first write is still underway: the repeat
// writes the record as well, and is not told OK for a record whose first write then fails.
TEST(ReportProgress, RepeatDuringTheFirstWriteWritesItToo) {
  auto lease_log = std::make_shared<FakeLeaseLog>();
  CoordinatorSvc svc = job_with_log(lease_log);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_writing;
  std::atomic<int> writes{0};
  lease_log->before_write = [&](std::uint64_t) {
    // Only the first append is held; the repeat's append gets a higher count and goes straight
    // through.
    if (writes.fetch_add(1) == 0) {
      first_writing.set_value();
      released.wait();
    }
  };
  std::thread first(
      [&] { EXPECT_EQ(report(svc, "a", "lease-0", 5).error_code(), grpc::StatusCode::INTERNAL); });
  // Makes sure that the first report is the one held inside its write before the repeat is sent.
  first_writing.get_future().wait();
  EXPECT_TRUE(report(svc, "a", "lease-0", 5).ok());
  // Set after the repeat has written and before the first write is let go, so the held write is
  // the one that fails.
  lease_log->fail = true;
  release.set_value();
  first.join();
  lease_log->before_write = nullptr;
  lease_log->fail = false;
  // The single record is the repeat's. Had the repeat been answered from memory, the node would
  // have been told OK with nothing in the log.
  EXPECT_THAT(lease_log->records, ElementsAre("P 0 10 5"));
}

// With a durable state store the snapshot holds the change: a failed append is logged and the
// call succeeds.
class WithStateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The published store is shared by the whole process, so it is reset before and after each
    // test to keep it from changing the outcome of tests that expect no store.
    reset_state_store_for_testing();
    ASSERT_TRUE(publish_state_store(std::make_shared<FileCoordinatorStore>(dir_.sub("s.json"))));
  }
  void TearDown() override { reset_state_store_for_testing(); }

  // Outlives the published store: gtest calls TearDown before it destroys the fixture and its
  // members.
  core::TempDirForTesting dir_;
};

TEST_F(WithStateStore, FailedAppendIsLoggedAndCallSucceeds) {
  auto lease_log = std::make_shared<FakeLeaseLog>();
  CoordinatorSvc svc = job_with_log(lease_log);
  lease_log->fail = true;
  observe::CapturedLog log;
  ASSERT_TRUE(report(svc, "a", "lease-0", 3).ok());
  ASSERT_TRUE(report(svc, "a", "lease-0", 10).ok());
  EXPECT_THAT(log.matching("ERROR"),
              ElementsAre("ERROR qz4_coordinator: lease log progress write failed; durability "
                          "degraded for this range error=disk full path=/logs/h.log "
                          "lease_id=lease-0 cursor=3",
                          "ERROR qz4_coordinator: lease log write failed; durability degraded "
                          "for this range error=disk full path=/logs/h.log lease_id=lease-0"));
  // Nothing is queued for a retry here, unlike in the tests without a store, where the same
  // failure leaves an entry.
  EXPECT_EQ(unlogged_count(svc), 0u);
  lease_log->fail = false;
  // With no record waiting, a retry of the completion finds an unknown lease and writes nothing,
  // even though the log works again.
  EXPECT_EQ(report(svc, "a", "lease-0", 10).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_THAT(lease_log->records, IsEmpty());
}

TEST(Heartbeat, StoresNodeClockAndReplacesStatsWhole) {
  CoordinatorSvc svc = ready_job();
  v0::RequestLeaseResponse r;
  ASSERT_TRUE(request_lease(svc, "a", 1, &r).ok());
  // Kept to show at the end that heartbeats do not renew a lease.
  const std::uint64_t expiry = r.leases(0).expires_unix_time_ms();

  v0::HeartbeatRequest req;
  req.set_job_id("j");
  req.set_node_id("a");
  req.set_unix_time_ms(123);
  req.mutable_stats()->set_fetch_queue_depth(7);
  v0::HeartbeatResponse out;
  ASSERT_TRUE(svc.heartbeat(req, &out).ok());
  {
    std::shared_lock lock(svc.state()->mu);
    const NodeEntry& e = svc.state()->state.nodes.at("a");
    EXPECT_EQ(e.last_heartbeat_unix_time_ms, 123u);
    ASSERT_TRUE(e.stats.has_value());
    EXPECT_EQ(e.stats->fetch_queue_depth, 7u);
  }
  req.clear_stats();
  // Zero is lower than the stored 123 and is still taken over as sent, so the node's clock may go
  // backwards.
  req.set_unix_time_ms(0);
  ASSERT_TRUE(svc.heartbeat(req, &out).ok());
  std::shared_lock lock(svc.state()->mu);
  const NodeEntry& e = svc.state()->state.nodes.at("a");
  EXPECT_EQ(e.last_heartbeat_unix_time_ms, 0u);
  // A heartbeat without stats removes the earlier ones instead of keeping the last known values.
  EXPECT_FALSE(e.stats.has_value());
  EXPECT_EQ(svc.state()->state.leases.at("lease-0").expires_unix_time_ms, expiry);
  EXPECT_EQ(svc.metrics()->heartbeat_total.get(), 2u);
}

// Many threads register, lease, report and heartbeat at once; afterwards every block is in
// exactly one place and the counters add up.
TEST(Concurrency, EveryRangeAccountedForOnce) {
  constexpr int kNodes = 8;
  constexpr std::uint64_t kTotal = 4000;
  // 4000 samples in blocks of 10 are 400 blocks, 50 for each of the eight ranks.
  CoordinatorSvc svc =
      make_svc(JobSpec{.world_size = kNodes, .total_samples = kTotal, .block_size = 10});
  std::atomic<std::uint64_t> lease_calls{0}, progress_calls{0}, beats{0}, granted{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kNodes; ++n) {
    // n is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, n] {
      const std::string id = "node-" + std::to_string(n);
      // A failed ASSERT inside the lambda ends this thread's work, not the whole test.
      ASSERT_TRUE(register_node(svc, id).ok());
      // Seeding with the thread's number repeats the same random choices on each run, though the
      // interleaving still varies.
      std::mt19937 rng(n);
      for (int round = 0; round < 200; ++round) {
        v0::RequestLeaseResponse r;
        grpc::Status s = request_lease(svc, id, 1 + rng() % 3, &r);
        // Counted before the status is looked at, because the service counts refused requests as
        // well.
        lease_calls++;
        if (!s.ok()) continue;  // barrier not yet met
        granted += r.leases_size();
        for (const auto& l : r.leases()) {
          // Blocks are 10 long, so start + 5 always lies inside the range.
          const std::uint64_t mid = l.range().start_id() + 5;
          EXPECT_TRUE(report(svc, id, l.lease_id(), mid).ok());
          progress_calls++;
          // Leave some leases unfinished.
          if (rng() % 4 != 0) {
            // About three leases in four are completed; the others stay live and are found again
            // in the leases map below.
            EXPECT_TRUE(report(svc, id, l.lease_id(), l.range().end_id()).ok());
            progress_calls++;
          }
        }
        v0::HeartbeatRequest hb;
        hb.set_job_id("j");
        hb.set_node_id(id);
        v0::HeartbeatResponse out;
        EXPECT_TRUE(svc.heartbeat(hb, &out).ok());
        beats++;
      }
    });
  }
  for (auto& t : threads) t.join();

  std::shared_lock lock(svc.state()->mu);
  const auto& st = svc.state()->state;
  // Gathers the ranges from the four places a block can be: completed, in the shared queue, in a
  // rank queue or under a live lease.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> all;
  for (const auto& p : st.completed_ranges) all.push_back(p);
  for (const auto& r : st.available_ranges) all.emplace_back(r.start_id, r.end_id);
  for (const auto& q : *st.rank_ranges) {
    for (const auto& r : q) all.emplace_back(r.start_id, r.end_id);
  }
  for (const auto& [id, l] : st.leases) all.emplace_back(l.range.start_id, l.range.end_id);
  std::sort(all.begin(), all.end());
  // Has to be an ASSERT, since the loop below takes the number of blocks to be right. A lost or
  // doubled block would already show here as a count other than 400.
  ASSERT_EQ(all.size(), kTotal / 10);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Once sorted, entry i must be exactly block i, for example (70, 80) for i = 7. This catches a
    // block that is missing while another appears twice.
    EXPECT_EQ(all[i], std::make_pair(i * 10, i * 10 + 10));
  }
  EXPECT_EQ(svc.metrics()->request_lease_total.get(), lease_calls.load());
  EXPECT_EQ(svc.metrics()->progress_total.get(), progress_calls.load());
  EXPECT_EQ(svc.metrics()->heartbeat_total.get(), beats.load());
  EXPECT_EQ(svc.metrics()->leases_granted_total.get(), granted.load());
  // The counter starts at 0 and each grant takes one id, so it ends equal to the number of leases
  // granted, with no id lost or used twice.
  EXPECT_EQ(st.next_lease_id, granted.load());
  EXPECT_EQ(svc.metrics()->register_total.get(), static_cast<std::uint64_t>(kNodes));
}

}  // namespace
}  // namespace qz4::coordinator
