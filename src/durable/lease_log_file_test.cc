/*
 * Exercises the lease log against real files in temporary directories: replaying given texts,
 * opening under the header rules, and appending from one or many threads. A typical test puts a
 * text on disk, opens or replays it, and compares the recovered records and the exact file bytes;
 * append tests then open the file again to see what a restart would recover. Disk failures come
 * from a FaultFileOps passed in place of the POSIX operations, while SyncTrackingOps passes calls
 * on to those and can hold a sync so that other appends queue behind it. Logs are dropped before a
 * reopening where the test wants the records read back by a fresh log object.
 */
#include "durable/lease_log_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fault_file_ops.h"
#include "core/files_for_testing.h"
#include "core/temp_dir_for_testing.h"

namespace qz4::coordinator {
namespace {

using core::FaultFileOps;
using ::testing::ElementsAre;
using namespace std::chrono_literals;
using core::file_text;
using core::put_file;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Progress = std::map<std::uint64_t, std::uint64_t>;

// Sorts by start, then by end, so a comparison does not depend on the set's iteration order.
// Expected lists have to be written in that same order.
Pairs sorted(const CompletedSet& set) {
  Pairs out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Keyed by range end like the source map; copying into a std::map gives a fixed order for
// comparison and for failure messages.
Progress ordered(const LeaseProgressMap& map) { return Progress(map.begin(), map.end()); }

// ---------------------------------------------------------------------------------------------
// Replay of file contents.

struct ReplayCase {
  // Put into the failure trace, since the cases share one loop and one path.
  const char* name;
  std::string text;
  // In ascending order, because it is compared with the output of sorted().
  Pairs completed;
  Progress progress;
  // Defaults to the hash nearly every case uses. An absent header (nullopt) and a header with an
  // empty value ("") are different results, and the table has a case for each.
  std::optional<std::string> header = "h";
};

// Both record kinds are read by start and end, but only progress is range checked: it needs start
// < end and start <= cursor <= end. So "C 20 10" is kept as {20, 10}, while "P 10 10 10" is
// dropped. A damaged line costs only itself; the lines around it still count.
TEST(LeaseLogReplay, ReadsRecordsAndSkipsDamagedLines) {
  // The cut cases show what a torn last line can do. "P 10 20 1" parses, but cursor 1 lies below
  // start 10, so the earlier 15 stays. "C 30 4" parses too and is kept as {30, 4}, since
  // completions have no order check. White space also differs: a second space before a
  // completion's start drops the line, one before its end does not, and progress accepts any run,
  // even a no-break space.
  const std::vector<ReplayCase> cases = {
      {"header only", "H v1 h\n", {}, {}},
      {"header trailing blanks trimmed", "H v1 h   \t\n", {}, {}},
      {"same header twice", "H v1 h\nC 0 10\nH v1 h\n", {{0, 10}}, {}},
      {"four characters H v1 is no header", "H v1\nC 0 10\n", {{0, 10}}, {}, std::nullopt},
      {"header value may be empty", "H v1 \n", {}, {}, ""},
      {"completion and progress", "H v1 h\nC 0 10\nP 10 20 15\n", {{0, 10}}, {{20, 15}}},
      {"no line feed at the end", "H v1 h\nC 0 10", {{0, 10}}, {}},
      {"CRLF lines", "H v1 h\r\nC 0 10\r\nP 10 20 15\r\n", {{0, 10}}, {{20, 15}}},
      {"repeated completion counts once", "H v1 h\nC 0 10\nC 0 10\n", {{0, 10}}, {}},
      {"completion start above end kept", "H v1 h\nC 20 10\n", {{20, 10}}, {}},
      {"completion with three numbers ignored", "H v1 h\nC 0 10 20\n", {}, {}},
      {"completion without space ignored", "H v1 h\nC 10\n", {}, {}},
      {"completion double space before end", "H v1 h\nC 0  10\n", {{0, 10}}, {}},
      {"completion double space before start", "H v1 h\nC  0 10\n", {}, {}},
      {"completion with plus signs", "H v1 h\nC +0 +10\n", {{0, 10}}, {}},
      {"completion above u64 ignored", "H v1 h\nC 0 18446744073709551616\n", {}, {}},
      {"completion at u64 max",
       "H v1 h\nC 0 18446744073709551615\n",
       {{0, 18446744073709551615ULL}},
       {}},
      {"progress cursor above end ignored", "H v1 h\nP 0 10 11\n", {}, {}},
      {"progress start equal to end ignored", "H v1 h\nP 10 10 10\n", {}, {}},
      {"progress cursor below start ignored", "H v1 h\nP 5 10 4\n", {}, {}},
      {"progress with four numbers ignored", "H v1 h\nP 0 10 5 6\n", {}, {}},
      {"progress with two numbers ignored", "H v1 h\nP 0 10\n", {}, {}},
      {"progress bounds inclusive", "H v1 h\nP 5 10 5\nP 10 20 20\n", {}, {{10, 5}, {20, 20}}},
      {"progress split at runs of white space", "H v1 h\nP  0\t10 \u00a0 5 \n", {}, {{10, 5}}},
      {"highest cursor per end whatever the start",
       "H v1 h\nP 0 10 4\nP 2 10 7\nP 0 10 6\n",
       {},
       {{10, 7}}},
      {"negative number ignored", "H v1 h\nP -1 10 5\n", {}, {}},
      {"leading space ignored", "H v1 h\n C 0 10\n P 0 10 5\n", {}, {}},
      {"unknown kinds ignored", "H v1 h\nX 1 2\nc 0 10\np 0 10 5\nC\nP\n\n", {}, {}},
      {"cut last progress line reads smaller", "H v1 h\nP 10 20 15\nP 10 20 1", {}, {{20, 15}}},
      {"cut last progress line without cursor", "H v1 h\nP 10 20 15\nP 10 2", {}, {{20, 15}}},
      {"cut last completion reads smaller end", "H v1 h\nC 30 4", {{30, 4}}, {}},
      {"cut last completion without end", "H v1 h\nC 30", {}, {}},
  };
  core::TempDirForTesting dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.sub("log");
    put_file(path, c.text);
    auto state = FileLeaseLog::replay(path);
    // ASSERT returns from the whole test, so a failed replay ends the loop; the EXPECT checks
    // below let the remaining cases run.
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->header, c.header);
    EXPECT_EQ(sorted(state->completed), c.completed);
    EXPECT_EQ(ordered(state->progress), c.progress);
    // Each text in the table holds at least one visible character, so none may be reported as
    // blank, even when no record in it is usable.
    EXPECT_FALSE(state->content_empty);
  }
}

// These two kinds of damage fail the whole replay instead of being skipped like a bad record line.
// The message names the two hashes in file order, and the byte 0xff cannot occur in UTF-8 at all,
// so the good lines before it do not help.
TEST(LeaseLogReplay, FailsOnConflictingHeadersAndInvalidUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"H v1 aaa\nC 0 10\nH v1 bbb\n", "lease log contains conflicting headers: 'aaa' vs 'bbb'"},
      {"H v1 h\nC 0 10\n\xff\n", "stream did not contain valid UTF-8"},
  };
  core::TempDirForTesting dir;
  for (const auto& [text, error] : cases) {
    put_file(dir.sub("log"), text);
    auto state = FileLeaseLog::replay(dir.sub("log"));
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), error);
  }
}

TEST(LeaseLogReplay, ContentEmptyOnlyForAnExistingBlankFile) {
  core::TempDirForTesting dir;
  // A missing file and a blank one both lack a header, but only the blank one sets content_empty.
  auto missing = FileLeaseLog::replay(dir.sub("absent"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->content_empty);
  EXPECT_FALSE(missing->header);

  // The last text is the ideographic space, three bytes in UTF-8, so the blank test has to know
  // Unicode white space and not just the ASCII characters.
  for (const std::string text : {"", " \n\t\r\n", "\u3000"}) {
    put_file(dir.sub("blank"), text);
    auto blank = FileLeaseLog::replay(dir.sub("blank"));
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->content_empty) << text;
  }
}

TEST(LeaseLogReplay, ReadErrorIsTheIoFailure) {
  core::TempDirForTesting dir;
  // The path exists, so it is not taken for an absent log; reading a directory as a file gives
  // EISDIR, which is 21 on Linux.
  auto state = FileLeaseLog::replay(dir.path());  // a directory
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "Is a directory (os error 21)");
}

// Only a path that names nothing is "no log": any other metadata failure, taken for an empty log,
// would start the job over and hand out completed ranges again.
TEST(LeaseLogReplay, MetadataFailureIsNotAnEmptyLog) {
  core::TempDirForTesting dir;
  put_file(dir.sub("job.log"), "H v1 abc\nC 0 10\n");
  FaultFileOps ops;
  // The file on disk is intact with one completed range; only the metadata call is made to fail.
  // An answer of "empty" here would lose the completion of {0, 10}.
  ops.fail(FaultFileOps::Op::kStat, ESTALE, "job.log");
  auto state = FileLeaseLog::replay(dir.sub("job.log"), ops);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "Stale file handle (os error 116)");
  // The opening looks at the file once, through the descriptor it appends with.
  ops.fail(FaultFileOps::Op::kOpen, ESTALE, "job.log");
  auto opened = FileLeaseLog::open(dir.sub("job.log"), "abc", ops);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Stale file handle (os error 116)");
  // Neither failure may have touched the file, for example by adding a second header.
  EXPECT_EQ(file_text(dir.sub("job.log")), "H v1 abc\nC 0 10\n");
  // The second path goes through job.log, a plain file, so the system reports ENOTDIR rather than
  // ENOENT. Both mean that the path names nothing and replay as empty.
  for (const std::string missing : {"absent.log", "job.log/below.log"}) {
    auto empty = FileLeaseLog::replay(dir.sub(missing));
    ASSERT_TRUE(empty) << missing << ": " << empty.error();
    EXPECT_FALSE(empty->header);
  }
}

// ---------------------------------------------------------------------------------------------
// Opening.

// A new log's name is synced into its directory before the log is used; a failure to do so fails
// the opening. An existing log's directory is left alone.
TEST(LeaseLogOpen, NewFileIsSyncedIntoItsDirectory) {
  core::TempDirForTesting dir;
  FaultFileOps ops;
  ASSERT_TRUE(FileLeaseLog::open(dir.sub("logs/job.log"), "abc", ops));
  EXPECT_EQ(ops.calls(FaultFileOps::Op::kFsync), 2);  // the header, then the directory
  // The file now exists and has its header, so this opening writes nothing and has nothing to
  // sync; the count stays at 2.
  ASSERT_TRUE(FileLeaseLog::open(dir.sub("logs/job.log"), "abc", ops));
  EXPECT_EQ(ops.calls(FaultFileOps::Op::kFsync), 2);

  // The filter matches the log's path and its directory's alike. The 2 lets the first matching
  // sync, the header's, succeed and fails the second, the directory's.
  ops.fail(FaultFileOps::Op::kFsync, EIO, dir.sub("logs"), 2, 1);
  auto opened = FileLeaseLog::open(dir.sub("logs/new.log"), "abc", ops);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Input/output error (os error 5)");
}

// Three directory levels are missing, so creating just the direct parent would not be enough.
TEST(LeaseLogOpen, NewFileGetsDirectoriesAndHeader) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("a/b/c/job.log");
  auto opened = FileLeaseLog::open(path, "abc");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(file_text(path), "H v1 abc\n");
  EXPECT_TRUE(opened->recovered.completed.empty());
  EXPECT_TRUE(opened->recovered.progress.empty());
  EXPECT_EQ(opened->log->path(), path);
  EXPECT_TRUE(std::filesystem::is_directory(dir.sub("a/b/c")));
}

TEST(LeaseLogOpen, CreatesWithDefaultModesBeforeUmask) {
  core::TempDirForTesting dir;
  // The umask belongs to the whole process. With it at 0, the modes on disk are exactly those
  // passed to mkdir and open.
  const mode_t old = ::umask(0);
  // No assertion may stand between here and the restoring call, since a failing ASSERT returns and
  // would leave the umask at 0 for later tests.
  auto opened = FileLeaseLog::open(dir.sub("d/job.log"), "abc");
  ::umask(old);
  ASSERT_TRUE(opened) << opened.error();
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("d").c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type, which st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  ASSERT_EQ(::stat(dir.sub("d/job.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// A successful case checks the resulting bytes and then opens the result again; a refused one
// checks the message and that the file did not change.
TEST(LeaseLogOpen, HeaderRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: opens
    std::string after;  // the file after a successful opening
  };
  // Blank content counts as a new log and gets a header. " \n" ends its line, so the header
  // follows directly; "  " does not, so a line feed goes in first, giving "  \nH v1 abc\n".
  // Without it the file would read "  H v1 abc", which the later case shows is not a header, and
  // the next opening would be refused. In the last text 0xc3 announces a two-byte character, but
  // 0x28 cannot continue it.
  const std::vector<Case> cases = {
      {"header only", "H v1 abc\n", "", "H v1 abc\n"},
      {"empty file", "", "", "H v1 abc\n"},
      {"blank ending in a line feed", " \n", "", " \nH v1 abc\n"},
      {"blank without a line end keeps the header on its own line", "  ", "", "  \nH v1 abc\n"},
      {"header repeated", "H v1 abc\nH v1 abc\n", "", "H v1 abc\nH v1 abc\n"},
      {"header followed by blanks", "H v1 abc  \n", "", "H v1 abc  \n"},
      {"records without header", "C 0 10\n",
       "lease log is missing required header line: H v1 <manifest_hash>", ""},
      {"header sharing a line with blanks", "  H v1 abc\n",
       "lease log is missing required header line: H v1 <manifest_hash>", ""},
      {"header of another hash", "H v1 other\n",
       "lease log header hash mismatch: expected 'abc', found 'other'", ""},
      {"conflicting headers", "H v1 abc\nH v1 xyz\n",
       "lease log contains conflicting headers: 'abc' vs 'xyz'", ""},
      {"not UTF-8", "H v1 abc\n\xc3\x28\n", "stream did not contain valid UTF-8", ""},
  };
  core::TempDirForTesting dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.sub("job.log");
    put_file(path, c.text);
    auto opened = FileLeaseLog::open(path, "abc");
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(file_text(path), c.after);
      // Drops this log before the same path is opened again.
      opened->log.reset();
      // What the opening wrote opens again.
      auto again = FileLeaseLog::open(path, "abc");
      EXPECT_TRUE(again) << again.error();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.error);
      EXPECT_EQ(file_text(path), c.text);  // a refused file is left as it was
    }
  }
}

// Coordinators that start together on a new job open one new log at once: whoever finds it new
// or empty writes the header, and a header written twice opens again.
TEST(LeaseLogOpen, SimultaneousOpeningsOfANewLogAllSucceed) {
  core::TempDirForTesting dir;
  for (int round = 0; round < 40; ++round) {
    // A fresh directory for each round makes the openers race on creating the directory as well as
    // on the file and its header.
    const std::string path = dir.sub("logs" + std::to_string(round) + "/job.log");
    // One slot for each opener. A thread writes only its own slot, so no lock is needed.
    std::vector<std::string> errors(6);
    {
      // The end of this block destroys the jthreads, which joins them, so the errors are read only
      // after the openers have finished.
      std::vector<std::jthread> openers;
      for (std::size_t i = 0; i < errors.size(); ++i) {
        openers.emplace_back([&, i] {
          auto opened = FileLeaseLog::open(path, "abc");
          if (!opened) errors[i] = opened.error();
        });
      }
    }
    for (const std::string& e : errors) ASSERT_EQ(e, "") << "round " << round;
    auto again = FileLeaseLog::open(path, "abc");
    ASSERT_TRUE(again) << again.error();
    // Only the beginning is checked, because two openers may both find the file empty and leave "H
    // v1 abc\nH v1 abc\n", which is valid.
    EXPECT_TRUE(file_text(path).starts_with("H v1 abc\n"));
  }
}

// Progress is stored under the range end: the range 10 to 20 was logged at 12 and then at 17, so
// key 20 yields 17. A completion and a progress record for different ranges are recovered side by
// side.
TEST(LeaseLogOpen, ReturnsRecoveredState) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("job.log");
  put_file(path, "H v1 abc\nC 0 10\nP 10 20 12\nP 10 20 17\nC 20 30\nP 30 40 31\n");
  auto opened = FileLeaseLog::open(path, "abc");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(sorted(opened->recovered.completed), (Pairs{{0, 10}, {20, 30}}));
  EXPECT_EQ(ordered(opened->recovered.progress), (Progress{{20, 17}, {40, 31}}));
}

// A log path that is a symbolic link to a file that does not exist yet (a log put on another disk
// before the first run) creates the link's target; links that lead nowhere fail the opening at
// once instead of being tried for ever.
TEST(LeaseLogOpen, FollowsASymbolicLinkToAFileNotYetThere) {
  core::TempDirForTesting dir;
  // Only the target's directory exists, not the target itself, so the opening has to create the
  // file through the link.
  std::filesystem::create_directories(dir.sub("other_disk"));
  const std::string link = dir.sub("logs/job.log");
  std::filesystem::create_directories(dir.sub("logs"));
  std::filesystem::create_symlink(dir.sub("other_disk/job.log"), link);

  auto opened = FileLeaseLog::open(link, "abc");
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->log->append_completed(0, 10));
  // The name must still be a link: replacing it with a regular file would leave the log on the
  // wrong disk.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(file_text(dir.sub("other_disk/job.log")), "H v1 abc\nC 0 10\n");
  auto again = FileLeaseLog::open(link, "abc");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(sorted(again->recovered.completed), (Pairs{{0, 10}}));

  struct Case {
    std::string name;
    // Empty when the link under that name has already been made above.
    std::string target;
    std::string error;
  };
  // create_symlink takes the target first, so this makes loop_a point to loop_b, and the next line
  // closes the circle. Resolving either one ends in ELOOP, 40 on Linux.
  std::filesystem::create_symlink(dir.sub("loop_b"), dir.sub("loop_a"));
  std::filesystem::create_symlink(dir.sub("loop_a"), dir.sub("loop_b"));
  // In the second case the missing directory belongs to the link's target. The opening creates
  // parents of the path it was given, not of a link's target, so ENOENT comes back.
  for (const auto& c : std::vector<Case>{
           {"loop_a", "", "Too many levels of symbolic links (os error 40)"},
           {"into_nothing", "missing_dir/job.log", "No such file or directory (os error 2)"},
       }) {
    if (!c.target.empty()) std::filesystem::create_symlink(dir.sub(c.target), dir.sub(c.name));
    auto failed = FileLeaseLog::open(dir.sub(c.name), "abc");
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error(), c.error) << c.name;
  }
}

TEST(LeaseLogOpen, FileSystemFailuresAreTheIoText) {
  core::TempDirForTesting dir;
  put_file(dir.sub("plain"), "x");
  // The parent to be created is a plain file. mkdir answers EEXIST, which is harmless for an
  // existing directory but must remain an error here.
  auto under_file = FileLeaseLog::open(dir.sub("plain/job.log"), "abc");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), "File exists (os error 17)");

  struct Case {
    FaultFileOps::Op op;
    int err;
    std::string error;
  };
  // One fault for each step of creating a new log: directory, file, header bytes, sync. No path
  // filter is given, so the fault strikes wherever the operation is used.
  for (const auto& c : std::vector<Case>{
           {FaultFileOps::Op::kMkdir, EACCES, "Permission denied (os error 13)"},
           {FaultFileOps::Op::kOpen, EMFILE, "Too many open files (os error 24)"},
           {FaultFileOps::Op::kWrite, ENOSPC, "No space left on device (os error 28)"},
           {FaultFileOps::Op::kFsync, EIO, "Input/output error (os error 5)"},
       }) {
    FaultFileOps ops;
    ops.fail(c.op, c.err);
    auto opened = FileLeaseLog::open(dir.sub("sub/job.log"), "abc", ops);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
    // Removes what the failed opening left behind, so the next case creates the directory and the
    // file anew and reaches its own step.
    std::filesystem::remove_all(dir.sub("sub"));
  }
}

// ---------------------------------------------------------------------------------------------
// Appending.

TEST(LeaseLogAppend, RoundTripsThroughReopen) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("job.log");
  {
    // The inner block drops the log at its end, so the reopening below depends on the file alone.
    auto opened = FileLeaseLog::open(path, "abc");
    ASSERT_TRUE(opened) << opened.error();
    auto& log = *opened->log;
    ASSERT_TRUE(log.append_progress(0, 10, 4));
    ASSERT_TRUE(log.append_progress(0, 10, 9));
    ASSERT_TRUE(log.append_completed(0, 10));
    ASSERT_TRUE(log.append_progress(10, 20, 11));
    // The two largest 64-bit values check that ids are written and read as unsigned; as signed
    // numbers they would appear as -2 and -1.
    ASSERT_TRUE(log.append_completed(18446744073709551614ULL, 18446744073709551615ULL));
  }
  EXPECT_EQ(file_text(path),
            "H v1 abc\nP 0 10 4\nP 0 10 9\nC 0 10\nP 10 20 11\n"
            "C 18446744073709551614 18446744073709551615\n");
  auto reopened = FileLeaseLog::open(path, "abc");
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(sorted(reopened->recovered.completed),
            (Pairs{{0, 10}, {18446744073709551614ULL, 18446744073709551615ULL}}));
  // Progress for end 10 is still reported although {0, 10} is completed: the recovery returns both
  // kinds of record and does not drop one because of the other.
  EXPECT_EQ(ordered(reopened->recovered.progress), (Progress{{10, 9}, {20, 11}}));
  EXPECT_EQ(file_text(path).substr(0, 9), "H v1 abc\n");  // the header is written once

  // A log is bound to its manifest hash, so the same file is refused for another one.
  auto other = FileLeaseLog::open(path, "def");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "lease log header hash mismatch: expected 'def', found 'abc'");
}

TEST(LeaseLogAppend, RecordAfterACutLastLineStartsOnItsOwnLine) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("job.log");
  // A crash cut the last record short.
  put_file(path, "H v1 abc\nP 10 20 15\nC 20 3");
  {
    auto opened = FileLeaseLog::open(path, "abc");
    ASSERT_TRUE(opened) << opened.error();
    // The torn line still parses, as {20, 3}, and is recovered that way. It stays in the file, so
    // the second opening returns it next to the full {20, 30}.
    EXPECT_EQ(sorted(opened->recovered.completed), (Pairs{{20, 3}}));
    // This first append carries the missing line feed; joined to the torn line it would read "C 20
    // 3C 10 20" and be lost. The second append finds a finished line and adds no extra one, as the
    // exact text below shows.
    ASSERT_TRUE(opened->log->append_completed(10, 20));
    ASSERT_TRUE(opened->log->append_completed(20, 30));
  }
  EXPECT_EQ(file_text(path), "H v1 abc\nP 10 20 15\nC 20 3\nC 10 20\nC 20 30\n");
  auto reopened = FileLeaseLog::open(path, "abc");
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(sorted(reopened->recovered.completed), (Pairs{{10, 20}, {20, 3}, {20, 30}}));
}

// The fence is asked by the caller that writes, right before the bytes go out; a refused
// append writes nothing, and a cut last line still gets its line feed before the next record.
TEST(LeaseLogAppend, FencedAppendWritesNothing) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("job.log");
  put_file(path, "H v1 abc\nC 20 3");
  auto opened = FileLeaseLog::open(path, "abc");
  ASSERT_TRUE(opened) << opened.error();
  auto& log = *opened->log;
  // Captured by reference and switched between appends. The appends run on this thread, and the
  // writing caller runs the fence, so no lock is needed.
  bool leads = false;
  std::vector<std::uint64_t> asked;
  log.set_append_fence([&](std::uint64_t load) -> AppendResult {
    asked.push_back(load);
    if (leads) return {};
    return std::unexpected(AppendError{AppendError::Kind::kNotLeader, "not leader"});
  });

  auto refused = log.append_completed(0, 10, 7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (AppendError{AppendError::Kind::kNotLeader, "not leader"}));
  ASSERT_FALSE(log.append_progress(10, 20, 15, 7));
  // Not even the line feed for the cut line has been written by the two refused appends.
  EXPECT_EQ(file_text(path), "H v1 abc\nC 20 3");
  leads = true;
  ASSERT_TRUE(log.append_completed(10, 20, 8));
  EXPECT_EQ(file_text(path), "H v1 abc\nC 20 3\nC 10 20\n");
  // One question for each append, the refused ones included, with the load that its caller passed.
  EXPECT_THAT(asked, ElementsAre(7u, 7u, 8u));
}

// The fence judges each record of a group by its own change: a refused one is left out, and the
// others are written with one sync.
TEST(LeaseLogAppend, GroupLeavesOutOnlyTheRecordsItsFenceRefuses) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("job.log");
  FaultFileOps ops;
  // Opened before the fence and the slow sync are set, so the header is neither refused nor
  // delayed.
  auto opened = FileLeaseLog::open(path, "abc", ops);
  ASSERT_TRUE(opened) << opened.error();
  auto& log = *opened->log;
  // Accepts only changes made on load 2; the group below alternates between loads 1 and 2.
  log.set_append_fence([](std::uint64_t load) -> AppendResult {
    if (load == 2) return {};
    return std::unexpected(AppendError{AppendError::Kind::kReplaced, "replaced"});
  });
  // The first append's sync is held until the others queue behind it, so they form one group.
  ops.slow(FaultFileOps::Op::kFsync, 300ms, "job.log");
  std::thread first([&] { EXPECT_TRUE(log.append_completed(0, 10, 2)); });
  // Lets the first append reach its sync. Of the 300 ms hold about 200 ms then remain for the
  // others to queue. If the timing slips, the groups form differently, but the checks below hold
  // for any grouping.
  std::this_thread::sleep_for(100ms);
  std::vector<AppendResult> results(4);
  std::vector<std::thread> group;
  for (std::uint64_t i = 0; i < 4; ++i) {
    // For i = 0 to 3 this gives {10, 20} on load 1, {20, 30} on load 2, {30, 40} on load 1 and
    // {40, 50} on load 2, so the second and fourth are written.
    group.emplace_back(
        [&, i] { results[i] = log.append_completed(10 * (i + 1), 10 * (i + 2), i % 2 + 1); });
  }
  first.join();
  for (auto& t : group) t.join();
  for (std::uint64_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 + 1 == 2) {
      EXPECT_TRUE(results[i]);
    } else {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(results[i].error().kind, AppendError::Kind::kReplaced);
    }
  }
  // The threads arrive in no fixed order, so the lines are searched for one by one instead of
  // comparing the whole text.
  const std::string text = file_text(path);
  EXPECT_NE(text.find("C 0 10\n"), std::string::npos);
  EXPECT_NE(text.find("C 20 30\n"), std::string::npos);
  EXPECT_NE(text.find("C 40 50\n"), std::string::npos);
  EXPECT_EQ(text.find("C 10 20\n"), std::string::npos);
  EXPECT_EQ(text.find("C 30 40\n"), std::string::npos);
}

TEST(LeaseLogAppend, FailedWriteOrSyncIsReportedAndTheNextAppendWorks) {
  struct Case {
    const char* name;
    FaultFileOps::Op op;
    int err;
    std::size_t write_limit;  // 0: whole writes
    std::string error;
  };
  const std::vector<Case> cases = {
      {"write refused", FaultFileOps::Op::kWrite, ENOSPC, 0,
       "No space left on device (os error 28)"},
      // The first write call takes 3 bytes of the record, the second fails: a partial line.
      {"write cut short", FaultFileOps::Op::kWrite, EIO, 3, "Input/output error (os error 5)"},
      {"sync failed", FaultFileOps::Op::kFsync, EIO, 0, "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::TempDirForTesting dir;
    const std::string path = dir.sub("job.log");
    FaultFileOps ops;
    auto opened = FileLeaseLog::open(path, "abc", ops);
    ASSERT_TRUE(opened) << opened.error();
    auto& log = *opened->log;
    // A good record before the failure, which has to survive it.
    ASSERT_TRUE(log.append_completed(0, 10));

    ops.limit_writes(c.write_limit);
    // With whole writes the first matching call fails. With a limit of 3 bytes the first call
    // succeeds and the second fails, leaving "C 1" of the record "C 10 20\n" in the file. The
    // final 1 ends the fault after one hit.
    ops.fail(c.op, c.err, "", c.write_limit == 0 ? 1 : 2, 1);
    auto failed = log.append_completed(10, 20);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (AppendError{AppendError::Kind::kDisk, c.error}));
    ops.clear();

    // After the cut write this has to begin with a line feed; otherwise the file would hold "C 1P
    // 20 30 25" and the progress would be lost. On a line of its own, "C 1" has just one number
    // and is skipped by the replay.
    ASSERT_TRUE(log.append_progress(20, 30, 25));
    ASSERT_TRUE(log.append_completed(30, 40));
    opened->log.reset();

    auto reopened = FileLeaseLog::open(path, "abc");
    ASSERT_TRUE(reopened) << reopened.error();
    // The pairs are searched for instead of comparing the list, because {10, 20} may be there as
    // well: a failed sync does not take back bytes already written. An append that reports an
    // error may therefore still be found by a restart.
    const Pairs completed = sorted(reopened->recovered.completed);
    EXPECT_NE(std::find(completed.begin(), completed.end(),
                        std::pair<std::uint64_t, std::uint64_t>{0, 10}),
              completed.end());
    EXPECT_NE(std::find(completed.begin(), completed.end(),
                        std::pair<std::uint64_t, std::uint64_t>{30, 40}),
              completed.end());
    EXPECT_EQ(ordered(reopened->recovered.progress), (Progress{{30, 25}}));
  }
}

// A FileOps that counts syncs and remembers how far the file was synced, and can hold the first
// sync until released.
class SyncTrackingOps final : public core::FileOps {
 public:
  std::expected<int, core::IoError> open(const std::string& path, int flags, mode_t mode) override {
    return base_.open(path, flags, mode);
  }
  std::expected<std::size_t, core::IoError> read(int fd, char* buf, std::size_t len) override {
    return base_.read(fd, buf, len);
  }
  std::expected<std::size_t, core::IoError> pread(int fd, char* buf, std::size_t len,
                                                  std::uint64_t offset) override {
    return base_.pread(fd, buf, len, offset);
  }
  std::expected<std::size_t, core::IoError> write(int fd, const char* buf,
                                                  std::size_t len) override {
    return base_.write(fd, buf, len);
  }
  std::expected<void, core::IoError> fsync(int fd) override {
    // The size is taken before the sync starts, so bytes that are appended while it runs are not
    // counted as covered by it.
    auto st = base_.fstat(fd);
    {
      std::unique_lock lock(mu_);
      // Announces the sync before waiting, so wait_in_sync() can return while this caller is still
      // held.
      in_sync_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
    }
    // Runs without mu_, so the counters can be read and hold() or release() called while the disk
    // works.
    auto r = base_.fsync(fd);
    std::lock_guard lock(mu_);
    ++syncs_;
    // A failed sync, or an unknown size, leaves the value as it was, and the maximum keeps it from
    // going back.
    if (r && st) synced_size_ = std::max<std::uint64_t>(synced_size_, st->st_size);
    return r;
  }
  std::expected<void, core::IoError> close(int fd) override { return base_.close(fd); }
  std::expected<struct stat, core::IoError> fstat(int fd) override { return base_.fstat(fd); }
  std::expected<struct stat, core::IoError> stat(const std::string& path) override {
    return base_.stat(path);
  }
  std::expected<void, core::IoError> mkdir(const std::string& path, mode_t mode) override {
    return base_.mkdir(path, mode);
  }
  std::expected<void, core::IoError> rename(const std::string& from,
                                            const std::string& to) override {
    return base_.rename(from, to);
  }
  std::expected<void, core::IoError> link(const std::string& from, const std::string& to) override {
    return base_.link(from, to);
  }
  std::expected<void, core::IoError> unlink(const std::string& path) override {
    return base_.unlink(path);
  }
  std::expected<void, core::IoError> flock(int fd, int operation) override {
    return base_.flock(fd, operation);
  }
  std::expected<void, core::IoError> set_blocking(int fd) override {
    return base_.set_blocking(fd);
  }

  // Call it while no sync is under way. It clears in_sync_ because an earlier sync, such as the
  // one at opening, has already set it, and wait_in_sync() would then return at once.
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
    in_sync_ = false;
  }
  // False when no sync started within a few seconds.
  bool wait_in_sync() {
    std::unique_lock lock(mu_);
    // The predicate is checked before the first wait, so a sync that began earlier is noticed too.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return in_sync_; });
  }
  // Has to be called before joining a thread whose append is held, since that append cannot return
  // until then.
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  int syncs() {
    std::lock_guard lock(mu_);
    return syncs_;
  }
  std::uint64_t synced_size() {
    std::lock_guard lock(mu_);
    return synced_size_;
  }

 private:
  core::FileOps& base_ = core::FileOps::posix();
  // Guards the flags and counters below.
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  // Set when a sync starts and cleared only by hold(), not when the sync ends.
  bool in_sync_ = false;
  int syncs_ = 0;
  std::uint64_t synced_size_ = 0;
};

TEST(LeaseLogAppend, ConcurrentAppendsAreAllDurableWhenTheyReturn) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("job.log");
  SyncTrackingOps ops;
  auto opened = FileLeaseLog::open(path, "abc", ops);
  ASSERT_TRUE(opened) << opened.error();
  auto& log = *opened->log;

  constexpr int kThreads = 12;
  constexpr int kPerThread = 40;
  // Counts failed appends as well as records not found in the synced part. The threads only count,
  // and the main thread checks the total after joining them.
  std::atomic<int> not_synced_at_return = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread owns the ranges [1000 t + 10 i, +10).
        const std::uint64_t start = 1000 * t + 10 * i;
        const bool ok = (i % 2 == 0)
                            ? log.append_completed(start, start + 10).has_value()
                            : log.append_progress(start, start + 10, start + 5).has_value();
        if (!ok) {
          ++not_synced_at_return;
          continue;
        }
        // The record must lie inside what was synced before the call returned.
        const std::string synced = file_text(path).substr(0, ops.synced_size());
        // The line feeds at both ends make the search match a whole line only. The header is the
        // first line, so there is one before each record.
        const std::string record =
            (i % 2 == 0) ? "\nC " + std::to_string(start) + " " + std::to_string(start + 10) + "\n"
                         : "\nP " + std::to_string(start) + " " + std::to_string(start + 10) + " " +
                               std::to_string(start + 5) + "\n";
        if (synced.find(record) == std::string::npos) ++not_synced_at_return;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(not_synced_at_return.load(), 0);
  opened->log.reset();

  auto reopened = FileLeaseLog::open(path, "abc");
  ASSERT_TRUE(reopened) << reopened.error();
  // Half of the 12 * 40 = 480 appends are completions and half progress, 240 each. As the range
  // ends are distinct, no progress entry replaces another.
  EXPECT_EQ(reopened->recovered.completed.size(), kThreads * kPerThread / 2);
  EXPECT_EQ(reopened->recovered.progress.size(), kThreads * kPerThread / 2);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::uint64_t start = 1000 * t + 10 * i;
      if (i % 2 == 0) {
        EXPECT_TRUE(reopened->recovered.completed.contains({start, start + 10})) << start;
      } else {
        // For a missing end, operator[] inserts 0. The expected cursor is at least 15 here, so a
        // lost record still fails the check.
        EXPECT_EQ(reopened->recovered.progress[start + 10], start + 5) << start;
      }
    }
  }
  // Every line is one whole record: nothing interleaved.
  std::istringstream lines(file_text(path));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) ++count;
  // One header and 480 records make 481 lines; a torn or joined record would change the count or
  // fail one of the lookups above.
  EXPECT_EQ(count, 1 + kThreads * kPerThread);
}

TEST(LeaseLogAppend, AppendsArrivingDuringASyncShareTheNextOne) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("job.log");
  SyncTrackingOps ops;
  auto opened = FileLeaseLog::open(path, "abc", ops);
  ASSERT_TRUE(opened) << opened.error();
  auto& log = *opened->log;
  // The opening has already synced, so only the difference from here on is compared.
  const int syncs_before = ops.syncs();

  // Set after the opening, which would otherwise be held in its own header sync with nobody to
  // release it.
  ops.hold();
  std::thread first([&] { EXPECT_TRUE(log.append_completed(0, 10)); });
  // The thread has to be released and joined before the test gives up: destroying a std::thread
  // that is still joinable ends the process.
  if (!ops.wait_in_sync()) {
    ops.release();
    first.join();
    FAIL() << "the append never synced";
  }
  constexpr int kWaiting = 8;
  std::vector<std::thread> waiting;
  for (int t = 1; t <= kWaiting; ++t) {
    waiting.emplace_back([&, t] { EXPECT_TRUE(log.append_completed(10 * t, 10 * t + 10)); });
  }
  // Give the waiting callers time to queue behind the held sync.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ops.release();
  first.join();
  for (auto& th : waiting) th.join();

  // One sync for the first record, and far fewer than one per waiting record for the rest.
  EXPECT_LT(ops.syncs() - syncs_before, 1 + kWaiting);
  opened->log.reset();
  auto reopened = FileLeaseLog::open(path, "abc");
  ASSERT_TRUE(reopened);
  // The first record and the eight waiting ones are the distinct pairs from {0, 10} to {80, 90},
  // so sharing a sync must not have lost one.
  EXPECT_EQ(reopened->recovered.completed.size(), 1u + kWaiting);
}

// Sets no limit on speed, since that depends on the disk: it fails only when the opening or an
// append fails, and prints the rate for the reader.
TEST(LeaseLogAppend, ThroughputSanity) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("job.log");
  SyncTrackingOps ops;
  auto opened = FileLeaseLog::open(path, "abc", ops);
  ASSERT_TRUE(opened) << opened.error();
  auto& log = *opened->log;

  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // A thread uses 100 * 10 = 1000 ids, far below the spacing of 100000, so the ranges do not
        // overlap.
        const std::uint64_t start = 100000 * t + 10 * i;
        EXPECT_TRUE(log.append_progress(start, start + 10, start + 1));
      }
    });
  }
  for (auto& th : threads) th.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // The sync count includes those of the opening. The lower bound on the seconds avoids a division
  // by zero.
  std::printf("%d records, %d syncs, %.0f records/s\n", kThreads * kPerThread, ops.syncs(),
              kThreads * kPerThread / std::max(seconds, 1e-9));
}

}  // namespace
}  // namespace qz4::coordinator
