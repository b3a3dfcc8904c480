// The coordinator on file systems seen through a shim loaded with LD_PRELOAD: one that refuses to
// sync directories (some network and FUSE file systems), and one that traces every sync and
// rename, to show in which order the leader lease reaches the disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "calls.h"
#include "coordinator_process.h"
#include "fs_shim_env.h"
#include "ha_support.h"

namespace qz4::e2e {
namespace {

using ::testing::SizeIs;
namespace fs = std::filesystem;

constexpr char kDirSyncRefused[] =
    "directory sync refused by the file system; renames there may not survive a power failure";

// The child's variables that load the shim with `settings`.
Env shim_env(Env settings) { return fs_shim_env(QZ4_FS_SHIM, std::move(settings)); }

// The two-rank job of ha_support with its lease log on (beside the store root, by default).
std::vector<std::string> job_with_lease_log(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--manifest-hash",  kHash,  "--dev-total-samples", "100",
                                   "--dev-block-size", "10",   "--world-size",        "2",
                                   "--lease-ttl-ms",   "60000"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(FileSystem, RefusedDirectorySyncsAreWarnedOncePerDirectoryAndTheCoordinatorServes) {
  CoordinatorProcess coord;
  ASSERT_TRUE(coord.start(job_with_lease_log({"--ha-leader-id", "coord-a"}),
                          shim_env({{"FS_SHIM_DIR_FSYNC_ERRNO", "EINVAL"}})));
  auto& stub = coord.stub();
  ASSERT_TRUE(register_node(stub, "node-a").status.ok());
  ASSERT_TRUE(register_node(stub, "node-b").status.ok());
  auto leased = request_lease(stub, "node-a", 1);
  ASSERT_TRUE(leased.status.ok()) << leased.status.error_message();
  ASSERT_THAT(leased.msg.leases(), SizeIs(1));
  const v0::Lease& lease = leased.msg.leases(0);
  ASSERT_TRUE(report_progress(stub, "node-a", lease.lease_id(), lease.range().end_id()).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(heartbeat(stub, "node-b", unix_ms()).ok());

  // The reply came after the save: the state file holds the completed range.
  const nlohmann::json stored = nlohmann::json::parse(file_text(state_path(coord)));
  EXPECT_THAT(completed_in(stored),
              ::testing::ElementsAre(Range{lease.range().start_id(), lease.range().end_id()}));

  // Every directory written into, each warned about once however often it was synced since.
  const std::string einval = "error=Invalid argument (os error 22)";
  for (const std::string dir : {"state", "ha", "lease_logs"}) {
    SCOPED_TRACE(dir);
    EXPECT_THAT(coord.log_lines_with({" WARN ", "qz4_coordinator: ", kDirSyncRefused,
                                      "dir=" + coord.temp_dir() + "/" + dir + " " + einval}),
                SizeIs(1))
        << coord.log();
  }
  EXPECT_THAT(coord.log_lines_with({kDirSyncRefused}), SizeIs(3)) << coord.log();
}

// Without leader election and state file, the lease log is the one file whose directory is
// synced, once, when it is created.
TEST(FileSystem, RefusedDirectorySyncLetsTheLeaseLogAloneStart) {
  CoordinatorProcess coord;
  ASSERT_TRUE(
      coord.start(job_with_lease_log(), shim_env({{"FS_SHIM_DIR_FSYNC_ERRNO", "EBADF"},
                                                  {"QZ4_COORD_HA_ENABLE", "false"},
                                                  {"QZ4_COORD_STATE_STORE_ENABLE", "false"}})));
  ASSERT_TRUE(register_node(coord.stub(), "node-a").status.ok());
  EXPECT_THAT(coord.log_lines_with({kDirSyncRefused, "dir=" + coord.temp_dir() + "/lease_logs",
                                    "error=Bad file descriptor (os error 9)"}),
              SizeIs(1))
      << coord.log();
  EXPECT_FALSE(fs::exists(coord.temp_dir() + "/state"));
}

// Every renewal rewrites the leader lease. Its bytes are synced before the rename makes them the
// lease, and the directory after, so that a power failure cannot leave an empty lease behind
// (which would fence every coordinator of the job until someone removed it).
TEST(FileSystem, LeaderLeaseIsSyncedBeforeItsRenameAndItsDirectoryAfter) {
  CoordinatorProcess coord;
  const std::string trace = coord.temp_dir() + "/fs-trace.txt";
  ASSERT_TRUE(coord.start(job_args({"--ha-leader-id", "coord-a", "--ha-renew-interval-ms", "50"}),
                          shim_env({{"FS_SHIM_TRACE", trace}})));
  const std::string lease = lease_path(coord);
  const std::string synced_tmp =
      "fsync " + fs::canonical(coord.temp_dir()).string() + "/ha/" + kHash + ".leader_lease.tmp";
  const std::string synced_dir = "fsync " + fs::canonical(coord.temp_dir()).string() + "/ha";
  const std::string renamed = "rename " + lease + ".tmp " + lease;
  // The first attempt and a few renewals.
  for (int i = 0; i < 100 && file_text(trace).find(renamed + "\n", 0) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  coord.kill();

  // The lease's own lines, in order; the state file's saves run in between.
  std::vector<std::string> steps;
  std::istringstream in(file_text(trace));
  for (std::string line; std::getline(in, line);) {
    if (line == synced_tmp || line == renamed || line == synced_dir) steps.push_back(line);
  }
  // The kill may have cut the last write short: only whole ones are judged.
  while (!steps.empty() && steps.back() != synced_dir) steps.pop_back();
  ASSERT_GE(steps.size(), 6u) << file_text(trace);
  for (std::size_t i = 0; i < steps.size(); i += 3) {
    SCOPED_TRACE(i / 3);
    ASSERT_LT(i + 2, steps.size());
    EXPECT_EQ(steps[i], synced_tmp);
    EXPECT_EQ(steps[i + 1], renamed);
    EXPECT_EQ(steps[i + 2], synced_dir);
  }
}

}  // namespace
}  // namespace qz4::e2e
