// A lease log that cannot be written for a while, with the durable state store and leader
// election off: the log is then all that survives a crash, so every report the nodes were told
// OK must be in it. A preloaded shim makes the log's writes fail with EIO while a flag file
// exists; the nodes retry a refused report as an agent would; after a SIGKILL and a restart on
// the same log, no sample a node was told OK for is dealt out again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "calls.h"
#include "coordinator_process.h"
#include "fs_shim_env.h"

namespace qz4::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ::testing::StartsWith;

constexpr int kNodes = 4;
constexpr std::uint64_t kStep = 25;  // four reports per block of 100
// Far more blocks than the nodes get through: the job is mid-way when the coordinator dies.
const std::vector<std::string> kJobArgs = {
    "--manifest-hash",  "h1",    "--dev-total-samples", "1000000",
    "--dev-block-size", "100",   "--world-size",        std::to_string(kNodes),
    "--lease-ttl-ms",   "600000"};

std::string node_id(int i) { return "node-" + std::to_string(i); }

// What one node saw.
struct NodeRecord {
  // Highest cursor the node was told OK for, by the start of its lease's range.
  std::map<std::uint64_t, std::uint64_t> acknowledged;
  std::uint64_t refused = 0;
  std::string first_refusal;
};

// One node: leases a block at a time and reports it in steps to its end, retrying a refused
// report until it is answered OK; stops between reports once `stop` is set, or at `give_up`.
void run_node(const CoordinatorProcess& coord, int i, const std::atomic<bool>& stop,
              Clock::time_point give_up, NodeRecord& out) {
  auto stub = v0::Coordinator::NewStub(coord.make_channel());
  const std::string node = node_id(i);
  while (!stop && Clock::now() < give_up) {
    auto granted = request_lease(*stub, node, 1);
    if (!granted.status.ok() || granted.msg.leases_size() != 1) {
      ADD_FAILURE() << node << ": " << granted.status.error_message();
      return;
    }
    const v0::Lease& lease = granted.msg.leases(0);
    const std::uint64_t start = lease.range().start_id();
    for (std::uint64_t c = start + kStep; c <= lease.range().end_id() && !stop; c += kStep) {
      for (;;) {
        const grpc::Status s = report_progress(*stub, node, lease.lease_id(), c);
        if (s.ok()) break;
        if (s.error_code() != grpc::StatusCode::INTERNAL || Clock::now() >= give_up) {
          ADD_FAILURE() << node << " " << lease.lease_id() << " @" << c << ": "
                        << s.error_message();
          return;
        }
        if (out.refused++ == 0) out.first_refusal = s.error_message();
        std::this_thread::sleep_for(10ms);
      }
      out.acknowledged[start] = c;
    }
  }
}

// Every node leases until the coordinator has nothing more for it; the granted ranges by start.
std::map<std::uint64_t, std::uint64_t> lease_until_drained(v0::Coordinator::Stub& stub) {
  std::map<std::uint64_t, std::uint64_t> granted;
  for (int i = 0; i < kNodes; ++i) {
    for (int call = 0; call < 1000; ++call) {
      auto r = request_lease(stub, node_id(i), 1000);
      EXPECT_TRUE(r.status.ok()) << r.status.error_message();
      if (!r.status.ok() || r.msg.leases().empty()) break;
      for (const v0::Lease& l : r.msg.leases()) {
        granted.emplace(l.range().start_id(), l.range().end_id());
      }
    }
  }
  return granted;
}

// The acknowledged intervals [start, cursor) that overlap a granted range, described.
std::vector<std::string> dealt_again(const std::map<std::uint64_t, std::uint64_t>& acknowledged,
                                     const std::map<std::uint64_t, std::uint64_t>& granted) {
  std::vector<std::string> out;
  for (const auto& [start, cursor] : acknowledged) {
    // Granted ranges do not overlap one another: only the last one starting before `cursor`
    // can reach into [start, cursor).
    auto g = granted.lower_bound(cursor);
    if (g == granted.begin()) continue;
    --g;
    if (g->second <= start) continue;
    std::ostringstream s;
    s << "told OK for [" << start << "," << cursor << "), dealt out again [" << g->first << ","
      << g->second << ")";
    out.push_back(s.str());
  }
  return out;
}

TEST(LeaseLogFault, NoReportToldOkIsDealtOutAgainAfterTheLogWasUnwritableAndACrash) {
  CoordinatorProcess coord;
  const std::string log_path = coord.temp_dir() + "/leases.log";
  const std::string flag = coord.temp_dir() + "/log-unwritable";
  std::vector<std::string> args = kJobArgs;
  args.insert(args.end(), {"--lease-log-path", log_path});
  const Env log_only = {{"QZ4_COORD_HA_ENABLE", "false"},
                        {"QZ4_COORD_STATE_STORE_ENABLE", "false"},
                        {"QZ4_LOG", "warn"}};
  Env faulty = log_only;
  faulty.insert(faulty.end(),
                {{"FS_SHIM_FAIL_PATH_PART", "/leases.log"}, {"FS_SHIM_FAIL_WHILE", flag}});
  faulty = fs_shim_env(QZ4_FS_SHIM, std::move(faulty));

  ASSERT_TRUE(coord.start(args, faulty));
  for (int i = 0; i < kNodes; ++i) {
    auto reg = register_node(coord.stub(), node_id(i));
    ASSERT_TRUE(reg.status.ok()) << reg.status.error_message();
  }
  std::atomic<bool> stop = false;
  const Clock::time_point give_up = Clock::now() + 15s;
  std::vector<NodeRecord> records(kNodes);
  std::vector<std::thread> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.emplace_back(run_node, std::cref(coord), i, std::cref(stop), give_up,
                       std::ref(records[i]));
  }
  std::this_thread::sleep_for(500ms);
  put_file(flag, "");
  std::this_thread::sleep_for(2s);
  std::filesystem::remove(flag);
  std::this_thread::sleep_for(700ms);
  stop = true;
  for (auto& t : nodes) t.join();

  std::map<std::uint64_t, std::uint64_t> acknowledged;
  std::uint64_t refused = 0;
  std::string refusal;
  for (const NodeRecord& r : records) {
    acknowledged.insert(r.acknowledged.begin(), r.acknowledged.end());
    refused += r.refused;
    if (refusal.empty()) refusal = r.first_refusal;
  }
  // The fault reached the log.
  EXPECT_TRUE(coord.wait_for_log({"ERROR qz4_coordinator: lease log"}, 1s)) << coord.log();
  EXPECT_GT(refused, 0u);
  EXPECT_THAT(refusal, StartsWith("lease log write failed at " + log_path + ": "));

  coord.kill();
  ASSERT_TRUE(coord.start(args, log_only));
  for (int i = 0; i < kNodes; ++i) {
    auto reg = register_node(coord.stub(), node_id(i));
    ASSERT_TRUE(reg.status.ok()) << reg.status.error_message();
  }
  const auto granted = lease_until_drained(coord.stub());
  ASSERT_FALSE(granted.empty());
  const std::vector<std::string> again = dealt_again(acknowledged, granted);
  EXPECT_TRUE(again.empty()) << again.size() << " of " << acknowledged.size()
                             << " acknowledged intervals dealt out again, first: " << again.front();
}

}  // namespace
}  // namespace qz4::e2e
