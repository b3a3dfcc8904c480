// A coordinator killed at any moment of a busy job restarts from a snapshot it had written whole,
// holding every change it had acknowledged.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "calls.h"
#include "coordinator_process.h"

namespace qz4::e2e {
namespace {

TEST(StateStoreCrash, KilledWhileSavingRestartsFromAWholeSnapshot) {
  CoordinatorProcess coord;
  // A job of 20 000 ranges, so each save writes a document of some size; the state store alone
  // survives a restart (no leader election, no lease log for this test).
  const std::vector<std::string> args = {"--world-size",        "2",      "--manifest-hash",  "h1",
                                         "--dev-total-samples", "200000", "--dev-block-size", "10",
                                         "--lease-log-path",    "none"};
  const Env env = {{"QZ4_COORD_HA_ENABLE", "false"}};
  std::mt19937 rng(7);
  std::uint64_t acknowledged = 0;  // heartbeats answered OK so far, over every run
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(coord.start(args, env)) << coord.err();
    const auto snap = job_snapshot(coord.stub());
    ASSERT_TRUE(snap.status.ok()) << snap.status.error_message();
    EXPECT_GE(snap.msg.counters().heartbeat_total(), acknowledged);
    if (round > 0) {
      EXPECT_TRUE(coord.wait_for_log({"applied durable coordinator snapshot", "reason=startup"},
                                     std::chrono::seconds(5)));
    }
    ASSERT_TRUE(register_node(coord.stub(), "node-a").status.ok());

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> ok{0};
    std::thread busy([&] {
      auto stub = v0::Coordinator::NewStub(coord.make_channel());
      while (!stop) {
        if (!heartbeat(*stub, "node-a", unix_ms()).ok()) break;
        ++ok;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 300));
    coord.kill();
    stop = true;
    busy.join();
    acknowledged += ok.load();
    ASSERT_GT(ok.load(), 0u);
  }
  ASSERT_TRUE(coord.start(args, env)) << coord.err();
  const auto last = job_snapshot(coord.stub());
  ASSERT_TRUE(last.status.ok());
  EXPECT_GE(last.msg.counters().heartbeat_total(), acknowledged);
  ASSERT_EQ(last.msg.nodes_size(), 1);
  EXPECT_EQ(last.msg.nodes(0).node_id(), "node-a");
}

}  // namespace
}  // namespace qz4::e2e
