/*
 * Tests the maintenance tick by building a state by hand, running tick_once_at with a chosen time
 * and checking three things: the state left behind, the metrics and the captured audit lines. Time
 * is passed in as a number, so boundaries can be hit to the millisecond without sleeping. A
 * CapturedLog has to exist before the tick whose lines it should hold. Many tests use a world_size
 * larger than their number of nodes, which keeps drain detection out of the result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "job/test_support.h"
#include "observe/log.h"

namespace qz4::coordinator {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The default TTL of 1000 ms serves as the age limit for heartbeats in the tick, and the default
// interval of 500 ms gives a settle window of exactly 1000 ms.
CoordinatorSettings settings(std::uint32_t world_size = 2,
                             std::uint32_t heartbeat_interval_ms = 500,
                             std::uint32_t lease_ttl_ms = 1000) {
  CoordinatorSettings s;
  s.world_size = world_size;
  s.heartbeat_interval_ms = heartbeat_interval_ms;
  s.lease_ttl_ms = lease_ttl_ms;
  return s;
}

// The hash "h" is the manifest_hash=h that the expected log lines contain.
CoordinatorSvc make(CoordinatorState st, const CoordinatorSettings& s = settings()) {
  return CoordinatorSvc(std::move(st), "h", s);
}

// Epoch and seed are 0; tests that check whether these two survive a requeue build their WorkRange
// directly.
WorkRange range(std::uint64_t start, std::uint64_t end) { return WorkRange{start, end, 0, 0}; }

// Adds a live lease with its progress entry, as RequestLease and ReportProgress leave them.
void add_lease(CoordinatorState& st, const std::string& id, const std::string& node, WorkRange r,
               std::uint64_t cursor, std::uint64_t expires) {
  st.leases[id] = Lease{id, node, r, cursor, expires};
  // The key is node first, then lease. The tick erases the entry by that same pair, so a swapped
  // key would outlive its lease.
  st.progress[{node, id}] = cursor;
}

// A frozen job whose members (in rank order) last heartbeat at the given times, with empty rank
// queues.
CoordinatorState frozen(
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>>& members) {
  CoordinatorState st;
  st.frozen_membership.emplace();
  for (const auto& [id, seen] : members) {
    // Indexing creates the node entry even when `seen` is empty, so a member without a heartbeat
    // is still a registered node.
    st.nodes[id].last_heartbeat_unix_time_ms = seen;
    st.frozen_membership->push_back(id);
  }
  // One queue per member, because the tick uses a member's position in the frozen list as the
  // index of its queue.
  st.rank_ranges.emplace(members.size());
  return st;
}

// Reduces a queue to its start and end ids, in queue order, so that a whole queue can be compared
// in one line; epoch and seed are dropped.
Spans spans(const std::deque<WorkRange>& q) {
  Spans out;
  for (const WorkRange& r : q) out.emplace_back(r.start_id, r.end_id);
  return out;
}

// Hands out a reference into the service's own state without taking the lock. Later ticks show
// through it, and it must not outlive that state.
const CoordinatorState& state(const CoordinatorSvc& svc) { return svc.state()->state; }

// The `event` names of the audit lines, in log order.
std::vector<std::string> events(const observe::CapturedLog& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.matching(" qz4_proof: ")) {
    const auto at = line.find(" event=");
    if (at == std::string::npos) continue;
    // Skips the 7 characters of " event=". When the name ends the line, the inner find gives npos
    // and substr takes the rest, so no trailing blank is needed.
    const auto from = at + 7;
    out.push_back(line.substr(from, line.find(' ', from) - from));
  }
  return out;
}

std::size_t count_event(const observe::CapturedLog& log, const std::string& name) {
  const auto all = events(log);
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
}

// --- lease expiry and requeue ---

TEST(TickExpiry, LeaseExpiresInTheTickWhoseTimeEqualsItsExpiry) {
  struct Case {
    std::uint64_t expires;
    std::uint64_t now;
    bool expired;
  };
  // A lease stays live just while its expiry is greater than now: 1001 survives a tick at 1000,
  // while 1000 and 999 do not. An expiry of 0 has no special meaning.
  for (const Case& c :
       {Case{1000, 1000, true}, Case{1001, 1000, false}, Case{999, 1000, true}, Case{0, 0, true}}) {
    SCOPED_TRACE(::testing::Message() << "expires=" << c.expires << " now=" << c.now);
    CoordinatorState st;
    add_lease(st, "lease-0", "a", range(0, 10), 0, c.expires);
    CoordinatorSvc svc = make(std::move(st), settings(/*world_size=*/5));
    svc.tick_once_at(c.now);
    EXPECT_EQ(state(svc).leases.contains("lease-0"), !c.expired);
    // The progress entry has to leave together with its lease.
    EXPECT_EQ(state(svc).progress.size(), c.expired ? 0u : 1u);
    EXPECT_EQ(svc.metrics()->leases_expired_total.get(), c.expired ? 1u : 0u);
    EXPECT_EQ(svc.metrics()->active_leases.get(), c.expired ? 0u : 1u);
  }
}

TEST(TickRequeue, RemainderStartsAtTheCursorClampedIntoTheRange) {
  struct Case {
    std::uint64_t cursor;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> requeued;
  };
  // The range is 10 to 20. A cursor of 5 is raised to 10 and gives everything back, 15 gives back
  // 15 to 20, and 25 is lowered to 20, which leaves nothing to requeue.
  for (const Case& c : {Case{10, {{10, 20}}}, Case{15, {{15, 20}}}, Case{19, {{19, 20}}},
                        Case{20, std::nullopt}, Case{5, {{10, 20}}}, Case{25, std::nullopt}}) {
    SCOPED_TRACE(::testing::Message() << "cursor=" << c.cursor);
    CoordinatorState st;
    // Epoch 3 and seed 7 are nonzero to show that the remainder carries them over. There is no
    // progress entry here, and erasing a missing key does nothing.
    st.leases["lease-0"] = Lease{"lease-0", "a", WorkRange{10, 20, 3, 7}, c.cursor, 100};
    st.available_ranges.push_back(range(50, 60));
    CoordinatorSvc svc = make(std::move(st), settings(/*world_size=*/5));
    observe::CapturedLog log;
    svc.tick_once_at(100);

    const auto& queue = state(svc).available_ranges;
    // Expiry is logged and counted even when the lease was finished and nothing goes back to the
    // queue.
    EXPECT_EQ(count_event(log, "lease_expired"), 1u);
    EXPECT_EQ(svc.metrics()->leases_expired_total.get(), 1u);
    if (c.requeued) {
      ASSERT_EQ(queue.size(), 2u);
      EXPECT_EQ(queue.front(), (WorkRange{c.requeued->first, c.requeued->second, 3, 7}));
      EXPECT_EQ(count_event(log, "range_requeued"), 1u);
      EXPECT_EQ(svc.metrics()->ranges_requeued_total.get(), 1u);
    } else {
      EXPECT_EQ(spans(queue), (Spans{{50, 60}}));
      EXPECT_EQ(count_event(log, "range_requeued"), 0u);
      EXPECT_EQ(svc.metrics()->ranges_requeued_total.get(), 0u);
    }
  }
}

TEST(TickRequeue, RemaindersOfOneTickGoToTheFrontInReverseLeaseIdOrder) {
  CoordinatorState st;
  // "lease-10" sorts before "lease-2" as text.
  add_lease(st, "lease-10", "a", range(0, 10), 0, 500);
  add_lease(st, "lease-2", "b", range(10, 20), 12, 500);
  // Expires one millisecond after the tick, so this lease and its progress entry must stay.
  add_lease(st, "lease-3", "b", range(30, 40), 30, 501);
  st.available_ranges.push_back(range(50, 60));
  CoordinatorSvc svc = make(std::move(st), settings(/*world_size=*/5));
  observe::CapturedLog log;
  svc.tick_once_at(500);

  // Leases are walked in text order and each remainder is pushed to the front: lease-10 puts 0-10
  // there first, then lease-2 puts 12-20 ahead of it. The range that was already queued stays
  // last.
  EXPECT_EQ(spans(state(svc).available_ranges), (Spans{{12, 20}, {0, 10}, {50, 60}}));
  EXPECT_THAT(state(svc).progress,
              ElementsAre(std::pair{std::pair<std::string, std::string>{"b", "lease-3"},
                                    std::uint64_t{30}}));
  EXPECT_THAT(log.matching("lease expired"),
              ElementsAre(HasSubstr("lease_id=lease-10"), HasSubstr("lease_id=lease-2")));
  EXPECT_EQ(svc.metrics()->leases_expired_total.get(), 2u);
  EXPECT_EQ(svc.metrics()->ranges_requeued_total.get(), 2u);
}

TEST(TickRequeue, ExpiredLeaseIsGrantedAgainFromTheSharedQueue) {
  test_support::JobSpec spec;
  spec.lease_ttl_ms = 1000;
  CoordinatorSvc svc = test_support::make_svc(spec);
  std::uint64_t now = 10'000;
  // The lambda holds `now` by reference, so assigning to it later moves the service's clock as
  // well.
  svc.set_clock_for_testing([&now] { return now; });
  ASSERT_TRUE(test_support::register_node(svc, "a").ok());
  ASSERT_TRUE(test_support::register_node(svc, "b").ok());
  v0::RequestLeaseResponse first;
  ASSERT_TRUE(test_support::request_lease(svc, "a", 1, &first).ok());
  // The service is new, so its first lease is lease-0. The report moves the cursor to 4, which is
  // where the remainder has to begin.
  ASSERT_TRUE(test_support::report(svc, "a", "lease-0", 4).ok());

  // Grant and report both happened at 10000, so the 1000 ms TTL ends exactly here. A heartbeat
  // from 10000 would be 1000 ms old, which is not yet more than the TTL.
  now = 11'000;
  svc.tick_once_at(now);
  EXPECT_TRUE(state(svc).leases.empty());

  v0::RequestLeaseResponse again;
  // The other node asks, which shows that the remainder went back to the shared queue and is not
  // tied to its former owner.
  ASSERT_TRUE(test_support::request_lease(svc, "b", 1, &again).ok());
  ASSERT_EQ(again.leases_size(), 1);
  EXPECT_EQ(again.leases(0).range().start_id(), 4u);
  EXPECT_EQ(again.leases(0).range().end_id(), first.leases(0).range().end_id());
}

// --- dead ranks ---

TEST(TickDeadRanks, HeartbeatMoreThanTtlOldIsDead) {
  struct Case {
    std::optional<std::uint64_t> seen;
    std::uint64_t now;
    bool dead;
  };
  // Unlike lease expiry, the limit itself is still alive: an age of 1000 passes and 1001 is dead.
  // A heartbeat in the future counts as age 0, and a member that has sent none is not declared
  // dead.
  for (const Case& c :
       {Case{9000, 10000, false}, Case{8999, 10000, true}, Case{15000, 10000, false},
        Case{0, 1000, false}, Case{0, 1001, true}, Case{std::nullopt, 50000, false}}) {
    SCOPED_TRACE(::testing::Message() << "seen=" << c.seen.value_or(~0ull) << " now=" << c.now);
    CoordinatorSvc svc = make(frozen({{"a", c.seen}}), settings(/*world_size=*/1));
    svc.tick_once_at(c.now);
    EXPECT_EQ(state(svc).departed_nodes.contains("a"), c.dead);
    EXPECT_EQ(state(svc).elastic_view.transition_seq, c.dead ? 1u : 0u);
  }
}

TEST(TickDeadRanks, ReleasedQueuesGoToTheBackInRankAndQueueOrder) {
  // Ranks are not in id order: c is rank 0.
  CoordinatorState st = frozen({{"c", 0}, {"a", 9500}, {"b", 0}});
  (*st.rank_ranges)[0] = {range(0, 10), range(30, 40)};
  (*st.rank_ranges)[1] = {range(10, 20)};
  (*st.rank_ranges)[2] = {range(20, 30)};
  // Already waiting in the shared queue, so it shows that released ranges are added behind
  // existing work.
  st.available_ranges.push_back(range(100, 110));
  // Starts at 4 to show that a transition adds one to the stored number instead of starting again.
  st.elastic_view.transition_seq = 4;
  CoordinatorSvc svc = make(std::move(st), settings(/*world_size=*/3));
  observe::CapturedLog log;
  svc.tick_once_at(10000);

  const CoordinatorState& after = state(svc);
  // Ranks 0 and 2 are dead. Rank 0 gives 0-10 and 30-40 in its own order, then rank 2 gives 20-30;
  // rank 1 was heard from 500 ms ago and keeps 10-20.
  EXPECT_EQ(spans(after.available_ranges), (Spans{{100, 110}, {0, 10}, {30, 40}, {20, 30}}));
  EXPECT_TRUE((*after.rank_ranges)[0].empty());
  EXPECT_EQ(spans((*after.rank_ranges)[1]), (Spans{{10, 20}}));
  // The set is ordered by id, so b comes before c although c has the lower rank.
  EXPECT_THAT(after.departed_nodes, ElementsAre("b", "c"));
  // Departing removes neither the node entry nor the place in the membership, so the ranks of the
  // others do not shift.
  EXPECT_EQ(after.nodes.size(), 3u);
  EXPECT_THAT(*after.frozen_membership, ElementsAre("c", "a", "b"));
  EXPECT_THAT(log.matching("released ranges"),
              ElementsAre(" INFO qz4_proof: released ranges from dead rank event=rank_released "
                          "node_id=c rank=0 released_ranges=2 manifest_hash=h",
                          " INFO qz4_proof: released ranges from dead rank event=rank_released "
                          "node_id=b rank=2 released_ranges=1 manifest_hash=h"));

  // Two ranks dying in one tick make one transition.
  const ElasticTransitionView& view = after.elastic_view;
  EXPECT_EQ(view.kind, "node_departed");
  EXPECT_EQ(view.transition_seq, 5u);
  EXPECT_EQ(view.transition_unix_time_ms, 10000u);
  // The count before is taken ahead of the releases and the count after once both nodes have
  // departed, hence 3 and 1.
  EXPECT_EQ(view.active_before, 3u);
  EXPECT_EQ(view.active_after, 1u);
  EXPECT_TRUE(view.pending);
  // The gauge still counts departed nodes.
  EXPECT_EQ(svc.metrics()->registered_nodes.get(), 3u);
}

TEST(TickDeadRanks, EmptyQueueDepartsWithoutReleaseEventAndOnlyOnce) {
  CoordinatorSvc svc = make(frozen({{"a", 0}, {"b", 5000}}), settings(/*world_size=*/2));
  observe::CapturedLog log;
  svc.tick_once_at(5000);
  EXPECT_THAT(state(svc).departed_nodes, ElementsAre("a"));
  // The release event reports ranges that moved, so a dead rank with an empty queue logs none, yet
  // it still departs and makes a transition.
  EXPECT_EQ(count_event(log, "rank_released"), 0u);
  EXPECT_EQ(state(svc).elastic_view.transition_seq, 1u);
  EXPECT_EQ(state(svc).elastic_view.active_after, 1u);

  // A departed node is not tested again.
  svc.tick_once_at(6000);
  // At 6000 the heartbeat of b is exactly 1000 ms old, so b is still alive and a second transition
  // could come only from counting a again.
  EXPECT_EQ(state(svc).elastic_view.transition_seq, 1u);
}

// --- settling ---

TEST(TickSettle, WindowIsTwoHeartbeatIntervalsAndAtLeastOneSecond) {
  struct Case {
    std::uint32_t heartbeat_interval_ms;
    std::uint64_t window;
  };
  // The window is twice the interval but at least 1000 ms: 800 gives 1600, while 500 lands exactly
  // on the minimum. An interval of 0 is taken as 1, and the minimum still decides.
  for (const Case& c : {Case{0, 1000}, Case{500, 1000}, Case{800, 1600}}) {
    SCOPED_TRACE(::testing::Message() << "interval=" << c.heartbeat_interval_ms);
    CoordinatorState st;
    // Indexing creates the entry, which makes the active count 1 and so equal to active_after.
    // Without that match the view would not settle at any time.
    st.nodes["a"];
    st.elastic_view =
        ElasticTransitionView{"node_added",    1, 5000, /*active_before=*/0, /*active_after=*/1,
                              /*pending=*/true};
    CoordinatorSvc svc = make(std::move(st), settings(/*world_size=*/5, c.heartbeat_interval_ms));
    // One millisecond short of the window is still pending; the next tick, exactly at its end,
    // settles.
    svc.tick_once_at(5000 + c.window - 1);
    EXPECT_TRUE(state(svc).elastic_view.pending);
    svc.tick_once_at(5000 + c.window);
    EXPECT_FALSE(state(svc).elastic_view.pending);
    // Settling copies the active count into active_before and leaves the sequence number alone,
    // since it is not a new transition.
    EXPECT_EQ(state(svc).elastic_view.active_before, 1u);
    EXPECT_EQ(state(svc).elastic_view.transition_seq, 1u);
  }
}

TEST(TickSettle, StaysPendingWhileTheActiveCountDiffers) {
  CoordinatorState st;
  st.nodes["a"];
  // The view expects 2 active nodes but the state has 1, so no amount of elapsed time settles it.
  st.elastic_view = ElasticTransitionView{"node_added", 1, 0, 1, 2, true};
  CoordinatorSvc svc = make(std::move(st), settings(/*world_size=*/5));
  svc.tick_once_at(1'000'000);
  EXPECT_TRUE(state(svc).elastic_view.pending);
  EXPECT_EQ(state(svc).elastic_view.active_before, 1u);
}

TEST(TickSettle, DepartureNeverSettlesInItsOwnTick) {
  // With an interval of 0 the window is the minimum of 1000 ms, so the departure at 100000 can
  // settle at 101000 at the earliest.
  CoordinatorSvc svc =
      make(frozen({{"a", 0}, {"b", 100'000}}), settings(/*world_size=*/2, /*interval=*/0));
  svc.tick_once_at(100'000);
  EXPECT_TRUE(state(svc).elastic_view.pending);
  svc.tick_once_at(100'999);
  EXPECT_TRUE(state(svc).elastic_view.pending);
  // The last heartbeat of b is now exactly 1000 ms old, not more, so b is still active and the
  // count of 1 matches active_after.
  svc.tick_once_at(101'000);
  EXPECT_FALSE(state(svc).elastic_view.pending);
  EXPECT_EQ(state(svc).elastic_view.active_before, 1u);
  EXPECT_EQ(state(svc).elastic_view.active_after, 1u);
}

// --- overlap check and intervals ---

TEST(TickOverlap, TouchingRangesDoNotOverlapCrossingOnesDo) {
  struct Case {
    std::uint64_t second_start;
    bool overlap;
  };
  // The other lease covers 0 to 10 and its end is exclusive, so a start of 10 merely touches it
  // while a start of 9 shares sample 9.
  for (const Case& c : {Case{10, false}, Case{9, true}}) {
    SCOPED_TRACE(::testing::Message() << "second_start=" << c.second_start);
    CoordinatorState st;
    // Lease-id order is the reverse of start order: the check sorts by range.
    add_lease(st, "lease-0", "b", range(c.second_start, 20), c.second_start, 9999);
    add_lease(st, "lease-1", "a", range(0, 10), 0, 9999);
    CoordinatorSvc svc = make(std::move(st), settings(/*world_size=*/5));
    observe::CapturedLog log;
    svc.tick_once_at(100);

    if (c.overlap) {
      EXPECT_THAT(log.matching("overlap"),
                  ElementsAre("ERROR qz4_proof: overlapping live lease ranges detected "
                              "event=overlap_detected manifest_hash=h a_lease_id=lease-1 "
                              "a_node_id=a a_start_id=0 a_end_id=10 b_lease_id=lease-0 "
                              "b_node_id=b b_start_id=9 b_end_id=20"));
      // The tick goes on after the report, without claiming there was no overlap.
      EXPECT_EQ(count_event(log, "live_leases"), 1u);
    } else {
      EXPECT_THAT(log.matching("no overlapping"),
                  ElementsAre(" INFO qz4_proof: no overlapping live leases event=no_overlap_ok "
                              "manifest_hash=h live_leases=2"));
      EXPECT_THAT(log.matching("live lease intervals"),
                  ElementsAre(" INFO qz4_proof: live lease intervals event=live_leases "
                              "manifest_hash=h intervals=0-10:lease-1@a, 10-20:lease-0@b"));
    }
    EXPECT_EQ(count_event(log, "overlap_detected"), c.overlap ? 1u : 0u);
    EXPECT_EQ(count_event(log, "no_overlap_ok"), c.overlap ? 0u : 1u);
  }
}

TEST(TickOverlap, NoLiveLeaseLogsZeroAndNoIntervals) {
  CoordinatorSvc svc = make(CoordinatorState{}, settings(/*world_size=*/5));
  observe::CapturedLog log;
  svc.tick_once_at(100);
  EXPECT_THAT(log.matching("no overlapping"),
              ElementsAre(HasSubstr("event=no_overlap_ok manifest_hash=h live_leases=0")));
  // The line with the intervals is left out when there is no live lease, while the no-overlap line
  // is still written, with a count of 0.
  EXPECT_EQ(count_event(log, "live_leases"), 0u);
}

TEST(TickOverlap, IntervalsTextHoldsAtMostSixteenEntries) {
  struct Case {
    std::size_t leases;
    std::size_t shown;
    std::string tail;
  };
  // Entries follow the start id, not the lease id, so the sixteenth is lease-15 although lease-10
  // sorts before lease-2 as text. With 17 leases, lease-16 is replaced by the dots.
  for (const Case& c : {Case{1, 1, "0-10:lease-0@n"}, Case{16, 16, "150-160:lease-15@n"},
                        Case{17, 16, "150-160:lease-15@n, ..."}}) {
    SCOPED_TRACE(::testing::Message() << "leases=" << c.leases);
    CoordinatorState st;
    for (std::size_t i = 0; i < c.leases; ++i) {
      add_lease(st, "lease-" + std::to_string(i), "n", range(i * 10, i * 10 + 10), i * 10, 9999);
    }
    CoordinatorSvc svc = make(std::move(st), settings(/*world_size=*/5));
    observe::CapturedLog log;
    svc.tick_once_at(100);
    const auto lines = log.matching("live lease intervals");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    // Each entry has one '@' before its node id and nothing else in the line contains one, so
    // counting them counts the entries.
    EXPECT_EQ(static_cast<std::size_t>(std::count(line.begin(), line.end(), '@')), c.shown);
    EXPECT_TRUE(line.ends_with(c.tail)) << line;
    EXPECT_THAT(line, HasSubstr(c.leases == 1 ? "intervals=0-10:lease-0@n"
                                              : "intervals=0-10:lease-0@n, 10-20:lease-1@n, "));
    // The count covers all live leases, including one that the shortened text leaves out.
    EXPECT_THAT(log.matching("no overlapping"),
                ElementsAre(HasSubstr("live_leases=" + std::to_string(c.leases))));
  }
}

// --- drain ---

TEST(TickDrain, DrainIsLoggedOncePerJobStateWhenEveryQueueIsEmpty) {
  struct Case {
    const char* name;
    std::uint32_t world_size;
    std::size_t nodes;
    bool departed;
    bool live_lease;
    bool shared_range;
    bool rank_range;
    bool drains;
  };
  // Draining needs at least world_size node entries and no work in any of three places: live
  // leases, the shared queue and the rank queues. Each failing row breaks just one of these
  // conditions.
  for (const Case& c : {
           Case{"all done", 2, 2, false, false, false, false, true},
           Case{"departed nodes count", 2, 2, true, false, false, false, true},
           Case{"fewer nodes than world_size", 3, 2, false, false, false, false, false},
           Case{"live lease", 2, 2, false, true, false, false, false},
           Case{"shared queue", 2, 2, false, false, true, false, false},
           Case{"rank queue", 2, 2, false, false, false, true, false},
       }) {
    SCOPED_TRACE(c.name);
    // The heartbeats are as recent as the first tick, so no rank dies and no queue is released
    // while the drain test runs.
    CoordinatorState st = c.nodes == 2 ? frozen({{"a", 777}, {"b", 777}}) : frozen({{"a", 777}});
    if (c.departed) st.departed_nodes.insert("b");
    if (c.live_lease) add_lease(st, "lease-0", "a", range(0, 10), 0, 9999);
    if (c.shared_range) st.available_ranges.push_back(range(0, 10));
    if (c.rank_range) (*st.rank_ranges)[1].push_back(range(0, 10));
    CoordinatorSvc svc = make(std::move(st), settings(c.world_size));
    observe::CapturedLog log;
    svc.tick_once_at(777);
    // The second tick still finds no work, and drained_emitted is what keeps it from logging
    // again; the one line carries the time of the first tick, 777.
    svc.tick_once_at(778);
    EXPECT_EQ(state(svc).drained_emitted, c.drains);
    if (c.drains) {
      EXPECT_THAT(log.matching("job drained"),
                  ElementsAre(" INFO qz4_proof: job drained event=job_drained manifest_hash=h "
                              "registered_nodes=2 unix_time_ms=777"));
    } else {
      EXPECT_THAT(log.matching("job drained"), IsEmpty());
    }
  }
}

TEST(TickDrain, LeaseFinishedButExpiredDrainsInTheSameTick) {
  CoordinatorState st = frozen({{"a", 900}});
  // The cursor is at the end of the range, so expiry empties the lease table without queueing
  // anything. Expiry runs before the drain test, so the same tick already sees the job as done.
  add_lease(st, "lease-0", "a", range(0, 10), 10, 900);
  CoordinatorSvc svc = make(std::move(st), settings(/*world_size=*/1));
  observe::CapturedLog log;
  svc.tick_once_at(900);
  EXPECT_TRUE(state(svc).drained_emitted);
  EXPECT_THAT(events(log), ElementsAre("lease_expired", "no_overlap_ok", "job_drained"));
}

TEST(TickDrain, DrainedStateRestoredFromASnapshotDoesNotLogAgain) {
  CoordinatorState st = frozen({{"a", 900}});
  st.drained_emitted = true;
  CoordinatorSvc svc = make(std::move(st), settings(/*world_size=*/1));
  observe::CapturedLog log;
  svc.tick_once_at(900);
  EXPECT_EQ(count_event(log, "job_drained"), 0u);
}

// --- events and counters ---

TEST(TickEvents, ReportedInFixedOrderAfterTheWork) {
  CoordinatorState st = frozen({{"a", 10'000}, {"b", 0}});
  (*st.rank_ranges)[1] = {range(40, 50)};
  add_lease(st, "lease-4", "a", WorkRange{0, 10, 2, 9}, 3, 10'000);
  add_lease(st, "lease-5", "a", range(10, 20), 10, 20'000);
  CoordinatorSvc svc = make(std::move(st), settings(/*world_size=*/2));
  observe::CapturedLog log;
  svc.tick_once_at(10'000);

  // The log order is fixed and differs from the order of the work: leases expire before dead ranks
  // are released, yet the release is reported first.
  EXPECT_THAT(events(log), ElementsAre("rank_released", "lease_expired", "range_requeued",
                                       "no_overlap_ok", "live_leases"));
  EXPECT_THAT(log.matching("lease expired"),
              ElementsAre(" INFO qz4_proof: lease expired event=lease_expired lease_id=lease-4 "
                          "node_id=a manifest_hash=h epoch=2 start_id=0 end_id=10 cursor=3 "
                          "expires_unix_time_ms=10000 now_unix_time_ms=10000"));
  EXPECT_THAT(log.matching("requeued remainder"),
              ElementsAre(" INFO qz4_proof: requeued remainder event=range_requeued "
                          "lease_id=lease-4 node_id=a manifest_hash=h epoch=2 start_id=3 "
                          "end_id=10 cursor=3"));
  // The remainder of lease-4 goes to the front from cursor 3, and the queue of the dead rank b
  // goes to the back.
  EXPECT_EQ(spans(state(svc).available_ranges), (Spans{{3, 10}, {40, 50}}));
  EXPECT_EQ(svc.metrics()->active_leases.get(), 1u);
  EXPECT_EQ(svc.metrics()->registered_nodes.get(), 2u);
}

TEST(TickEvents, CountersAddUpOverTicks) {
  CoordinatorState st;
  add_lease(st, "lease-0", "a", range(0, 10), 0, 100);
  add_lease(st, "lease-1", "a", range(10, 20), 20, 100);
  add_lease(st, "lease-2", "a", range(20, 30), 25, 200);
  CoordinatorSvc svc = make(std::move(st), settings(/*world_size=*/5));
  // A nonzero start shows that the tick adds to the counter and does not overwrite it.
  svc.metrics()->leases_expired_total.set(7);
  svc.tick_once_at(100);
  EXPECT_EQ(svc.metrics()->leases_expired_total.get(), 9u);
  // Two leases expire at 100, giving 7 + 2 = 9, but lease-1 was finished and just lease-0 is
  // requeued. The tick at 200 adds one to both counters, for lease-2 with 25-30 left.
  EXPECT_EQ(svc.metrics()->ranges_requeued_total.get(), 1u);
  svc.tick_once_at(200);
  EXPECT_EQ(svc.metrics()->leases_expired_total.get(), 10u);
  EXPECT_EQ(svc.metrics()->ranges_requeued_total.get(), 2u);
}

// --- states that only a damaged snapshot could hold ---

TEST(TickDamagedState, InvertedLeaseRangeExpiresWithoutRequeue) {
  CoordinatorState st;
  // Start 20 lies above end 10. The tick skips such a range before clamping, because std::clamp is
  // undefined when its lower bound exceeds the upper one.
  add_lease(st, "lease-0", "a", range(20, 10), 15, 100);
  // Also inverted but still live at 100, so it passes through the overlap check and the interval
  // text instead of the requeue.
  add_lease(st, "lease-1", "a", range(30, 25), 30, 999);
  CoordinatorSvc svc = make(std::move(st), settings(/*world_size=*/5));
  observe::CapturedLog log;
  svc.tick_once_at(100);
  EXPECT_FALSE(state(svc).leases.contains("lease-0"));
  EXPECT_TRUE(state(svc).available_ranges.empty());
  EXPECT_EQ(count_event(log, "lease_expired"), 1u);
  EXPECT_EQ(count_event(log, "range_requeued"), 0u);
}

TEST(TickDamagedState, MissingRankQueuesReleaseNothingButNodesStillDepart) {
  CoordinatorState without = frozen({{"a", 0}});
  without.rank_ranges.reset();
  CoordinatorState fewer = frozen({{"a", 0}, {"b", 0}});
  (*fewer.rank_ranges)[0] = {range(0, 10)};
  // Leaves one queue for two members, so rank 1 has no queue and the tick must compare the rank
  // with the size before indexing.
  fewer.rank_ranges->pop_back();

  CoordinatorSvc a = make(std::move(without), settings(/*world_size=*/5));
  a.tick_once_at(5000);
  EXPECT_THAT(state(a).departed_nodes, ElementsAre("a"));
  EXPECT_TRUE(state(a).available_ranges.empty());

  CoordinatorSvc b = make(std::move(fewer), settings(/*world_size=*/5));
  observe::CapturedLog log;
  b.tick_once_at(5000);
  EXPECT_THAT(state(b).departed_nodes, ElementsAre("a", "b"));
  // Rank 0 still releases its range; the missing queue of b neither adds work nor stops b from
  // departing.
  EXPECT_EQ(spans(state(b).available_ranges), (Spans{{0, 10}}));
  EXPECT_THAT(log.matching("released ranges"), ElementsAre(HasSubstr("node_id=a rank=0")));
}

}  // namespace
}  // namespace qz4::coordinator
