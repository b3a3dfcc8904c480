// The coordinator on file systems seen through a shim loaded with LD_PRELOAD: one that refuses to
// sync directories (some network and FUSE file systems), one that traces every sync and rename, to
// show in which order the leader lease reaches the disk, and one that locks and syncs as an NFS
// client does. The shim's own rules are checked first, on its calls loaded into this process.
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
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
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

// The shim's calls, loaded beside the real ones (RTLD_LOCAL: nothing in this process calls them
// unless asked), under variables set for one test and removed after it, so that no coordinator
// started later inherits them.
class ShimCalls {
 public:
  ShimCalls() : handle_(dlopen(QZ4_FS_SHIM, RTLD_NOW | RTLD_LOCAL)) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qz4-fs-shim-XXXXXX";
    if (mkdtemp(templ.data()) != nullptr) dir_ = fs::canonical(templ).string();
  }
  ~ShimCalls() {
    for (const std::string& name : set_) unsetenv(name.c_str());
    if (handle_ != nullptr) dlclose(handle_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  ShimCalls(const ShimCalls&) = delete;
  ShimCalls& operator=(const ShimCalls&) = delete;

  bool ready() const { return handle_ != nullptr && !dir_.empty(); }
  // A private directory, its path as /proc/self/fd shows it.
  const std::string& dir() const { return dir_; }

  void set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }

  int flock(int fd, int operation) { return call<int (*)(int, int)>("flock")(fd, operation); }
  int close(int fd) { return call<int (*)(int)>("close")(fd); }
  int fsync(int fd) { return call<int (*)(int)>("fsync")(fd); }
  int fdatasync(int fd) { return call<int (*)(int)>("fdatasync")(fd); }

 private:
  template <typename F>
  F call(const char* name) {
    auto f = reinterpret_cast<F>(dlsym(handle_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  void* handle_;
  std::string dir_;
  std::vector<std::string> set_;
};

// A file created in `dir`, opened with `flags`.
int open_new(const std::string& dir, const std::string& name, int flags) {
  fs::create_directories(dir);
  put_file(dir + "/" + name, "x");
  return ::open((dir + "/" + name).c_str(), flags | O_CLOEXEC);
}

// Whether a call left a failure behind: errno is set to this before every call that succeeds.
constexpr int kUntouched = 12345;

TEST(FileSystemShim, ExclusiveLocksNeedADescriptorOpenForWritingInsideTheNfsPart) {
  ShimCalls shim;
  ASSERT_TRUE(shim.ready()) << dlerror();
  const std::string shared = shim.dir() + "/shared";
  const std::string local = shim.dir() + "/local";
  shim.set("FS_SHIM_NFS_LOCK_PATH_PART", shared + "/");

  const int read_only = open_new(shared, "a", O_RDONLY);
  const int read_write = open_new(shared, "b", O_RDWR);
  const int write_only = open_new(shared, "c", O_WRONLY);
  const int dir = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int outside = open_new(local, "d", O_RDONLY);
  for (const int fd : {read_only, read_write, write_only, dir, outside}) ASSERT_GE(fd, 0);

  for (const int operation : {LOCK_EX, LOCK_EX | LOCK_NB}) {
    SCOPED_TRACE(operation);
    for (const int fd : {read_only, dir}) {
      errno = 0;
      EXPECT_EQ(shim.flock(fd, operation), -1);
      EXPECT_EQ(errno, EBADF);
    }
  }
  // Shared locks and unlocking pass; a descriptor open for writing locks exclusively; so does a
  // read-only one outside the part.
  for (const auto& [fd, operation] : std::vector<std::pair<int, int>>{{read_only, LOCK_SH},
                                                                      {read_only, LOCK_UN},
                                                                      {dir, LOCK_SH | LOCK_NB},
                                                                      {dir, LOCK_UN},
                                                                      {read_write, LOCK_EX},
                                                                      {write_only, LOCK_EX},
                                                                      {outside, LOCK_EX}}) {
    SCOPED_TRACE(std::to_string(fd) + " " + std::to_string(operation));
    errno = kUntouched;
    EXPECT_EQ(shim.flock(fd, operation), 0);
    EXPECT_EQ(errno, kUntouched);
  }
  // The locks taken are real ones.
  const int other = ::open((shared + "/b").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);

  // "/" takes in everything.
  shim.set("FS_SHIM_NFS_LOCK_PATH_PART", "/");
  const int elsewhere = open_new(local, "e", O_RDONLY);
  errno = 0;
  EXPECT_EQ(shim.flock(elsewhere, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EBADF);
  for (const int fd : {read_only, read_write, write_only, dir, outside, elsewhere}) ::close(fd);
}

TEST(FileSystemShim, SyncsInsideTheSlowPartWaitAndSucceed) {
  ShimCalls shim;
  ASSERT_TRUE(shim.ready()) << dlerror();
  const std::string ha = shim.dir() + "/ha";
  shim.set("FS_SHIM_SLOW_SYNC_MS", "300");
  shim.set("FS_SHIM_SLOW_SYNC_PATH_PART", "/ha/");
  const int file = open_new(ha, "lease", O_RDWR);
  const int dir = ::open(ha.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_GE(dir, 0);
  const struct {
    const char* what;
    int fd;
    bool data_only;
  } syncs[] = {{"file", file, false}, {"file's data", file, true}, {"directory", dir, false}};
  for (const auto& s : syncs) {
    SCOPED_TRACE(s.what);
    const auto started = Clock::now();
    errno = kUntouched;
    EXPECT_EQ(s.data_only ? shim.fdatasync(s.fd) : shim.fsync(s.fd), 0);
    EXPECT_EQ(errno, kUntouched);
    EXPECT_GE(Clock::now() - started, milliseconds(300));
  }
  ::close(file);
  ::close(dir);
}

TEST(FileSystemShim, ReleasingAnExclusiveLockReturnsAfterThePause) {
  ShimCalls shim;
  ASSERT_TRUE(shim.ready()) << dlerror();
  shim.set("FS_SHIM_UNLOCK_PAUSE_US", "300000");
  const int fd = open_new(shim.dir(), "lock", O_RDWR);
  ASSERT_GE(fd, 0);

  ASSERT_EQ(shim.flock(fd, LOCK_EX), 0);
  auto started = Clock::now();
  errno = kUntouched;
  EXPECT_EQ(shim.flock(fd, LOCK_UN), 0);
  EXPECT_EQ(errno, kUntouched);
  EXPECT_GE(Clock::now() - started, milliseconds(300));

  ASSERT_EQ(shim.flock(fd, LOCK_EX | LOCK_NB), 0);
  started = Clock::now();
  errno = kUntouched;
  EXPECT_EQ(shim.close(fd), 0);
  EXPECT_EQ(errno, kUntouched);
  EXPECT_GE(Clock::now() - started, milliseconds(300));
  // The lock is gone by then.
  const int other = ::open((shim.dir() + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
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

// Without leader election the state store still locks each save's temporary file exclusively.
// Where only a descriptor open for writing can take such a lock (an NFS client), the coordinator
// starts, and a registration is answered once a save that holds it is on disk, after the slow
// syncs of the state directory.
TEST(FileSystem, StateStoreWithoutLeaderElectionServesWhereExclusiveLocksNeedWritableFiles) {
  CoordinatorProcess coord;
  const std::string dir = fs::canonical(coord.temp_dir()).string();
  ASSERT_TRUE(coord.start(job_args(), shim_env({{"FS_SHIM_NFS_LOCK_PATH_PART", dir},
                                                {"FS_SHIM_SLOW_SYNC_MS", "200"},
                                                {"FS_SHIM_SLOW_SYNC_PATH_PART", dir + "/state/"},
                                                {"QZ4_COORD_HA_ENABLE", "false"},
                                                {"QZ4_COORD_STATE_STORE_ENABLE", "true"}})));
  const auto sent = Clock::now();
  const auto registered = register_node(coord.stub(), "node-a");
  ASSERT_TRUE(registered.status.ok()) << registered.status.error_message() << "\n" << coord.log();
  EXPECT_GE(Clock::now() - sent, milliseconds(200));

  const nlohmann::json stored = nlohmann::json::parse(file_text(state_path(coord)));
  std::vector<std::string> nodes;
  for (const auto& n : stored.at("nodes")) nodes.push_back(n.at("node_id"));
  EXPECT_THAT(nodes, ::testing::ElementsAre("node-a")) << stored.dump();
}

}  // namespace
}  // namespace qz4::e2e
