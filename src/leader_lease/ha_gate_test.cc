#include "leader_lease/ha_gate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace qz4::coordinator {
namespace {

constexpr std::int64_t kFarAhead = std::numeric_limits<std::int64_t>::max();

// The transitions of an attempt that begins a holding under `term`, writes its lease and leads it.
void lead_new_holding(HaGate& gate, std::uint64_t term) {
  gate.begin_holding();
  gate.record_written(term, 1000 + term);
  gate.apply_leader(term, /*renewed=*/false, kFarAhead);
}

// The transitions in the orders the lease attempts make them keep every rule, and the view
// follows them.
TEST(LeadershipRules, TheAttemptsOrdersKeepThem) {
  HaGate gate("me");
  lead_new_holding(gate, 4);
  gate.record_written(4, 2000);
  gate.apply_leader(4, /*renewed=*/true, kFarAhead);
  gate.apply_follower(leader_lease::LeaderLeaseRecord{"me", 4, 2000});
  EXPECT_TRUE(gate.view().leader);  // its own lease as written: the locks were busy
  gate.lapse();
  // A write renamed before a failure leaves the holding unled; the next attempt renews it.
  gate.begin_holding();
  gate.record_written(5, 3000);
  gate.apply_failure();
  gate.apply_leader(5, /*renewed=*/true, kFarAhead);
  // Terms restart at 1 once the lease file is deleted: a new holding may have a lower term.
  lead_new_holding(gate, 1);
  gate.apply_follower(leader_lease::LeaderLeaseRecord{"other", 2, 9});
  gate.stop_leading();
  const Leadership view = gate.view();
  EXPECT_FALSE(view.leader);
  EXPECT_EQ(view.holding, 3u);
  EXPECT_EQ(view.local_term, 1u);
  EXPECT_EQ(view.observed_term, 2u);
  EXPECT_TRUE(view.lease_met);
}

// Each rule broken once, by the transition that ends a run of steps; the check names the
// transition, the rule and the view before and after.
TEST(LeadershipRulesDeathTest, EachBreachAbortsNamingTheRuleAndTheViews) {
#ifdef NDEBUG
  GTEST_SKIP() << "the rules are checked in builds without NDEBUG";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::function<void(HaGate&)> steps;
    std::string message;  // a regular expression
  };
  const std::vector<Case> cases = {
      {"a holding numbered past the largest value",
       [](HaGate& gate) {
         HaGateTestDoor::set_for_testing(gate,
                                         {.holding = std::numeric_limits<std::uint64_t>::max()});
         gate.begin_holding();
       },
       "leadership rule broken by begin_holding: a holding never decreases\n"
       "  before: leader=0 local_term=0 observed_term=0 holding=18446744073709551615 "
       "holding_led_term=none .*\n"
       "  after:  leader=0 local_term=0 observed_term=0 holding=0 holding_led_term=none "},
      {"a renewal under another term than its holding was led under",
       [](HaGate& gate) {
         lead_new_holding(gate, 2);
         gate.lapse();
         gate.record_written(3, 2000);
         gate.apply_leader(3, /*renewed=*/true, kFarAhead);
       },
       "leadership rule broken by apply_leader: one term per holding\n"
       "  before: leader=0 local_term=2 observed_term=2 holding=1 holding_led_term=2 .*\n"
       "  after:  leader=1 local_term=3 observed_term=3 holding=1 holding_led_term=2 "},
      {"a leader outcome that is not a renewal in a holding already led",
       [](HaGate& gate) {
         lead_new_holding(gate, 2);
         gate.apply_leader(2, /*renewed=*/false, kFarAhead);
       },
       "leadership rule broken by apply_leader: one term per holding\n"
       "  before: leader=1 local_term=2 observed_term=2 holding=1 holding_led_term=2 .*\n"
       "  after:  leader=1 local_term=2 observed_term=2 holding=1 holding_led_term=2 "},
      {"a leader outside any holding",
       [](HaGate& gate) {
         gate.record_written(1, 1000);
         gate.apply_leader(1, /*renewed=*/true, kFarAhead);
       },
       "leadership rule broken by apply_leader: one term per holding\n"
       "  before: leader=0 local_term=0 observed_term=0 holding=0 holding_led_term=none .*\n"
       "  after:  leader=1 local_term=1 observed_term=1 holding=0 holding_led_term=1 "},
      {"a leader under a term it did not write",
       [](HaGate& gate) {
         gate.begin_holding();
         gate.record_written(1, 1000);
         gate.apply_leader(2, /*renewed=*/false, kFarAhead);
       },
       "leadership rule broken by apply_leader: a leader's local_term equals its written_term\n"
       "  before: leader=0 local_term=0 .* written_term=1 written_expiry=1000 .*\n"
       "  after:  leader=1 local_term=2 .* written_term=1 written_expiry=1000 "},
      {"a leader's lease rewritten under another term",
       [](HaGate& gate) {
         HaGateTestDoor::set_for_testing(
             gate, {.leader = true, .local_term = 2, .holding = 1, .written_term = 2});
         gate.record_written(3, 1000);
       },
       "leadership rule broken by record_written: a leader's local_term equals its written_term\n"
       "  before: leader=1 local_term=2 .* written_term=2 written_expiry=0 .*\n"
       "  after:  leader=1 local_term=2 .* written_term=3 written_expiry=1000 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          HaGate gate("me");
          c.steps(gate);
        },
        c.message);
  }
}

}  // namespace
}  // namespace qz4::coordinator
