// Crash recovery through the lease write-ahead log, as an operator sees it: a coordinator killed
// with SIGKILL mid-job and started again on the same log hands out only the work that was not
// finished, resumes partly consumed blocks from their logged cursor, survives a record cut short
// by the crash, and refuses a log written for another job. The durable state store and leader
// election are off, so the log is the only thing that survives the crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "calls.h"
#include "coordinator_process.h"

namespace qz4::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

namespace fs = std::filesystem;

constexpr char kOpened[] = "qz4_coordinator: lease log opened";
constexpr char kResumed[] =
    "qz4_coordinator: coordinator resumed: skipped already-completed ranges";

// Only the lease log may carry anything from one run to the next.
const Env kLogOnly = {{"QZ4_COORD_HA_ENABLE", "false"}, {"QZ4_COORD_STATE_STORE_ENABLE", "false"}};

// Blocks of ten samples (ten of them by default), all dealt to the single rank.
std::vector<std::string> job_args(const std::string& hash, std::vector<std::string> extra = {},
                                  const std::string& total = "100") {
  std::vector<std::string> args = {"--manifest-hash",  hash,    "--dev-total-samples", total,
                                   "--dev-block-size", "10",    "--world-size",        "1",
                                   "--lease-ttl-ms",   "600000"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

struct Range {
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t cursor;
  friend bool operator==(const Range&, const Range&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Range& r) {
    return os << "[" << r.start << "," << r.end << ")@" << r.cursor;
  }
};

// Registers `node` and leases everything the coordinator hands out; the leases by start id.
std::map<std::uint64_t, v0::Lease> lease_everything(v0::Coordinator::Stub& stub,
                                                    const std::string& node = "node-a") {
  std::map<std::uint64_t, v0::Lease> out;
  auto reg = register_node(stub, node);
  EXPECT_TRUE(reg.status.ok()) << reg.status.error_message();
  auto first = request_lease(stub, node, 100);
  EXPECT_TRUE(first.status.ok()) << first.status.error_message();
  for (const v0::Lease& l : first.msg.leases()) out.emplace(l.range().start_id(), l);
  // A second request proves that nothing was held back.
  auto rest = request_lease(stub, node, 100);
  EXPECT_TRUE(rest.status.ok()) << rest.status.error_message();
  EXPECT_THAT(rest.msg.leases(), IsEmpty());
  return out;
}

std::vector<Range> ranges_of(const std::map<std::uint64_t, v0::Lease>& leases) {
  std::vector<Range> out;
  for (const auto& [start, l] : leases) out.push_back({start, l.range().end_id(), l.cursor()});
  return out;
}

std::vector<Range> whole_blocks(std::initializer_list<std::uint64_t> starts) {
  std::vector<Range> out;
  for (std::uint64_t s : starts) out.push_back({s, s + 10, s});
  return out;
}

void report(v0::Coordinator::Stub& stub, const v0::Lease& lease, std::uint64_t cursor) {
  grpc::Status s = report_progress(stub, lease.node_id(), lease.lease_id(), cursor);
  EXPECT_TRUE(s.ok()) << lease.lease_id() << " @" << cursor << ": " << s.error_message();
}

// The one log line holding `message`; empty (with a failure) when there is none or several.
std::string only_line(const CoordinatorProcess& coord, std::string_view message) {
  EXPECT_TRUE(coord.wait_for_log({message}, std::chrono::seconds(5))) << coord.log();
  std::vector<std::string> lines = coord.log_lines_with({message});
  EXPECT_THAT(lines, SizeIs(1)) << coord.log();
  return lines.empty() ? std::string() : lines.front();
}

std::string opened_fields(const std::string& path, std::size_t completed, std::size_t progress) {
  return std::string(kOpened) + " path=" + path +
         " recovered_completed_ranges=" + std::to_string(completed) +
         " recovered_progress_ranges=" + std::to_string(progress);
}

std::string resumed_fields(std::uint64_t skipped, std::uint64_t resumed, std::uint64_t terminal,
                           std::uint64_t remaining) {
  return std::string(kResumed) + " skipped_ranges=" + std::to_string(skipped) +
         " resumed_ranges=" + std::to_string(resumed) +
         " terminal_progress_completed=" + std::to_string(terminal) +
         " remaining_ranges=" + std::to_string(remaining);
}

TEST(CrashRecovery, RestartSkipsCompletedBlocksAndResumesFromLoggedCursors) {
  CoordinatorProcess coord;
  const std::string log_path = coord.temp_dir() + "/lease_logs/h1.log";  // the default place

  ASSERT_TRUE(coord.start(job_args("h1"), kLogOnly));
  EXPECT_THAT(only_line(coord, kOpened), EndsWith(opened_fields(log_path, 0, 0)));
  EXPECT_THAT(coord.log_lines_with({kResumed}), IsEmpty());
  EXPECT_EQ(file_text(log_path), "H v1 h1\n");

  auto& stub = coord.stub();
  std::map<std::uint64_t, v0::Lease> first = lease_everything(stub);
  ASSERT_EQ(ranges_of(first), whole_blocks({0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));

  report(stub, first[0], 10);   // completed
  report(stub, first[30], 35);  // partly consumed, then completed
  report(stub, first[30], 40);
  report(stub, first[90], 100);
  report(stub, first[10], 13);  // two cursors: the higher one counts
  report(stub, first[10], 17);
  report(stub, first[10], 17);  // a repeated cursor writes nothing
  report(stub, first[50], 50);  // a cursor at the start is no advance
  report(stub, first[60], 69);  // one sample short of the end
  // [20,30), [40,50), [80,90) were leased and never reported.

  // Every record is on disk when its call returns.
  EXPECT_EQ(file_text(log_path),
            "H v1 h1\n"
            "C 0 10\n"
            "P 30 40 35\n"
            "C 30 40\n"
            "C 90 100\n"
            "P 10 20 13\n"
            "P 10 20 17\n"
            "P 60 70 69\n");

  coord.kill();
  ASSERT_TRUE(coord.start(job_args("h1"), kLogOnly));
  EXPECT_THAT(only_line(coord, kOpened), EndsWith(opened_fields(log_path, 3, 3)));
  // [0,10) [30,40) [90,100) skipped; [10,20) from 17 and [60,70) from 69.
  EXPECT_THAT(only_line(coord, kResumed), EndsWith(resumed_fields(3, 2, 0, 7)));

  std::map<std::uint64_t, v0::Lease> second = lease_everything(coord.stub());
  EXPECT_THAT(
      ranges_of(second),
      ElementsAre(Range{17, 20, 17}, Range{20, 30, 20}, Range{40, 50, 40}, Range{50, 60, 50},
                  Range{69, 70, 69}, Range{70, 80, 70}, Range{80, 90, 80}));
  for (auto& [start, lease] : second) report(coord.stub(), lease, lease.range().end_id());
  auto drained = request_lease(coord.stub(), "node-a", 1);
  ASSERT_TRUE(drained.status.ok()) << drained.status.error_message();
  EXPECT_THAT(drained.msg.leases(), IsEmpty());
  EXPECT_TRUE(drained.msg.job_drained());
  // The restarted coordinator appends to the same file; nothing is rewritten.
  EXPECT_THAT(file_text(log_path), HasSubstr("P 60 70 69\nC 17 20\nC 20 30\n"));
}

// A resumed block finished in the second run must stay finished after a second crash. Its
// completion is logged for the remainder [17,20), which is no whole block; only the old progress
// record of end 20 speaks for the block at the next start.
TEST(CrashRecovery, ResumedBlockFinishedAfterRestartStaysFinishedAfterSecondCrash) {
  CoordinatorProcess coord;
  const std::string log_path = coord.temp_dir() + "/l.log";
  const auto args = job_args("h1", {"--lease-log-path", log_path});

  ASSERT_TRUE(coord.start(args, kLogOnly));
  std::map<std::uint64_t, v0::Lease> first = lease_everything(coord.stub());
  report(coord.stub(), first[10], 17);

  coord.kill();
  ASSERT_TRUE(coord.start(args, kLogOnly));
  std::map<std::uint64_t, v0::Lease> second = lease_everything(coord.stub());
  ASSERT_TRUE(second.contains(17));
  report(coord.stub(), second[17], 20);  // the whole of [10,20) is now delivered

  coord.kill();
  ASSERT_TRUE(coord.start(args, kLogOnly));
  std::map<std::uint64_t, v0::Lease> third = lease_everything(coord.stub());
  EXPECT_EQ(ranges_of(third), whole_blocks({0, 20, 30, 40, 50, 60, 70, 80, 90}))
      << "log:\n"
      << file_text(log_path);
}

// The crash cut the log's last record short; the coordinator was down when it happened. Each
// case starts from the same log written by a first run ([0,10) completed, [10,20) at 17) with
// the cut record appended without its line feed.
TEST(CrashRecovery, RecordCutShortByCrashIsReadAsFarAsItParses) {
  struct Case {
    std::string tail;  // what the crash left of the last record
    std::size_t completed, progress;
    std::vector<Range> leased;
  };
  const std::vector<Case> cases = {
      // "C 20 30" cut inside its end: the pair (20,3) is no block, so [20,30) comes back whole.
      {"C 20 3", 2, 1, {{17, 20, 17}, {20, 30, 20}, {30, 40, 30}, {40, 50, 40}}},
      // "P 40 50 45" cut inside its cursor: 4 is below the start, the record is ignored.
      {"P 40 50 4", 1, 1, {{17, 20, 17}, {20, 30, 20}, {30, 40, 30}, {40, 50, 40}}},
      // "P 10 20 19" cut to a cursor below the start: the earlier record of end 20 stands.
      {"P 10 20 1", 1, 1, {{17, 20, 17}, {20, 30, 20}, {30, 40, 30}, {40, 50, 40}}},
      // "P 40 50 45" cut after two numbers: ignored.
      {"P 40 5", 1, 1, {{17, 20, 17}, {20, 30, 20}, {30, 40, 30}, {40, 50, 40}}},
      // "C 20 30" cut before its end: ignored.
      {"C 2", 1, 1, {{17, 20, 17}, {20, 30, 20}, {30, 40, 30}, {40, 50, 40}}},
      // A record cut after its last digit is whole.
      {"P 20 30 25", 1, 2, {{17, 20, 17}, {25, 30, 25}, {30, 40, 30}, {40, 50, 40}}},
  };

  CoordinatorProcess coord;
  const std::string log_path = coord.temp_dir() + "/l.log";
  const auto args = job_args("h1", {"--lease-log-path", log_path}, "50");
  ASSERT_TRUE(coord.start(args, kLogOnly));
  std::map<std::uint64_t, v0::Lease> first = lease_everything(coord.stub());
  report(coord.stub(), first[0], 10);
  report(coord.stub(), first[10], 17);
  coord.kill();
  const std::string written = file_text(log_path);
  ASSERT_EQ(written, "H v1 h1\nC 0 10\nP 10 20 17\n");

  for (const Case& c : cases) {
    SCOPED_TRACE("tail \"" + c.tail + "\"");
    put_file(log_path, written + c.tail);
    ASSERT_TRUE(coord.start(args, kLogOnly));
    EXPECT_THAT(only_line(coord, kOpened),
                EndsWith(opened_fields(log_path, c.completed, c.progress)));
    EXPECT_THAT(ranges_of(lease_everything(coord.stub())), ElementsAreArray(c.leased));
    coord.kill();
  }
}

// Records appended after a cut line must not be glued to it: the next start reads them.
TEST(CrashRecovery, RecordsAfterCutLineAreReadAtTheNextStart) {
  CoordinatorProcess coord;
  const std::string log_path = coord.temp_dir() + "/l.log";
  const auto args = job_args("h1", {"--lease-log-path", log_path}, "30");
  put_file(log_path, "H v1 h1\nC 0 10\nC 10 2");  // "C 10 20" cut by the crash

  ASSERT_TRUE(coord.start(args, kLogOnly));
  EXPECT_THAT(only_line(coord, kOpened), EndsWith(opened_fields(log_path, 2, 0)));
  std::map<std::uint64_t, v0::Lease> leases = lease_everything(coord.stub());
  ASSERT_EQ(ranges_of(leases), whole_blocks({10, 20}));
  report(coord.stub(), leases[10], 20);
  report(coord.stub(), leases[20], 25);

  coord.kill();
  EXPECT_EQ(file_text(log_path), "H v1 h1\nC 0 10\nC 10 2\nC 10 20\nP 20 30 25\n");
  ASSERT_TRUE(coord.start(args, kLogOnly));
  EXPECT_THAT(only_line(coord, kOpened), EndsWith(opened_fields(log_path, 3, 1)));
  EXPECT_THAT(only_line(coord, kResumed), EndsWith(resumed_fields(2, 1, 0, 1)));
  EXPECT_THAT(ranges_of(lease_everything(coord.stub())), ElementsAre(Range{25, 30, 25}));
}

// With the log off, nothing is written and a restart hands out the finished work again.
TEST(CrashRecovery, LogSwitchedOffWritesNothingAndRecoversNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"path none", job_args("h1", {"--lease-log-path", "none"})},
      {"empty path", job_args("h1", {"--lease-log-path", ""})},
      {"hash dev", job_args("dev")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorProcess coord;
    const bool none_before = fs::exists("none");
    ASSERT_TRUE(coord.start(c.args, kLogOnly));
    std::map<std::uint64_t, v0::Lease> first = lease_everything(coord.stub());
    ASSERT_THAT(first, SizeIs(10));
    report(coord.stub(), first[0], 10);
    report(coord.stub(), first[10], 15);
    coord.kill();

    EXPECT_THAT(coord.log_lines_with({kOpened}), IsEmpty());
    EXPECT_FALSE(fs::exists(coord.temp_dir() + "/lease_logs"));
    EXPECT_EQ(fs::exists("none"), none_before);  // "none" is no file name here

    ASSERT_TRUE(coord.start(c.args, kLogOnly));
    EXPECT_THAT(coord.log_lines_with({kOpened}), IsEmpty());
    EXPECT_THAT(coord.log_lines_with({kResumed}), IsEmpty());
    EXPECT_EQ(ranges_of(lease_everything(coord.stub())),
              whole_blocks({0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));
  }
}

// A log that cannot serve this job stops the start: exit 1, one error line, the file untouched.
// A log path that is a symbolic link to a file that does not exist yet (the log put on another
// disk before the first run) serves at once and logs into the link's target; links that lead
// nowhere end the start at once with the opening's failure, instead of trying for ever.
TEST(CrashRecovery, LogPathThroughASymbolicLink) {
  {
    CoordinatorProcess proc;
    fs::create_directories(proc.temp_dir() + "/other_disk");
    const std::string link = proc.temp_dir() + "/l.log";
    fs::create_symlink(proc.temp_dir() + "/other_disk/l.log", link);
    ASSERT_TRUE(
        proc.start(job_args("h1", {"--lease-log-path", link}), kLogOnly, std::chrono::seconds(10)));
    auto leases = lease_everything(proc.stub());
    ASSERT_THAT(leases, SizeIs(10));
    const v0::Lease& first = leases.begin()->second;
    ASSERT_TRUE(report_progress(proc.stub(), "node-a", first.lease_id(), 10).ok());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(file_text(proc.temp_dir() + "/other_disk/l.log"), "H v1 h1\nC 0 10\n");
  }
  struct Case {
    std::string name;
    std::string target;  // empty: a loop of two links
    std::string failure;
  };
  for (const Case& c : std::vector<Case>{
           {"loop", "", "Too many levels of symbolic links (os error 40)"},
           {"into a missing directory", "/missing/l.log", "No such file or directory (os error 2)"},
       }) {
    SCOPED_TRACE(c.name);
    CoordinatorProcess proc;
    const std::string link = proc.temp_dir() + "/l.log";
    if (c.target.empty()) {
      fs::create_symlink(proc.temp_dir() + "/m.log", link);
      fs::create_symlink(link, proc.temp_dir() + "/m.log");
    } else {
      fs::create_symlink(proc.temp_dir() + c.target, link);
    }
    std::vector<std::string> args = job_args("h1", {"--lease-log-path", link});
    args.insert(args.end(), {"--addr", "127.0.0.1:" + std::to_string(pick_free_port()),
                             "--manifest-store-root", proc.store_root()});
    const RunResult r = proc.run_to_completion(args, kLogOnly, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.err, "Error: failed to open lease log at " + link + ": " + c.failure +
                         " (set --lease-log-path=none to disable crash recovery)\n");
  }
}

// A start that skips logged completions but then meets a state file that does not load does not
// say that it resumed: it ends with the load's failure.
TEST(CrashRecovery, NoResumedLineBeforeAStateFileThatDoesNotLoad) {
  CoordinatorProcess proc;
  const Env store_on = {{"QZ4_COORD_HA_ENABLE", "false"}};
  ASSERT_TRUE(proc.start(job_args("h1"), store_on));
  auto leases = lease_everything(proc.stub());
  ASSERT_THAT(leases, SizeIs(10));
  ASSERT_TRUE(report_progress(proc.stub(), "node-a", leases.begin()->second.lease_id(), 10).ok());
  proc.kill();
  put_file(proc.temp_dir() + "/state/h1.json", "{");

  std::vector<std::string> args = job_args("h1");
  args.insert(args.end(), {"--addr", "127.0.0.1:" + std::to_string(pick_free_port()),
                           "--manifest-store-root", proc.store_root()});
  const RunResult r = proc.run_to_completion(args, store_on);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_THAT(r.out, HasSubstr("state store load failed at start-up"));
  EXPECT_THAT(r.out, Not(HasSubstr(kResumed)));
}

TEST(CrashRecovery, LogOfAnotherJobStopsTheStart) {
  struct Case {
    std::string content;
    std::string failure;  // empty: only the common prefix and suffix are checked
  };
  const std::vector<Case> cases = {
      {"H v1 h1\nC 0 10\n", "lease log header hash mismatch: expected 'h2', found 'h1'"},
      {"C 0 10\n", "lease log is missing required header line: H v1 <manifest_hash>"},
      {"H v1 h2\nH v1 h1\n", "lease log contains conflicting headers: 'h2' vs 'h1'"},
      {"H v1 h2\nC 0 \xff\n", ""},  // not UTF-8: the platform's text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    CoordinatorProcess proc;
    const std::string log_path = proc.temp_dir() + "/l.log";
    put_file(log_path, c.content);
    const std::string prefix = "Error: failed to open lease log at " + log_path + ": ";
    const std::string suffix = " (set --lease-log-path=none to disable crash recovery)\n";

    std::vector<std::string> args = job_args("h2", {"--lease-log-path", log_path});
    args.insert(args.end(), {"--addr", "127.0.0.1:" + std::to_string(pick_free_port()),
                             "--manifest-store-root", proc.store_root()});
    RunResult r = proc.run_to_completion(args, kLogOnly);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    if (c.failure.empty()) {
      EXPECT_THAT(r.err, StartsWith(prefix));
      EXPECT_THAT(r.err, EndsWith(suffix));
      EXPECT_THAT(r.err, Not(HasSubstr("Caused by")));
    } else {
      EXPECT_EQ(r.err, prefix + c.failure + suffix);
    }
    EXPECT_EQ(file_text(log_path), c.content);
  }
}

}  // namespace
}  // namespace qz4::e2e
