// Every state the job's own operations reach passes the load check of the state file: a refusal
// of a state file that a coordinator wrote would end a job that could have gone on.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "durable/snapshot_document.h"
#include "job/test_support.h"
#include "state/resume_token.h"

namespace qz4::coordinator {
namespace {

using test_support::JobSpec;

constexpr std::uint64_t kTotal = 200;

struct LiveLease {
  std::string lease_id;
  std::string node_id;
  std::uint64_t cursor;
  std::uint64_t end;
};

std::vector<LiveLease> live_leases(const CoordinatorSvc& svc) {
  std::shared_lock lock(svc.state()->mu);
  std::vector<LiveLease> out;
  for (const auto& [id, l] : svc.state()->state.leases) {
    out.push_back({id, l.node_id, l.cursor, l.range.end_id});
  }
  return out;
}

// Random runs of registrations (a resume token first, scale-outs, replacements of departed
// nodes, returns), grants, reports (advances and completions), heartbeats and ticks that expire
// leases and let ranks die, over a job of 20 blocks of 10 samples; after every step the document
// a save would write must load.
TEST(SavedState, WhatTheJobsOperationsReachPassesTheLoadCheck) {
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto below = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
    JobSpec spec{.world_size = 4,
                 .min_world_size = 2,
                 .total_samples = kTotal,
                 .block_size = 10,
                 .shuffle = seed % 2 == 0,
                 .lease_ttl_ms = 1000};
    CoordinatorSvc svc = test_support::make_svc(spec);
    std::uint64_t now = 1'000'000;
    svc.set_clock_for_testing([&now] { return now; });

    // Blocks the first registration brings as done.
    v0::RegisterNodeRequest first = test_support::register_request("node-0");
    first.set_resume_from(write_resume_token({"h", 0, {{30, 40}, {120, 130}}}));
    v0::RegisterNodeResponse registered;
    ASSERT_TRUE(svc.register_node(first, &registered).ok());

    for (int step = 0; step < 300; ++step) {
      const std::string node = "node-" + std::to_string(below(8));
      switch (below(6)) {
        case 0:
          (void)test_support::register_node(svc, node);
          break;
        case 1: {
          v0::RequestLeaseResponse out;
          (void)test_support::request_lease(svc, node, 1 + below(3), &out);
          break;
        }
        case 2:
        case 3: {
          const std::vector<LiveLease> leases = live_leases(svc);
          if (leases.empty()) break;
          const LiveLease& l = leases[below(leases.size())];
          // Half of the reports finish their lease; the others move its cursor on.
          const std::uint64_t cursor =
              below(2) == 0 ? l.end : l.cursor + below(l.end - l.cursor + 1);
          (void)test_support::report(svc, l.node_id, l.lease_id, cursor);
          break;
        }
        case 4: {
          v0::HeartbeatRequest req;
          req.set_job_id("job");
          req.set_node_id(node);
          req.set_unix_time_ms(now);
          v0::HeartbeatResponse out;
          (void)svc.heartbeat(req, &out);
          break;
        }
        case 5:
          now += below(1600);
          svc.tick_once_at(now);
          break;
      }
      const DurableCoordinatorSnapshot doc = svc.build_durable_snapshot(0);
      const auto checked = check_durable_snapshot(doc, kTotal);
      ASSERT_TRUE(checked.has_value()) << "step " << step << ": " << checked.error() << "\n"
                                       << encode_durable_snapshot_json(doc);
    }
  }
}

}  // namespace
}  // namespace qz4::coordinator
