// The process as an operator sees it: exit statuses, help and usage errors, start-up failures
// on standard error, the start-up span on the log lines, and the metrics events.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "calls.h"
#include "coordinator_process.h"
#include "preload_env.h"

namespace qz4::e2e {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr char kStartLine[] = "qz4_coordinator: starting coordinator (v0 skeleton)";
constexpr char kBlockSizeError[] =
    "Error: QZ4_DEV_BLOCK_SIZE must be > 0 when QZ4_DEV_TOTAL_SAMPLES > 0\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "2026-01-02T03:04:05.123456Z": UTC with six fractional digits.
constexpr std::size_t kTimeWidth = 27;
bool is_log_time(std::string_view t) {
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (t.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (kForm[i] == 'd' ? !digit : t[i] != kForm[i]) return false;
  }
  return true;
}

// A socket listening on 127.0.0.1 at a port of the kernel's choice.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        listen(fd_, 4) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Startup, UsageErrorsExitWithTwoAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    Env env;
  };
  const std::vector<Case> cases = {
      {{"--world-size", "4294967296"}, {}},
      {{"--seed", "-1"}, {}},
      {{"--addr", "localhost:50051"}, {}},
      {{"--addr", "127.0.0.1:1", "--addr", "127.0.0.1:2"}, {}},
      {{"--shuffle=yes"}, {}},
      {{"--no-such-option"}, {}},
      {{"--lease-ttl-ms"}, {}},
      {{}, {{"QZ4_SHUFFLE", "maybe"}}},
      {{}, {{"QZ4_WORLD_SIZE", ""}}},
  };
  CoordinatorProcess proc;
  const std::string root = proc.temp_dir() + "/never-created";
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--manifest-store-root", root});
    SCOPED_TRACE(::testing::PrintToString(args) + " env " + ::testing::PrintToString(c.env));
    RunResult r = proc.run_to_completion(args, c.env);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Usage"));
    EXPECT_THAT(r.out, IsEmpty());
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(Startup, HelpGoesToStandardOutputWithStatusZero) {
  CoordinatorProcess proc;
  RunResult long_help = proc.run_to_completion({"--help"});
  EXPECT_EQ(long_help.exit_status, 0);
  EXPECT_THAT(long_help.err, IsEmpty());
  EXPECT_THAT(long_help.out, HasSubstr("--world-size <WORLD_SIZE>"));
  EXPECT_THAT(long_help.out, HasSubstr("[env: QZ4_WORLD_SIZE=]"));
  EXPECT_THAT(long_help.out, HasSubstr("--grpc-max-message-bytes"));

  RunResult short_help = proc.run_to_completion({"-h"});
  EXPECT_EQ(short_help.exit_status, 0);
  EXPECT_THAT(short_help.out, HasSubstr("--world-size"));
  EXPECT_LT(short_help.out.size(), long_help.out.size());
}

TEST(Startup, BindAddressInUseExitsWithOne) {
  Listener taken;
  ASSERT_NE(taken.port(), 0);
  CoordinatorProcess proc;
  const std::string addr = "127.0.0.1:" + std::to_string(taken.port());
  RunResult r =
      proc.run_to_completion({"--addr", addr, "--manifest-store-root", proc.store_root()});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_THAT(r.err, StartsWith("Error: "));
  EXPECT_THAT(r.err, HasSubstr("Caused by:"));
  EXPECT_THAT(r.err, HasSubstr("Address already in use"));
  EXPECT_THAT(r.err, HasSubstr(addr));
  // Start-up ran up to serving before it failed.
  EXPECT_THAT(r.out, HasSubstr(kStartLine));
}

// A manifest store that cannot be used (its root, given or defaulted from the home directory, lies
// below a regular file) ends start-up with status 1, and standard error names the path that
// failed below the store's own text, which names none.
TEST(Startup, UnusableManifestStoreNamesThePathThatFailed) {
  CoordinatorProcess proc;
  const std::string file = proc.temp_dir() + "/file";
  put_file(file, "");
  const std::string data = proc.temp_dir() + "/data";
  put_file(data + "/a.bin", "a");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string root;
  };
  const std::vector<Case> cases = {
      {"store root option",
       {"--manifest-store-root", file + "/manifests"},
       {},
       file + "/manifests"},
      {"home directory", {}, {{"HOME", file}}, file + "/.qz4/manifests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--addr", "127.0.0.1:1", "--dataset-link", data});
    const RunResult r = proc.run_to_completion(args, c.env);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    const std::string os = "Not a directory (os error 20)";
    EXPECT_THAT(r.err,
                StartsWith("Error: manifest store error: io error: " + os + "\n\nCaused by:\n"));
    EXPECT_THAT(lines_of(r.err),
                Contains(AllOf(StartsWith("    1: " + c.root + "/"), EndsWith(": " + os))))
        << r.err;
  }
}

// A regular file where the job's state directory belongs (state/ beside the store root) ends
// start-up with status 1, and standard error names that file under "Caused by:" rather than the
// bare "File exists" of the directory it could not make; so does one higher up.
TEST(Startup, AFileWhereTheStateDirectoryBelongsIsNamed) {
  struct Case {
    const char* name;
    std::string blocker;  // under the temporary directory
    std::string state;    // the state file, under the temporary directory; empty: the default
  };
  const std::vector<Case> cases = {
      {"default state directory", "/state", ""},
      {"directory above the given path", "/disk", "/disk/state/h1.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorProcess proc;
    const std::string dir = proc.temp_dir();
    put_file(dir + c.blocker, "");
    const std::string state = dir + (c.state.empty() ? "/state/h1.json" : c.state);
    std::vector<std::string> args = {
        "--addr",          "127.0.0.1:1", "--manifest-store-root", proc.store_root(),
        "--manifest-hash", "h1",          "--lease-log-path",      "none"};
    if (!c.state.empty()) args.insert(args.end(), {"--state-store-path", state});
    const RunResult r = proc.run_to_completion(args);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.err, "Error: failed to lock the job's lock file " + state +
                         ".lock\n\nCaused by:\n    " + dir + c.blocker +
                         " is a regular file, not a directory\n");
  }
}

// A state file or leader lease named through a symbolic link to a directory that does not exist
// (another disk, not mounted) ends start-up with status 1 and names the link: nothing is made
// where it leads, and the link is not replaced by a file of the job.
TEST(Startup, AJobFileLinkedIntoAMissingDirectoryEndsStartUp) {
  struct Case {
    const char* what;
    const char* option;
    bool election;
  };
  const std::vector<Case> cases = {
      {"state file", "--state-store-path", false},
      {"leader lease file", "--ha-lease-path", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoordinatorProcess proc;
    const std::string dir = std::filesystem::canonical(proc.temp_dir()).string();
    const std::string link = dir + "/job.link";
    std::filesystem::create_symlink("other_disk/job", link);
    const std::vector<std::string> args = {
        "--addr",          "127.0.0.1:1", "--manifest-store-root", proc.store_root(),
        "--manifest-hash", "h1",          "--lease-log-path",      "none",
        c.option,          link};
    Env env;
    if (!c.election) env.emplace_back("QZ4_COORD_HA_ENABLE", "false");
    const RunResult r = proc.run_to_completion(args, env);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.err, "Error: " + std::string(c.what) + " " + link + " is a symbolic link into " +
                         dir + "/other_disk, which does not exist\n");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_FALSE(std::filesystem::exists(dir + "/other_disk"));
  }
}

TEST(Startup, DevBlockSizeZeroFailsAfterTheFirstEvent) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    bool start_line_logged;
  };
  const std::vector<Case> cases = {
      {"flags", {"--dev-total-samples", "5", "--dev-block-size", "0"}, {}, true},
      {"variables", {}, {{"QZ4_DEV_TOTAL_SAMPLES", "5"}, {"QZ4_DEV_BLOCK_SIZE", "0"}}, true},
      {"warn filter",
       {"--dev-total-samples", "5", "--dev-block-size", "0"},
       {{"QZ4_LOG", "warn"}},
       false},
  };
  CoordinatorProcess proc;
  const std::string root = proc.temp_dir() + "/store-untouched";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--addr", "127.0.0.1:1", "--manifest-store-root", root});
    RunResult r = proc.run_to_completion(args, c.env);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, kBlockSizeError);
    const auto out = lines_of(r.out);
    if (c.start_line_logged) {
      ASSERT_THAT(out, SizeIs(1)) << r.out;
      EXPECT_THAT(out[0], HasSubstr(std::string("qz4-coordinator{addr=127.0.0.1:1 world_size=1 "
                                                "manifest_hash=dev}: ") +
                                    kStartLine));
    } else {
      EXPECT_THAT(r.out, IsEmpty());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

// A job of world size 0 serves, and no node can register into it: start-up says so at WARN,
// inside its span. Any other world size says nothing of the kind.
TEST(Startup, WorldSizeZeroServesAndWarnsThatNoNodeCanRegister) {
  struct Case {
    const char* world_size;
    std::size_t warnings;
    grpc::StatusCode registration;
  };
  for (const Case& c :
       {Case{"0", 1, grpc::StatusCode::RESOURCE_EXHAUSTED}, Case{"1", 0, grpc::StatusCode::OK}}) {
    SCOPED_TRACE(c.world_size);
    CoordinatorProcess coord;
    ASSERT_TRUE(coord.start({"--world-size", c.world_size, "--manifest-hash", "dev"}));
    const std::string span = std::string("world_size=") + c.world_size + " manifest_hash=dev}: ";
    EXPECT_THAT(coord.log_lines_with({" WARN qz4-coordinator{", span,
                                      "qz4_coordinator: world_size is 0: the job has no rank "
                                      "slots, so no node can register world_size=0"}),
                SizeIs(c.warnings))
        << coord.log();
    EXPECT_THAT(coord.log_lines_with({"no rank slots"}), SizeIs(c.warnings)) << coord.log();
    EXPECT_EQ(register_node(coord.stub(), "node-a").status.error_code(), c.registration);
  }
}

// Lease timings that cannot keep a leadership (a renewal no sooner than the lease runs out, a
// lifetime of 0) are accepted as given and said once at WARN at start-up, with both values.
TEST(Startup, LeaseTimingsThatCannotKeepALeadershipAreSaidOnce) {
  struct Case {
    const char* ttl_ms;
    const char* renew_ms;
    std::size_t warnings;
  };
  for (const Case& c : {Case{"0", "0", 1}, Case{"1000", "1000", 1}, Case{"500", "2000", 1},
                        Case{"1000", "999", 0}}) {
    SCOPED_TRACE(std::string(c.ttl_ms) + "/" + c.renew_ms);
    CoordinatorProcess coord;
    ASSERT_TRUE(coord.start({"--manifest-hash", "dev", "--ha-lease-ttl-ms", c.ttl_ms,
                             "--ha-renew-interval-ms", c.renew_ms}));
    const std::string warning = std::string(
                                    "qz4_coordinator: leader lease renew interval is not "
                                    "shorter than its lifetime; the leadership will run out "
                                    "between renewals ha_lease_ttl_ms=") +
                                c.ttl_ms + " ha_renew_interval_ms=" + c.renew_ms;
    // The task's own lines go on meanwhile; the warning is said once, during start-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_THAT(coord.log_lines_with({" WARN qz4-coordinator{", warning}), SizeIs(c.warnings))
        << coord.log();
    EXPECT_THAT(coord.log_lines_with({"renew interval is not shorter"}), SizeIs(c.warnings));
  }
}

TEST(Startup, ServesOnWhenItsStandardOutputIsClosed) {
  CoordinatorProcess proc;
  proc.give_closed_stdout();
  ASSERT_TRUE(proc.start({"--world-size", "1", "--dev-total-samples", "100"}));
  // Every start-up line and a few ticks have been written into the closed pipe by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(proc.running());
  // A mutating call: its events and its save go through as well.
  EXPECT_TRUE(register_node(proc.stub(), "a").status.ok());
  EXPECT_TRUE(job_snapshot(proc.stub()).status.ok());
  EXPECT_TRUE(proc.running());
}

TEST(Startup, OnlyStartUpLinesCarryTheSpan) {
  CoordinatorProcess coord;
  ASSERT_TRUE(coord.start({"--world-size", "3", "--manifest-hash", "dev"}));
  ASSERT_TRUE(register_node(coord.stub(), "node-a").status.ok());
  // Two ticks: the loop's first one at start and the next a second later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (coord.log_lines_with({"no overlapping live leases"}).size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto lines = coord.log_lines();
  std::vector<std::string> with_span;
  for (const std::string& l : lines) {
    if (l.find("qz4-coordinator{") != std::string::npos) with_span.push_back(l);
  }
  // Start-up logs its own steps inside the span (the store, the leader lease); nothing that
  // the handlers or the tick log carries it.
  ASSERT_THAT(with_span, SizeIs(3)) << coord.log();
  EXPECT_THAT(with_span[1], HasSubstr("qz4_coordinator: durable coordinator state store enabled"));
  EXPECT_THAT(with_span[2], HasSubstr("qz4_coordinator: leader lease acquired"));
  const std::string& line = with_span[0];
  ASSERT_GT(line.size(), kTimeWidth);
  EXPECT_TRUE(is_log_time(line.substr(0, kTimeWidth))) << line;
  EXPECT_EQ(line.substr(kTimeWidth),
            "  INFO qz4-coordinator{addr=127.0.0.1:" + std::to_string(coord.port()) +
                " world_size=3 manifest_hash=dev}: " + kStartLine);

  const auto registered = coord.log_lines_with({"qz4_coordinator: node registered"});
  ASSERT_THAT(registered, SizeIs(1)) << coord.log();
  EXPECT_THAT(registered[0], HasSubstr("  INFO qz4_coordinator: node registered"));
  const auto ticks = coord.log_lines_with({"no overlapping live leases"});
  ASSERT_THAT(ticks, SizeIs(2)) << coord.log();
  EXPECT_THAT(ticks[0], HasSubstr("  INFO qz4_proof: no overlapping live leases"));
  // Standard output is a file: no colour codes; metrics are off by default.
  EXPECT_THAT(coord.log(), Not(HasSubstr("\x1b[")));
  EXPECT_THAT(coord.log_lines_with({"qz4_metrics"}), IsEmpty());
}

TEST(Startup, GrpcCoreLinesGoThroughTheLogFilter) {
  struct Case {
    const char* filter;
    bool grpc_lines;
  };
  for (const Case& c : {Case{"debug", true}, Case{"info", false}}) {
    SCOPED_TRACE(c.filter);
    CoordinatorProcess coord;
    ASSERT_TRUE(coord.start({}, {{"GRPC_VERBOSITY", "debug"}, {"QZ4_LOG", c.filter}}));
    ASSERT_TRUE(register_node(coord.stub(), "node-a").status.ok());
    EXPECT_THAT(coord.err(), IsEmpty());
    EXPECT_EQ(!coord.log_lines_with({"DEBUG ", " grpc: "}).empty(), c.grpc_lines) << coord.log();
  }
}

TEST(Startup, TargetDirectiveCoversEveryTargetThatBeginsWithIt) {
  CoordinatorProcess coord;
  ASSERT_TRUE(coord.start({"--metrics-snapshot-interval-ms", "100"},
                          {{"GRPC_VERBOSITY", "debug"}, {"QZ4_LOG", "qz4=debug"}}));
  ASSERT_TRUE(register_node(coord.stub(), "node-a").status.ok());
  ASSERT_TRUE(coord.wait_for_log({"  INFO qz4_metrics: metrics"}, std::chrono::seconds(3)))
      << coord.log();
  EXPECT_THAT(coord.log_lines_with({"  INFO qz4_coordinator: node registered"}), SizeIs(1))
      << coord.log();
  EXPECT_THAT(coord.log_lines_with({kStartLine}), SizeIs(1)) << coord.log();
  // gRPC core's target does not begin with "qz4".
  EXPECT_THAT(coord.log_lines_with({" grpc: "}), IsEmpty()) << coord.log();
}

TEST(Startup, MetricsEventsFollowTheirPeriod) {
  CoordinatorProcess coord;
  ASSERT_TRUE(coord.start({"--world-size", "4", "--metrics-snapshot-interval-ms", "200"}));
  const auto metrics = [&] { return coord.log_lines_with({"qz4_metrics: metrics"}); };
  // The metrics task starts beside the server: its first event may follow the bind.
  ASSERT_TRUE(coord.wait_for_log({"qz4_metrics: metrics"}, std::chrono::seconds(3))) << coord.log();
  EXPECT_THAT(metrics()[0],
              HasSubstr("  INFO qz4_metrics: metrics register_total=0 heartbeat_total=0 "
                        "request_lease_total=0 leases_granted_total=0 leases_expired_total=0 "
                        "ranges_requeued_total=0 progress_total=0 "
                        "resume_checkpoint_applied_total=0 resume_checkpoint_rejected_total=0 "
                        "resume_ranges_applied_total=0 active_leases=0 registered_nodes=0 "
                        "world_size=4 manifest_hash=dev"));
  EXPECT_THAT(metrics()[0], Not(HasSubstr("qz4-coordinator{")));

  ASSERT_TRUE(register_node(coord.stub(), "node-a").status.ok());
  ASSERT_TRUE(coord.wait_for_log({"qz4_metrics: metrics register_total=1 ", "registered_nodes=1 "},
                                 std::chrono::seconds(3)))
      << coord.log();
  const std::size_t before = metrics().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // About five more in a second; allow for a slow machine, whose missed ticks come back to back.
  EXPECT_GE(metrics().size() - before, 3u);
  EXPECT_LE(metrics().size() - before, 10u);
}

TEST(Startup, MetricsPeriodAbove32BitsIsKept) {
  CoordinatorProcess coord;
  // 2^32 + 200 ms: the first event at once, the next in about 49 days.
  ASSERT_TRUE(coord.start({"--metrics-snapshot-interval-ms", "4294967496"}));
  ASSERT_TRUE(coord.wait_for_log({"qz4_metrics: metrics"}, std::chrono::seconds(3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_THAT(coord.log_lines_with({"qz4_metrics: metrics"}), SizeIs(1)) << coord.log();
}

// One call of pthread_create as thread_shim.cc traced it.
struct ThreadCreation {
  std::string object;  // the caller's file: libstdc++ for a std::thread, gRPC's library for its own
  bool by_main = false;
  bool failed = false;
};

// The calls traced so far, by their number (counting from 1). Concurrent threads may write
// their lines out of order.
std::map<std::size_t, ThreadCreation> thread_creations(const std::string& trace) {
  std::map<std::size_t, ThreadCreation> out;
  for (const std::string& line : lines_of(file_text(trace))) {
    std::istringstream in(line);
    std::size_t n = 0;
    std::string object, thread, outcome;
    if (in >> n >> object >> thread >> outcome) {
      out[n] = {object, thread == "main", outcome == "failed"};
    }
  }
  return out;
}

bool grpc_own(const ThreadCreation& c) {
  return c.object.starts_with("libgpr") || c.object.starts_with("libgrpc");
}

// True once the tick has logged twice: the first tick has made its save by then, so start-up
// has made every thread it makes. False when the process ends or `timeout` passes first.
bool ticked_twice(CoordinatorProcess& proc, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (proc.log_lines_with({"no overlapping live leases"}).size() < 2) {
    if (!proc.running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(Startup, AThreadThatCannotBeCreatedEndsTheProcessWith101) {
  struct Case {
    const char* name;
    // A state file of an earlier run is there: its load is the first save's, so the first tick
    // makes the save's threads on its own thread instead of start-up on the main thread.
    bool resumed;
  };
  constexpr std::chrono::seconds kPatience(30);
  for (const Case& c : {Case{"new job", false}, Case{"resumed job", true}}) {
    SCOPED_TRACE(c.name);
    CoordinatorProcess proc;
    const std::string trace = proc.temp_dir() + "/threads.txt";
    int runs = 0;
    // One leader id throughout: each run takes the lease of the one killed before it over at
    // once. A new job gets a store root (and state file) of its own in every run. With the
    // metrics task, start-up makes every thread it can.
    const auto args = [&] {
      const std::string root = c.resumed
                                   ? proc.store_root()
                                   : proc.temp_dir() + "/run-" + std::to_string(runs++) + "/store";
      return std::vector<std::string>{"--ha-leader-id",
                                      "coord-a",
                                      "--manifest-store-root",
                                      root,
                                      "--metrics-snapshot-interval-ms",
                                      "1000"};
    };
    // A creation on another thread than the first (the tick's) is followed by a start of the
    // server held up 2 s, so that the failure comes before the server serves.
    const auto failing = [&](std::size_t n, bool hold_up_server = false) {
      std::filesystem::remove(trace);
      Env env = {{"THREAD_SHIM_TRACE", trace}, {"THREAD_SHIM_FAIL_AT", std::to_string(n)}};
      if (hold_up_server) env.emplace_back("THREAD_SHIM_MAIN_DELAY_AFTER_FAIL_MS", "2000");
      return preload_env(QZ4_THREAD_SHIM, env);
    };
    // The leader lease of the last run.
    const auto lease = [&] {
      const std::string root =
          c.resumed ? proc.store_root()
                    : proc.temp_dir() + "/run-" + std::to_string(runs - 1) + "/store";
      return file_text(std::filesystem::path(root).parent_path().string() + "/ha/dev.leader_lease");
    };
    if (c.resumed) {
      ASSERT_TRUE(proc.start(args()));
      proc.kill();
    }

    // Every thread start-up makes, none failing.
    ASSERT_TRUE(proc.start(args(), failing(0)));
    ASSERT_TRUE(ticked_twice(proc, kPatience)) << proc.log();
    const std::map<std::size_t, ThreadCreation> all = thread_creations(trace);
    proc.kill();
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all.rbegin()->first, all.size());
    const auto ours_by_tick = std::count_if(all.begin(), all.end(), [](const auto& t) {
      return !grpc_own(t.second) && !t.second.by_main;
    });
    // The save's two threads: the tick's in a resumed job, start-up's on the main thread in a new
    // one.
    EXPECT_EQ(ours_by_tick, c.resumed ? 2 : 0);

    for (const auto& [n, counted] : all) {
      SCOPED_TRACE("thread creation " + std::to_string(n) + " of " + std::to_string(all.size()) +
                   " fails");
      const bool by_tick = !grpc_own(counted) && !counted.by_main;
      const ::testing::AssertionResult served = proc.start(args(), failing(n, by_tick));
      // The tick's thread may come to the failing creation after the port opened; a creation of
      // gRPC's own may not come at all (gRPC adds threads when busy).
      std::optional<ThreadCreation> failed;
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (served && proc.running() && std::chrono::steady_clock::now() < deadline) {
        if (thread_creations(trace).contains(n) ||
            proc.log_lines_with({"no overlapping live leases"}).size() >= 2) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (auto made = thread_creations(trace); made.contains(n)) failed = made.at(n);
      if (failed) {
        EXPECT_TRUE(failed->failed);
      } else {
        EXPECT_TRUE(grpc_own(counted)) << counted.object << " made no thread; " << served.message();
      }
      if (grpc_own(failed.value_or(counted))) {
        // gRPC goes on without the thread, and serves. A call may still go unanswered (once
        // without the first thread of gRPC's executor): only the process is checked after it.
        ASSERT_TRUE(served) << served.message();
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
        v0::GetJobSnapshotRequest req;
        req.set_job_id(kJob);
        v0::GetJobSnapshotResponse resp;
        (void)proc.stub().GetJobSnapshot(&ctx, req, &resp);
        EXPECT_TRUE(proc.running()) << proc.err();
      } else {
        EXPECT_EQ(proc.wait_for_exit(kPatience), 101) << served.message();
        EXPECT_EQ(proc.err(),
                  "fatal: could not start a thread: Resource temporarily unavailable\n");
        // Every such end comes before the server serves: the lease is given back first, and no
        // save of a tick is refused afterwards for want of it.
        EXPECT_THAT(lease(), HasSubstr("\nexpires_unix_time_ms=0\n")) << proc.log();
        EXPECT_THAT(proc.log_lines_with({"leader lease given back after a failed start-up"}),
                    SizeIs(1))
            << proc.log();
        EXPECT_THAT(proc.log_lines_with({"failed to persist durable state"}), IsEmpty())
            << proc.log();
      }
      proc.kill();
    }
  }
}

}  // namespace
}  // namespace qz4::e2e
