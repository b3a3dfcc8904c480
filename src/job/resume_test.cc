/*
 * Checks how a job's completed ranges are written out as a resume token, and how such a token
 * changes the queues of a job that receives it. The helpers build a service with a chosen state,
 * run the resume step under the state lock, and reduce queues, completed set and metrics to plain
 * values that the tests compare. The order inside the step shows in the results: the lease check
 * comes before parsing, and a range is looked for in the shared queue before the rank queues.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "job/svc.h"
#include "observe/log.h"
#include "state/ranges.h"
#include "state/resume_token.h"

namespace qz4::coordinator {
namespace {

using Pair = std::pair<std::uint64_t, std::uint64_t>;
using Pairs = std::vector<Pair>;

// make_job gives this hash to the service and token_text uses it by default, so a token matches
// its job unless a test passes another hash.
constexpr char kHash[] = "hash";

// Drops the epoch and the seed, so queue comparisons see only start, end and order.
Pairs bounds(const std::deque<WorkRange>& q) {
  Pairs out;
  for (const WorkRange& r : q) out.emplace_back(r.start_id, r.end_id);
  return out;
}

// Keeps the order and any repeated pairs, which the cases with several copies of one range depend
// on.
std::deque<WorkRange> queue_of(const Pairs& pairs, std::uint64_t seed = 0) {
  std::deque<WorkRange> q;
  for (const auto& [s, e] : pairs) q.push_back(WorkRange{s, e, 0, seed});
  return q;
}

// A job over [0, total) cut into blocks of `block`, with `completed` already finished. With
// `ranks` > 0 that many nodes are registered and the membership frozen, dealing the blocks to
// the rank queues.
CoordinatorSvc make_job(std::uint64_t total, std::uint64_t block, const Pairs& completed = {},
                        std::size_t ranks = 0) {
  CoordinatorState st;
  st.completed_ranges.insert(completed.begin(), completed.end());
  // The completed set is an input to the queue, so it must be filled first.
  st.available_ranges =
      build_available_ranges_with_recovery(total, block, 0, 0, st.completed_ranges, {}).queue;
  // The nodes must be in the state before the freeze, which is passed the same number; two ranks
  // give n0 and n1.
  for (std::size_t i = 0; i < ranks; ++i) st.nodes["n" + std::to_string(i)] = NodeEntry{};
  if (ranks > 0) {
    EXPECT_TRUE(
        freeze_membership_and_partition_ranges(st, static_cast<std::uint32_t>(ranks), false, 0, 0)
            .has_value());
  }
  CoordinatorSettings settings;
  // Without ranks the world size is 1, not 0, and the blocks stay in the shared queue.
  settings.world_size = static_cast<std::uint32_t>(ranks > 0 ? ranks : 1);
  return CoordinatorSvc(std::move(st), kHash, settings);
}

// Holds the state lock for writing during the step, as the step requires, and runs the queued
// events only after the inner block has released it. When this returns, a captured log already
// holds the step's lines. Events run after a refusal too, so an empty log then shows that the step
// queued nothing that logs.
grpc::Status apply_token(const CoordinatorSvc& svc, std::string_view text) {
  std::vector<std::function<void()>> events;
  grpc::Status status;
  {
    std::unique_lock lock(svc.state()->mu);
    status = svc.apply_resume_token_locked(svc.state()->state, text, events);
  }
  for (auto& event : events) event();
  return status;
}

// Epoch 0 is also the default in CoordinatorSettings, so a token matches the job's epoch unless a
// test passes another.
std::string token_text(const Pairs& ranges, std::string hash = kHash, std::uint32_t epoch = 0) {
  DistributedResumeToken t{std::move(hash), epoch, {ranges.begin(), ranges.end()}};
  return write_resume_token(t);
}

// Copies in the set's own iteration order, so comparing with a literal list checks the order as
// well.
Pairs completed_of(const CoordinatorSvc& svc) {
  const CompletedSet& completed = svc.state()->state.completed_ranges;
  return Pairs(completed.begin(), completed.end());
}

// The defaulted comparison checks all three values at once: {1, 0, 2} means one token applied,
// none rejected and two ranges moved.
struct Counters {
  std::uint64_t applied, rejected, ranges;
  bool operator==(const Counters&) const = default;
};
Counters counters(const CoordinatorSvc& svc) {
  const auto& m = *svc.metrics();
  return {m.resume_checkpoint_applied_total.get(), m.resume_checkpoint_rejected_total.get(),
          m.resume_ranges_applied_total.get()};
}

// The ranges go in as 20 then 0 and must come out ascending, both in the exact token text and in
// the token object.
TEST(GetResumeCheckpoint, AnswersTheCompletedRangesSorted) {
  CoordinatorSvc svc = make_job(40, 10, {{20, 30}, {0, 10}});
  v0::GetResumeCheckpointRequest req;
  req.set_job_id("job");
  v0::GetResumeCheckpointResponse resp;
  ASSERT_TRUE(svc.get_resume_checkpoint(req, &resp).ok());
  EXPECT_EQ(resp.resume_token(),
            "qz4_checkpoint_v1\nkind=distributed_loader\nmanifest_hash=hash\nepoch=0\n"
            "range_count=2\nC 0 10\nC 20 30\n");
  EXPECT_EQ(svc.build_resume_checkpoint(), (DistributedResumeToken{kHash, 0, {{0, 10}, {20, 30}}}));

  // A space and a tab count as blank, so the id is refused although the string is not empty.
  req.set_job_id(" \t");
  grpc::Status s = svc.get_resume_checkpoint(req, &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(), "job_id must be non-empty");
}

// A round trip: the text one job answers is fed unchanged to a fresh job of the same size and
// block length. Of the four blocks, the two named in the token move to the completed set and the
// other two stay queued in order.
TEST(ApplyResumeToken, TokenOfOneJobMovesExactlyItsRangesInTheNext) {
  CoordinatorSvc old_job = make_job(40, 10, {{0, 10}, {20, 30}});
  v0::GetResumeCheckpointRequest req;
  req.set_job_id("job");
  v0::GetResumeCheckpointResponse resp;
  ASSERT_TRUE(old_job.get_resume_checkpoint(req, &resp).ok());

  CoordinatorSvc job = make_job(40, 10);
  // The capture must exist before the step runs, because apply_token logs the event before it
  // returns.
  observe::CapturedLog log;
  ASSERT_TRUE(apply_token(job, resp.resume_token()).ok());
  EXPECT_EQ(bounds(job.state()->state.available_ranges), (Pairs{{10, 20}, {30, 40}}));
  EXPECT_EQ(completed_of(job), (Pairs{{0, 10}, {20, 30}}));
  EXPECT_EQ(counters(job), (Counters{1, 0, 2}));
  EXPECT_EQ(job.state()->state.resume_checkpoint_fingerprint,
            resume_token_fingerprint(*parse_resume_token(resp.resume_token())));
  EXPECT_EQ(log.matching("qz4_proof"),
            std::vector<std::string>{
                " INFO qz4_proof: applied distributed resume checkpoint "
                "event=resume_checkpoint_applied manifest_hash=hash epoch=0 applied_ranges=2 "
                "total_completed_ranges=2"});
}

// One starting state, one token and the state expected afterwards. A field left out of a case is
// empty, so an omitted want_ field asserts that nothing is there.
struct StepCase {
  const char* name = "";
  Pairs available{};
  std::vector<Pairs> ranks{};  // empty: membership not frozen
  Pairs completed{};
  Pairs token{};
  bool ok = false;
  Pairs want_available{};
  std::vector<Pairs> want_ranks{};
  Pairs want_completed{};
  std::uint64_t applied = 0;  // ranges the step moved; checked only on success
};

// For each token range the step skips it if already completed, else removes all equal copies from
// the first queue that holds it. In "lowest rank only", [10, 20) sits twice in rank 1 and once in
// rank 2: rank 1 loses both copies and rank 2 keeps its own. [20, 30) is found only in rank 2. The
// applied count is 2, since it counts token ranges and not removed copies.
TEST(ApplyResumeToken, TakesEachRangeFromTheFirstQueueHoldingIt) {
  using Ranks = std::vector<Pairs>;
  const std::vector<StepCase> cases = {
      {.name = "shared queue, every equal copy removed",
       .available = {{0, 10}, {10, 20}, {0, 10}, {20, 30}},
       .token = {{0, 10}, {20, 30}},
       .ok = true,
       .want_available = {{10, 20}},
       .want_completed = {{0, 10}, {20, 30}},
       .applied = 2},
      {.name = "shared queue before rank queues",
       .available = {{10, 20}},
       .ranks = Ranks{{{10, 20}, {0, 10}}, {{10, 20}}},
       .token = {{10, 20}},
       .ok = true,
       .want_ranks = Ranks{{{10, 20}, {0, 10}}, {{10, 20}}},
       .want_completed = {{10, 20}},
       .applied = 1},
      {.name = "lowest rank only, all its copies",
       .ranks = Ranks{{{0, 10}}, {{10, 20}, {30, 40}, {10, 20}}, {{10, 20}, {20, 30}}},
       .token = {{10, 20}, {20, 30}},
       .ok = true,
       .want_ranks = Ranks{{{0, 10}}, {{30, 40}}, {{10, 20}}},
       .want_completed = {{10, 20}, {20, 30}},
       .applied = 2},
      {.name = "already completed is skipped and stays queued",
       .available = {{0, 10}, {10, 20}},
       .completed = {{0, 10}},
       .token = {{0, 10}, {10, 20}},
       .ok = true,
       .want_available = {{0, 10}},
       .want_completed = {{0, 10}, {10, 20}},
       .applied = 1},
      {.name = "all completed applies nothing",
       .available = {{20, 30}},
       .completed = {{0, 10}, {10, 20}},
       .token = {{0, 10}, {10, 20}},
       .ok = true,
       .want_available = {{20, 30}},
       .want_completed = {{0, 10}, {10, 20}},
       .applied = 0},
      {.name = "partial pair is not a queued range",
       .available = {{0, 10}, {10, 20}, {20, 30}},
       .token = {{0, 10}, {15, 20}, {20, 30}},
       .ok = false,
       .want_available = {{10, 20}, {20, 30}},
       .want_completed = {{0, 10}}},
      {.name = "not found after a rank-queue range",
       .ranks = Ranks{{{0, 10}, {20, 30}}, {{10, 20}}},
       .token = {{10, 20}, {25, 30}},
       .ok = false,
       .want_ranks = Ranks{{{0, 10}, {20, 30}}, {}},
       .want_completed = {{10, 20}}},
      {.name = "empty token",
       .available = {{0, 10}},
       .ok = true,
       .want_available = {{0, 10}},
       .applied = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorState st;
    // Epoch and seed of queued ranges play no part in matching.
    st.available_ranges = queue_of(c.available, 99);
    // Builds the frozen state by hand instead of through the freeze, so that a case can put the
    // same range in several queues. The queue at index r, the member name and the registered node
    // are added together to keep rank and node in step.
    if (!c.ranks.empty()) {
      st.rank_ranges.emplace();
      st.frozen_membership.emplace();
      for (std::size_t r = 0; r < c.ranks.size(); ++r) {
        st.rank_ranges->push_back(queue_of(c.ranks[r]));
        st.frozen_membership->push_back("n" + std::to_string(r));
        st.nodes["n" + std::to_string(r)] = NodeEntry{};
      }
    }
    st.completed_ranges.insert(c.completed.begin(), c.completed.end());
    CoordinatorSvc svc(std::move(st), kHash, CoordinatorSettings{});
    observe::CapturedLog log;

    grpc::Status s = apply_token(svc, token_text(c.token));
    const CoordinatorState& after = svc.state()->state;
    EXPECT_EQ(bounds(after.available_ranges), c.want_available);
    // Stays empty when the state has no rank queues, which matches a case that leaves out
    // want_ranks.
    std::vector<Pairs> ranks;
    if (after.rank_ranges) {
      for (const auto& q : *after.rank_ranges) ranks.push_back(bounds(q));
    }
    EXPECT_EQ(ranks, c.want_ranks);
    EXPECT_EQ(completed_of(svc), c.want_completed);
    if (c.ok) {
      // A failed ASSERT returns from the whole test, so the cases after it do not run.
      ASSERT_TRUE(s.ok()) << s.error_message();
      EXPECT_TRUE(after.resume_checkpoint_fingerprint.has_value());
      EXPECT_EQ(counters(svc), (Counters{1, 0, c.applied}));
      // Also guards the lines()[0] below, which needs at least one captured line.
      ASSERT_EQ(log.matching("applied distributed resume checkpoint").size(), 1u);
      // The total includes ranges completed before the token: "already completed is skipped" logs
      // applied_ranges=1 and total_completed_ranges=2.
      EXPECT_NE(
          log.lines()[0].find(" applied_ranges=" + std::to_string(c.applied) +
                              " total_completed_ranges=" + std::to_string(c.want_completed.size())),
          std::string::npos)
          << log.lines()[0];
    } else {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      EXPECT_FALSE(after.resume_checkpoint_fingerprint.has_value());
      // The range counter stays 0 even where the step had moved a range before it met the missing
      // one, as in "partial pair", where [0, 10) is already completed.
      EXPECT_EQ(counters(svc), (Counters{0, 1, 0}));
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

// The step stops at the first range it cannot find and does not undo earlier moves: [0, 10) stays
// completed, while [20, 30), which comes after the missing range, stays queued.
TEST(ApplyResumeToken, NotFoundNamesTheRangeAndKeepsEarlierOnesCompleted) {
  // Block (10, 20) was half done: its completed remainder (15, 20) is no queued range.
  CoordinatorSvc job = make_job(30, 10);
  grpc::Status s = apply_token(job, token_text({{0, 10}, {15, 20}, {20, 30}}));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "resume_from range [15, 20) not found in pending work");
  EXPECT_EQ(bounds(job.state()->state.available_ranges), (Pairs{{10, 20}, {20, 30}}));
  EXPECT_EQ(completed_of(job), (Pairs{{0, 10}}));
}

// One token takes a range from each rank's queue: [10, 20) leaves rank 1 and [20, 30) leaves rank
// 0.
TEST(ApplyResumeToken, RankQueuesAfterTheFreeze) {
  CoordinatorSvc job = make_job(40, 10, {}, 2);  // rank 0: 0, 20; rank 1: 10, 30
  ASSERT_TRUE(apply_token(job, token_text({{10, 20}, {20, 30}})).ok());
  const auto& ranks = *job.state()->state.rank_ranges;
  EXPECT_EQ(bounds(ranks[0]), (Pairs{{0, 10}}));
  EXPECT_EQ(bounds(ranks[1]), (Pairs{{30, 40}}));
  EXPECT_EQ(counters(job), (Counters{1, 0, 2}));
}

TEST(ApplyResumeToken, OnceAppliedOnlyTheSameTokenIsAcceptedUntilTheFirstLease) {
  CoordinatorSvc job = make_job(40, 10);
  const std::string token = token_text({{0, 10}});
  ASSERT_TRUE(apply_token(job, token).ok());
  // A copy, so the last check can show that neither refusal replaced the stored fingerprint.
  const auto fingerprint = job.state()->state.resume_checkpoint_fingerprint;

  observe::CapturedLog log;
  // The same set of ranges in another line order is the same token.
  const std::string reordered =
      "qz4_checkpoint_v1\nC 0 10\nepoch=0\nmanifest_hash=hash\nkind=distributed_loader\n";
  // Accepted without being applied again: the applied counter stays at 1 and no event is logged.
  EXPECT_TRUE(apply_token(job, reordered).ok());
  EXPECT_EQ(counters(job), (Counters{1, 0, 1}));
  EXPECT_TRUE(log.lines().empty());

  // Refused although [10, 20) is still queued, because the fingerprint differs from the stored
  // one.
  grpc::Status s = apply_token(job, token_text({{0, 10}, {10, 20}}));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "conflicting resume_from token submitted by different node");
  EXPECT_EQ(counters(job), (Counters{1, 1, 1}));
  EXPECT_EQ(bounds(job.state()->state.available_ranges), (Pairs{{10, 20}, {20, 30}, {30, 40}}));

  {
    // No lease is put in the map, so the advanced id alone must close the door to tokens.
    std::unique_lock lock(job.state()->mu);
    job.state()->state.next_lease_id = 1;  // a lease was granted and has since completed
  }
  // The very token that was accepted before is now refused, so the lease check comes before the
  // fingerprint comparison.
  s = apply_token(job, token);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "cannot apply resume checkpoint after lease issuance has started");
  EXPECT_EQ(counters(job), (Counters{1, 2, 1}));
  EXPECT_EQ(job.state()->state.resume_checkpoint_fingerprint, fingerprint);
}

// One refused token with its exact status. The last two fields prepare the job's lease state;
// their defaults mean no lease was ever granted.
struct Rejected {
  const char* name;
  std::string text;
  grpc::StatusCode code;
  std::string message;
  std::uint64_t next_lease_id = 0;
  bool live_lease = false;
};

TEST(ApplyResumeToken, RefusalsAreCountedAndChangeNothing) {
  // In "not utf-8" three valid bytes precede the bad one, hence index 3. In "count mismatch" the
  // appended lines declare 2 but repeat the same range, which counts once, hence actual 1. The
  // last case reuses the blank text of the first, but the lease check answers before the parser
  // can.
  const std::vector<Rejected> cases = {
      {"one space", " ", grpc::StatusCode::INVALID_ARGUMENT,
       "invalid resume_from token: unsupported resume token format"},
      {"not utf-8", "qz4\xff", grpc::StatusCode::INVALID_ARGUMENT,
       "invalid resume_from token: invalid utf-8 sequence of 1 bytes from index 3"},
      {"count mismatch", token_text({{0, 10}}) + "range_count=2\nC 0 10\n",
       grpc::StatusCode::INVALID_ARGUMENT,
       "invalid resume_from token: resume token range_count mismatch: declared 2 actual 1"},
      {"other manifest", token_text({{0, 10}}, "other"), grpc::StatusCode::FAILED_PRECONDITION,
       "resume_from manifest_hash mismatch: token=other current=hash"},
      {"other epoch", token_text({{0, 10}}, kHash, 3), grpc::StatusCode::FAILED_PRECONDITION,
       "resume_from epoch mismatch: token=3 current=0"},
      {"after a lease was granted", token_text({{0, 10}}), grpc::StatusCode::FAILED_PRECONDITION,
       "cannot apply resume checkpoint after lease issuance has started", 1},
      {"with a live lease", token_text({{0, 10}}), grpc::StatusCode::FAILED_PRECONDITION,
       "cannot apply resume checkpoint after lease issuance has started", 0, true},
      {"lease check before parsing", " ", grpc::StatusCode::FAILED_PRECONDITION,
       "cannot apply resume checkpoint after lease issuance has started", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh job for each case, so the counters must read exactly one rejection.
    CoordinatorSvc job = make_job(40, 10);
    {
      std::unique_lock lock(job.state()->mu);
      job.state()->state.next_lease_id = c.next_lease_id;
      if (c.live_lease) job.state()->state.leases["lease-x"] = Lease{};
    }
    grpc::Status s = apply_token(job, c.text);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
    EXPECT_EQ(counters(job), (Counters{0, 1, 0}));
    EXPECT_EQ(job.state()->state.available_ranges.size(), 4u);
    EXPECT_TRUE(job.state()->state.completed_ranges.empty());
    EXPECT_FALSE(job.state()->state.resume_checkpoint_fingerprint.has_value());
  }
}

// Covers 200,000 one-sample blocks over four ranks with a token of the 100,000 even starts. Block
// i is dealt to rank i % 4, so ranks 0 and 2 are emptied and ranks 1 and 3 keep all their 50,000
// blocks.
TEST(ApplyResumeToken, LargeTokenOverLargeQueuesStaysLinear) {
  // Quadratic scanning would take minutes here; the step indexes the queues once.
  constexpr std::uint64_t kBlocks = 200'000;
  CoordinatorSvc job = make_job(kBlocks, 1, {}, 4);
  Pairs every_other;
  for (std::uint64_t s = 0; s < kBlocks; s += 2) every_other.emplace_back(s, s + 1);
  ASSERT_TRUE(apply_token(job, token_text(every_other)).ok());
  EXPECT_EQ(counters(job), (Counters{1, 0, kBlocks / 2}));
  // Round-robin over 4 ranks puts even starts on ranks 0 and 2 only.
  const auto& ranks = *job.state()->state.rank_ranges;
  EXPECT_TRUE(ranks[0].empty());
  EXPECT_TRUE(ranks[2].empty());
  EXPECT_EQ(ranks[1].size(), kBlocks / 4);
  EXPECT_EQ(ranks[3].size(), kBlocks / 4);
  // The ends show that the untouched queues kept their order: rank 1 starts at 1, and rank 3 ends
  // at 199,999, as 199,999 % 4 is 3.
  EXPECT_EQ(ranks[1].front().start_id, 1u);
  EXPECT_EQ(ranks[3].back().start_id, kBlocks - 1);
}

}  // namespace
}  // namespace qz4::coordinator
