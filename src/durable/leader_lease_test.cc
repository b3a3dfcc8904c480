#include "durable/leader_lease.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/fault_file_ops.h"
#include "core/files_for_testing.h"
#include "core/temp_dir_for_testing.h"
#include "durable/lease_log_file.h"
#include "observe/log.h"

namespace qz4::coordinator::leader_lease {
namespace {

using core::FaultFileOps;
using core::file_text;
using core::put_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string lease_text(std::uint64_t term, const std::string& id, std::uint64_t expires) {
  return "v=1\nterm=" + std::to_string(term) + "\nleader_id=" + id +
         "\nexpires_unix_time_ms=" + std::to_string(expires) + "\n";
}

LeaderLeaseEnv env_at(std::uint64_t now, core::FileOps& ops = core::FileOps::posix()) {
  return LeaderLeaseEnv{&ops, [now] { return now; }};
}

// One attempt's result as a short text, so that tables can state it in one cell.
std::string describe(const AttemptResult& r) {
  if (!r) {
    std::string out = "error: " + r.error().message();
    for (const auto& c : r.error().causes()) out += " <- " + c;
    return out;
  }
  if (const auto* l = std::get_if<Leader>(&*r)) {
    return "leader " + std::to_string(l->term) + (l->renewed ? " renewed" : "");
  }
  const auto& rec = std::get<Follower>(*r).record;
  if (!rec) return "follower none";
  return "follower " + rec->leader_id + "/" + std::to_string(rec->term) + "/" +
         std::to_string(rec->expires_unix_time_ms);
}

std::string describe(const std::expected<std::optional<LeaderLeaseRecord>, core::Error>& r) {
  if (!r) return describe(AttemptResult(std::unexpected(r.error())));
  return describe(AttemptResult(Follower{*r}));
}

// Replaces every "{lease}" in `text` with `path`.
std::string with_path(std::string text, const std::string& path) {
  for (std::size_t at; (at = text.find("{lease}")) != std::string::npos;) {
    text.replace(at, 7, path);
  }
  return text;
}

// --- read_record ---------------------------------------------------------------------------

TEST(ReadRecord, ParsesOrRefusesEachForm) {
  struct Case {
    const char* name;
    std::string content;
    std::string expect;  // describe() of the result; a record reads as "follower id/term/exp"
  };
  const Case cases[] = {
      {"canonical", lease_text(3, "a", 99), "follower a/3/99"},
      {"no final line feed", "v=1\nterm=3\nleader_id=a\nexpires_unix_time_ms=99",
       "follower a/3/99"},
      {"crlf and blank lines",
       "\r\nv=1\r\n\r\n   \nterm=3\r\nleader_id=a\r\nexpires_unix_time_ms=99", "follower a/3/99"},
      {"any line order", "expires_unix_time_ms=99\nleader_id=a\nterm=3\nv=1\n", "follower a/3/99"},
      {"spaces around key, equals and value",
       "v=1\n  term  =  3  \nleader_id=a\nexpires_unix_time_ms=99\n", "follower a/3/99"},
      {"unicode white space trimmed",
       "v=1\n\u00a0term=3\u3000\nleader_id=a\nexpires_unix_time_ms=99\n", "follower a/3/99"},
      {"version with plus sign", "v=+1\nterm=3\nleader_id=a\nexpires_unix_time_ms=99\n",
       "follower a/3/99"},
      {"leading zeros", "v=01\nterm=003\nleader_id=a\nexpires_unix_time_ms=099\n",
       "follower a/3/99"},
      {"second term replaces the first",
       "v=1\nterm=3\nterm=8\nleader_id=a\nexpires_unix_time_ms=99\n", "follower a/8/99"},
      {"empty leader id", "v=1\nterm=3\nleader_id=\nexpires_unix_time_ms=99\n", "follower /3/99"},
      {"value split at the first equals",
       "v=1\nterm=3\nleader_id = a=b \nexpires_unix_time_ms=99\n", "follower a=b/3/99"},
      {"largest version is still not 1", "v=4294967295\n",
       "error: unsupported leader lease version"},
      {"u64 bounds", "v=1\nterm=18446744073709551615\nleader_id=a\nexpires_unix_time_ms=0\n",
       "follower a/18446744073709551615/0"},
      {"empty file", "", "error: unsupported leader lease version"},
      {"only blank lines", "\n \r\n\t\n", "error: unsupported leader lease version"},
      {"version 2", "v=2\nterm=3\nleader_id=a\nexpires_unix_time_ms=99\n",
       "error: unsupported leader lease version"},
      {"version 0", "v=0\nterm=3\nleader_id=a\nexpires_unix_time_ms=99\n",
       "error: unsupported leader lease version"},
      {"version checked before term", "term=3\n", "error: unsupported leader lease version"},
      {"missing term", "v=1\nleader_id=a\nexpires_unix_time_ms=99\n",
       "error: missing leader lease term"},
      {"missing leader id", "v=1\nterm=3\nexpires_unix_time_ms=99\n",
       "error: missing leader lease leader_id"},
      {"missing expiry", "v=1\nterm=3\nleader_id=a\n",
       "error: missing leader lease expires_unix_time_ms"},
      {"missing term and expiry", "v=1\nleader_id=a\n", "error: missing leader lease term"},
      {"line without equals", "v=1\n  term  \nleader_id=a\n",
       "error: invalid leader lease line: term"},
      {"capital key", "v=1\nTerm=3\n", "error: unknown leader lease field: Term"},
      {"unknown key trimmed", "v=1\n holder = a\n", "error: unknown leader lease field: holder"},
      {"empty key", "=3\n", "error: unknown leader lease field: "},
      {"version not a number", "v=one\n", "error: invalid leader lease version"},
      {"version negative", "v=-1\n", "error: invalid leader lease version"},
      {"version only a plus", "v=+\n", "error: invalid leader lease version"},
      {"version past 32 bits", "v=4294967296\n", "error: invalid leader lease version"},
      {"term empty", "v=1\nterm=\n", "error: invalid leader lease term"},
      {"term negative", "v=1\nterm=-3\n", "error: invalid leader lease term"},
      {"term with inner space", "v=1\nterm=1 2\n", "error: invalid leader lease term"},
      {"term past 64 bits", "v=1\nterm=18446744073709551616\n", "error: invalid leader lease term"},
      {"expiry not a number", "v=1\nterm=1\nleader_id=a\nexpires_unix_time_ms=0x10\n",
       "error: invalid leader lease expires_unix_time_ms"},
      {"first failing line wins", "term=x\nfoo=1\n", "error: invalid leader lease term"},
      {"failing line before a good version", "foo=1\nv=1\n",
       "error: unknown leader lease field: foo"},
  };
  core::TempDirForTesting dir;
  const std::string path = dir.sub("lease");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(path, c.content);
    EXPECT_EQ(describe(read_record(path)), c.expect);
  }
}

TEST(ReadRecord, FormatFailuresHaveNoCause) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("lease");
  put_file(path, "v=1\nterm=x\n");
  auto r = read_record(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().causes().empty());
}

TEST(ReadRecord, AbsenceAndIoFailures) {
  core::TempDirForTesting dir;
  const std::string lease = dir.sub("lease");
  using Op = FaultFileOps::Op;
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> content;  // nullopt: a directory at `path`
    Op op;
    int err;  // 0: no injected failure
    std::string expect;
  };
  const std::string valid = lease_text(1, "a", 2);
  const Case cases[] = {
      {"no file", dir.sub("absent"), valid, Op::kStat, 0, "follower none"},
      {"missing directory", dir.sub("no/lease"), valid, Op::kStat, 0, "follower none"},
      {"a directory in its place", lease, std::nullopt, Op::kStat, 0,
       "error: failed reading {lease} <- Is a directory (os error 21)"},
      {"invalid utf-8", lease, "v=1\nleader_id=\xff\n", Op::kStat, 0,
       "error: failed reading {lease} <- stream did not contain valid UTF-8"},
      {"read fails", lease, valid, Op::kRead, EIO,
       "error: failed reading {lease} <- Input/output error (os error 5)"},
      {"open fails", lease, valid, Op::kOpen, EACCES,
       "error: failed reading {lease} <- Permission denied (os error 13)"},
      // Not knowing whether a lease exists is not the same as knowing that none does.
      {"metadata fails", lease, valid, Op::kStat, ESTALE,
       "error: failed reading {lease} <- Stale file handle (os error 116)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lease);
    if (c.content) {
      put_file(lease, *c.content);
    } else {
      fs::create_directory(lease);
    }
    FaultFileOps ops;
    if (c.err != 0) ops.fail(c.op, c.err, lease);
    EXPECT_EQ(describe(read_record(c.path, ops)), with_path(c.expect, lease));
  }
}

// --- write_record --------------------------------------------------------------------------

TEST(WriteRecord, WritesTheFourLinesThroughTmpAndCreatesParents) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("x/y/lease");
  FaultFileOps ops;
  ASSERT_TRUE(write_record(path, {"node-a", 12, 345}, ops).has_value());
  EXPECT_EQ(file_text(path), "v=1\nterm=12\nleader_id=node-a\nexpires_unix_time_ms=345\n");
  EXPECT_FALSE(exists(path + ".tmp"));
  EXPECT_EQ(ops.calls(FaultFileOps::Op::kRename), 1);
  // Written records read back unchanged.
  EXPECT_EQ(describe(read_record(path)), "follower node-a/12/345");
}

// Every renewal rewrites the lease, and each write is durable: a rename that reached the disk
// before the bytes would leave an empty lease after a power failure, and an empty lease fences
// every coordinator of the job until someone removes it.
TEST(WriteRecord, SyncsTheFileBeforeTheRenameAndTheDirectoryAfter) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/lease");
  FaultFileOps ops;
  ASSERT_TRUE(write_record(path, {"node-a", 1, 10}, ops).has_value());
  EXPECT_EQ(ops.sync_order(), (std::vector<std::string>{"fsync " + path + ".tmp",
                                                        "rename " + path + ".tmp -> " + path,
                                                        "fsync " + dir.sub("ha")}));
  struct Case {
    const char* name;
    std::string failed;  // the path whose sync fails
    std::string left;    // the lease afterwards
  };
  const Case cases[] = {
      {"the new file's sync", path + ".tmp", lease_text(1, "node-a", 10)},
      // The rename is done: the new lease is in place, but not known to be durable.
      {"the directory's sync", dir.sub("ha"), lease_text(2, "node-a", 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_record(path, {"node-a", 1, 10}).has_value());
    FaultFileOps failing;
    failing.fail_exactly(FaultFileOps::Op::kFsync, EIO, c.failed);
    auto r = write_record(path, {"node-a", 2, 20}, failing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Input/output error (os error 5)");
    EXPECT_EQ(file_text(path), c.left);
  }
}

TEST(WriteRecord, RefusesLeaderIdsThatWouldNotReadBackUnchanged) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("lease");
  for (const std::string id : {"a\nexpires_unix_time_ms=1", " a", "a ", "a\r", "\t", "a\xff"}) {
    SCOPED_TRACE(id);
    auto r = write_record(path, {id, 1, 2});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("cannot be stored in the leader lease file"),
              std::string::npos);
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(path + ".tmp"));
  }
  for (const std::string id : {"", "a b", "a=b", "a\rb", "nöde"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(write_record(path, {id, 1, 2}).has_value());
    auto back = read_record(path);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ((*back)->leader_id, id);
  }
}

// --- tick_once -----------------------------------------------------------------------------

TEST(TickOnce, DecidesFromTheLeaseAndTheClock) {
  struct Case {
    const char* name;
    std::optional<std::string> lease;  // before the attempt; nullopt: no file
    bool busy;                         // another process holds the lease's lock
    std::uint64_t ttl_ms;
    std::string leader_id;
    std::string expect;
    std::optional<std::string> lease_after;  // nullopt: no file
  };
  const std::string other = lease_text(4, "other", kNow + 1);
  const std::string garbage = "v=1\ngarbage\n";
  const Case cases[] = {
      {"no lease: first acquire", std::nullopt, false, 5000, "me", "leader 1",
       lease_text(1, "me", kNow + 5000)},
      {"own unexpired lease: renew under the same term", lease_text(7, "me", kNow + 1), false, 5000,
       "me", "leader 7", lease_text(7, "me", kNow + 5000)},
      {"other's unexpired lease: follow", other, false, 5000, "me",
       "follower other/4/" + std::to_string(kNow + 1), other},
      {"ids compare byte for byte", lease_text(4, "Me", kNow + 1), false, 5000, "me",
       "follower Me/4/" + std::to_string(kNow + 1), lease_text(4, "Me", kNow + 1)},
      {"expiry equal to now: take over", lease_text(4, "other", kNow), false, 5000, "me",
       "leader 5", lease_text(5, "me", kNow + 5000)},
      {"own expired lease: take over, not renew", lease_text(9, "me", kNow - 1), false, 5000, "me",
       "leader 10", lease_text(10, "me", kNow + 5000)},
      {"largest term is taken over with itself", lease_text(kMax, "other", 0), false, 5000, "me",
       "leader 18446744073709551615", lease_text(kMax, "me", kNow + 5000)},
      {"expiry saturates", std::nullopt, false, kMax, "me", "leader 1", lease_text(1, "me", kMax)},
      {"ttl 0 is 1 ms", std::nullopt, false, 0, "me", "leader 1", lease_text(1, "me", kNow + 1)},
      {"empty leader id acquires and renews", lease_text(2, "", kNow + 1), false, 5000, "",
       "leader 2", lease_text(2, "", kNow + 5000)},
      {"malformed lease is never rewritten", garbage, false, 5000, "me",
       "error: invalid leader lease line: garbage", garbage},
      {"busy lock, other's lease: follow", other, true, 5000, "me",
       "follower other/4/" + std::to_string(kNow + 1), other},
      {"busy lock, own valid lease: still follow", lease_text(7, "me", kNow + 1), true, 5000, "me",
       "follower me/7/" + std::to_string(kNow + 1), lease_text(7, "me", kNow + 1)},
      {"busy lock, expired lease: no takeover", lease_text(7, "other", 0), true, 5000, "me",
       "follower other/7/0", lease_text(7, "other", 0)},
      {"busy lock, no lease: follow none", std::nullopt, true, 5000, "me", "follower none",
       std::nullopt},
      {"busy lock, malformed lease: fail", "", true, 5000, "me",
       "error: unsupported leader lease version", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::TempDirForTesting dir;
    const std::string path = dir.sub("lease");
    const std::string lock = path + ".update_lock";
    if (c.lease) put_file(path, *c.lease);
    // Another coordinator's attempt holds the lease's lock.
    const int lock_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(lock_fd, 0);
    if (c.busy) {
      ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
    }

    const LeaderLeaseConfig config{path, c.leader_id, c.ttl_ms, 1000};
    EXPECT_EQ(describe(tick_once(config, env_at(kNow))), c.expect);
    ::close(lock_fd);

    if (c.lease_after) {
      EXPECT_EQ(file_text(path), *c.lease_after);
    } else {
      EXPECT_FALSE(exists(path));
    }
    EXPECT_FALSE(exists(lock));
    EXPECT_FALSE(exists(path + ".tmp"));
  }
}

TEST(TickOnce, CreatesMissingDirectoriesAndFilesWithTheirModes) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("a/b/c/lease");
  const mode_t old_mask = ::umask(0);
  const auto result = tick_once({path, "me", 5000, 1000}, env_at(kNow));
  ::umask(old_mask);
  EXPECT_EQ(describe(result), "leader 1");
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(fs::status(dir.sub(sub)).permissions(), fs::perms::all) << sub;
  }
  const auto file_perms = fs::status(path).permissions();
  EXPECT_EQ(file_perms, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read |
                            fs::perms::others_write);
}

TEST(TickOnce, FailuresLeaveThePreviousLeaseAndReleaseTheLock) {
  using Op = FaultFileOps::Op;
  struct Case {
    const char* name;
    Op op;
    int err;
    const char* path_part;  // appended to the lease path; "!dir" for the parent directory
    std::string expect;
    bool lock_left;
  };
  const Case cases[] = {
      {"parent directory cannot be made", Op::kMkdir, EACCES, "!dir",
       "error: Permission denied (os error 13)", false},
      {"lock cannot be created", Op::kOpen, EROFS, ".update_lock",
       "error: Read-only file system (os error 30)", false},
      // Found by the first read, before any lock is taken.
      {"lease cannot be read", Op::kRead, EIO, "",
       "error: failed reading {lease} <- Input/output error (os error 5)", false},
      {"lease metadata fails", Op::kStat, ESTALE, "",
       "error: failed reading {lease} <- Stale file handle (os error 116)", false},
      {"temporary file cannot be opened", Op::kOpen, ENOSPC, ".tmp",
       "error: No space left on device (os error 28)", false},
      {"write fails", Op::kWrite, EIO, ".tmp", "error: Input/output error (os error 5)", false},
      {"close reports a deferred write error", Op::kClose, EDQUOT, ".tmp",
       "error: Disk quota exceeded (os error 122)", false},
      {"rename fails", Op::kRename, EXDEV, ".tmp", "error: Invalid cross-device link (os error 18)",
       false},
      // Removing the lock is best effort: the outcome stands and the file stays behind.
      {"lock cannot be removed", Op::kUnlink, EPERM, ".update_lock", "leader 4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::TempDirForTesting dir;
    const bool dir_fault = std::string(c.path_part) == "!dir";
    // The directory case starts without the directory; the others hold an expired lease of
    // another holder, which a successful attempt would take over under term 4.
    const std::string path = dir.sub(dir_fault ? "ha/lease" : "lease");
    const std::string before = lease_text(3, "other", kNow - 1);
    if (!dir_fault) put_file(path, before);

    FaultFileOps ops;
    ops.fail(c.op, c.err, dir_fault ? dir.sub("ha") : path + c.path_part);
    EXPECT_EQ(describe(tick_once({path, "me", 5000, 1000}, env_at(kNow, ops))),
              with_path(c.expect, path));

    if (dir_fault) {
      EXPECT_FALSE(exists(dir.sub("ha")));
    } else if (c.expect.starts_with("error")) {
      EXPECT_EQ(file_text(path), before);
    }
    EXPECT_EQ(exists(path + ".update_lock"), c.lock_left);
  }
}

TEST(TickOnce, LeaseLifecycleAcrossTwoCoordinators) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/job.leader_lease");
  const LeaderLeaseConfig a{path, "a", 5000, 1000};
  const LeaderLeaseConfig b{path, "b", 5000, 1000};
  HaGate gate_a("a");
  HaGate gate_b("b");
  auto step = [](const LeaderLeaseConfig& cfg, HaGate& gate, std::uint64_t now) {
    const auto started = std::chrono::steady_clock::now();
    auto r = tick_once(cfg, env_at(now));
    apply_outcome_to_gate(gate, r, lease_runs_out(started, cfg.ttl_ms));
    return describe(r);
  };
  auto gate_state = [](const HaGate& g) {
    return std::to_string(g.view().local_term) + "/" + std::to_string(g.view().observed_term) +
           "/" + (g.view().leader ? "leader" : "follower");
  };

  EXPECT_EQ(step(a, gate_a, kNow), "leader 1");
  EXPECT_EQ(step(b, gate_b, kNow + 1000), "follower a/1/" + std::to_string(kNow + 5000));
  EXPECT_EQ(gate_b.view().observed_term, 1u);
  EXPECT_EQ(step(a, gate_a, kNow + 2000), "leader 1");
  // a stops renewing; b takes over at the exact expiry.
  EXPECT_EQ(step(b, gate_b, kNow + 7000), "leader 2");
  EXPECT_EQ(step(a, gate_a, kNow + 7001), "follower b/2/" + std::to_string(kNow + 12000));
  EXPECT_EQ(gate_state(gate_a), "1/2/follower");
  EXPECT_EQ(gate_state(gate_b), "2/2/leader");

  // With the lease file gone the terms start again at 1.
  fs::remove(path);
  EXPECT_EQ(step(a, gate_a, kNow + 7002), "leader 1");
  EXPECT_EQ(gate_state(gate_a), "1/1/leader");
  EXPECT_EQ(step(b, gate_b, kNow + 7003), "follower a/1/" + std::to_string(kNow + 12002));
  EXPECT_EQ(gate_state(gate_b), "2/1/follower");
}

// A write whose directory sync failed after the rename still left this process's lease in the
// file: the attempt fails, and the next one renews that lease rather than take it for another's.
TEST(TickOnce, LeaseRenamedBeforeAFailedDirectorySyncIsStillOwn) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig config{path, "me", 5000, 1000};
  HaGate gate("me");
  EXPECT_EQ(describe(tick_once(config, env_at(kNow), &gate)), "leader 1");
  FaultFileOps ops;
  ops.fail_exactly(FaultFileOps::Op::kFsync, EIO, dir.sub("ha"), 1, 1);
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 100, ops), &gate)),
            "error: " + core::IoError::from_errno(EIO).to_string());
  EXPECT_EQ(file_text(path), lease_text(1, "me", kNow + 5100));
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 200), &gate)), "leader 1 renewed");
}

// A holding goes on only while the lease file holds what this process last wrote. A second
// process under the same id (two containers given one host name, each process id 1) takes the
// lease of the first as a new holding when it starts, as a restart under the id of a dead process
// must; the first then refuses to go on under an expiry it did not write, and takes over only
// once the lease has expired.
TEST(TickOnce, OneLeaderPerLeaderId) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig config{path, "me", 5000, 1000};
  HaGate first("me");
  HaGate second("me");
  // How an attempt fails that finds the other process's lease under its id.
  auto shared_id = [](std::uint64_t term, std::uint64_t expiry) {
    return "error: the leader lease names this coordinator's id me under term " +
           std::to_string(term) + " with an expiry of " + std::to_string(expiry) +
           " that it did not write: another coordinator uses the leader id me; leader ids must "
           "be unique";
  };
  EXPECT_EQ(describe(tick_once(config, env_at(kNow), &first)), "leader 1");
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 100), &first)), "leader 1 renewed");
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 200), &second)), "leader 1");
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 300), &first)), shared_id(1, kNow + 5200));
  EXPECT_EQ(file_text(path), lease_text(1, "me", kNow + 5200));
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 400), &second)), "leader 1 renewed");
  // Once the other stops renewing, the lease expires and is taken over.
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 5400), &first)), "leader 2");
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 5500), &second)), shared_id(2, kNow + 10400));
}

// --- the gate ------------------------------------------------------------------------------

TEST(ApplyOutcomeToGate, UpdatesOnlyWhatEachResultKnows) {
  struct Case {
    const char* name;
    AttemptResult result;
    std::uint64_t local, observed;
    bool leader;
    std::uint64_t holding;
  };
  // Every case starts from local 5, observed 6, leader in holding 3, having written the lease of
  // term 5 that expires at 77.
  const Case cases[] = {
      // The attempt itself began the new holding, under the lease's lock.
      {"leader", Leader{9}, 9, 9, true, 3},
      {"leader under a lower term", Leader{1}, 1, 1, true, 3},
      {"renewal", Leader{5, true}, 5, 5, true, 3},
      {"follower with a record", Follower{LeaderLeaseRecord{"x", 7, 0}}, 5, 7, false, 3},
      {"follower without a record", Follower{}, 5, 6, false, 3},
      // The locks were busy and the lease read is still the one this coordinator wrote.
      {"follower with its own lease", Follower{LeaderLeaseRecord{"me", 5, 77}}, 5, 5, true, 3},
      {"follower with its id under another term", Follower{LeaderLeaseRecord{"me", 4, 77}}, 5, 4,
       false, 3},
      // Another process renews under the same id.
      {"follower with its id and term, another's expiry", Follower{LeaderLeaseRecord{"me", 5, 78}},
       5, 5, false, 3},
      {"failure", std::unexpected(core::Error("boom")), 5, 6, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HaGate gate("me");
    gate.update([&](Leadership& l) {
      l.local_term = 5;
      l.observed_term = 6;
      l.holding = 3;
      l.written_term = 5;
      l.written_expiry = 77;
      l.leader = true;
    });
    apply_outcome_to_gate(gate, c.result, std::chrono::steady_clock::now() + 1h);
    EXPECT_EQ(gate.view().local_term, c.local);
    EXPECT_EQ(gate.view().observed_term, c.observed);
    EXPECT_EQ(gate.view().leader, c.leader);
    EXPECT_EQ(gate.view().holding, c.holding);
  }
}

// An attempt whose outcome is not a renewal begins the new holding, and stops the gate from
// leading, before it writes the lease and while it holds the lease's lock: a save built in the
// previous holding is refused by its check before the rename at any moment after.
class WatchesTheLeaseWrite : public FaultFileOps {
 public:
  WatchesTheLeaseWrite(const HaGate& gate, std::string lease)
      : gate_(gate), lease_(std::move(lease)) {}
  std::expected<void, core::IoError> rename(const std::string& from,
                                            const std::string& to) override {
    if (to == lease_) {
      seen.push_back(std::to_string(gate_.view().holding) +
                     (gate_.view().leader ? "/leader" : "/not") +
                     (locked_by_another() ? "/locked" : "/unlocked"));
    }
    return FaultFileOps::rename(from, to);
  }
  std::vector<std::string> seen;

 private:
  bool locked_by_another() const {
    const int fd = ::open((lease_ + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    const bool busy = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    return busy;
  }
  const HaGate& gate_;
  std::string lease_;
};

TEST(TickOnce, NewHoldingBeginsUnderTheLockBeforeTheLeaseIsWritten) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig me{path, "me", 5000, 1000};
  HaGate gate("me");
  WatchesTheLeaseWrite ops(gate, path);
  auto step = [&](std::uint64_t now) {
    auto r = tick_once(me, env_at(now, ops), &gate);
    apply_outcome_to_gate(gate, r, std::chrono::steady_clock::now() + 1h);
    return describe(r);
  };
  EXPECT_EQ(step(kNow), "leader 1");
  EXPECT_EQ(step(kNow + 1000), "leader 1 renewed");
  // The lease file is deleted under the leader, which acquires it again: a new holding.
  fs::remove(path);
  EXPECT_EQ(step(kNow + 2000), "leader 1");
  // Taken over after a lapse.
  EXPECT_EQ(step(kNow + 9000), "leader 2");
  EXPECT_THAT(ops.seen,
              ElementsAre("1/not/locked", "1/leader/locked", "2/not/locked", "3/not/locked"));
  EXPECT_EQ(gate.view().holding, 3u);
  EXPECT_TRUE(gate.leads_now());
}

// Removes the lease file when an attempt takes its update lock: the lease it read without the
// locks is gone by the time it decides.
class RemovesTheLeaseUnderTheLocks : public FaultFileOps {
 public:
  explicit RemovesTheLeaseUnderTheLocks(std::string lease) : lease_(std::move(lease)) {}
  std::expected<int, core::IoError> open(const std::string& path, int flags, mode_t mode) override {
    if (armed && path == lease_ + ".update_lock") {
      armed = false;
      fs::remove(lease_);
    }
    return FaultFileOps::open(path, flags, mode);
  }
  bool armed = false;

 private:
  std::string lease_;
};

// A leader outcome names the lease it replaced, and a holding begins as the job's first lease
// only when its attempt found no lease file and this coordinator had met none before (read,
// written, or hidden behind a failed attempt): only then can no earlier leader have served.
TEST(TickOnce, OnlyAnAcquireFromNothingByACoordinatorThatMetNoLeaseBeginsTheFirstLease) {
  struct Step {
    std::string name;
    // Run before the attempt: puts the lease file in the state the step needs.
    std::function<void(const std::string& lease, RemovesTheLeaseUnderTheLocks& ops)> before;
    std::uint64_t now;
    std::string outcome;   // describe() of the attempt
    std::string previous;  // of a leader outcome: "id/term", or "none"
    bool first_lease;      // the gate's, after the outcome is applied
  };
  const auto nothing = [](const std::string&, RemovesTheLeaseUnderTheLocks&) {};
  const auto remove = [](const std::string& lease, RemovesTheLeaseUnderTheLocks&) {
    fs::remove(lease);
  };
  const auto put = [](std::string text) {
    return
        [text](const std::string& lease, RemovesTheLeaseUnderTheLocks&) { put_file(lease, text); };
  };
  const auto busy_locks = [](const std::string&, RemovesTheLeaseUnderTheLocks& ops) {
    ops.fail(FaultFileOps::Op::kOpen, EEXIST, ".update_lock", 1, 1);
  };
  const auto vanishing = [](std::string text) {
    return [text](const std::string& lease, RemovesTheLeaseUnderTheLocks& ops) {
      put_file(lease, text);
      ops.armed = true;
    };
  };
  const std::string other_valid = lease_text(4, "other", kNow + 60'000);
  const std::string other_expired = lease_text(4, "other", kNow - 1);
  const std::vector<std::vector<Step>> runs = {
      {
          {"acquire from nothing", nothing, kNow, "leader 1", "none", true},
          {"renewal keeps the holding", nothing, kNow + 1000, "leader 1 renewed", "me/1", true},
          {"lease file deleted under the leader", remove, kNow + 2000, "leader 1", "none", false},
      },
      {
          {"takeover of an expired lease", put(other_expired), kNow, "leader 5", "other/4", false},
      },
      {
          {"follower of a valid lease", put(other_valid), kNow,
           "follower other/4/" + std::to_string(kNow + 60'000), "", false},
          {"the lease file deleted, then acquired", remove, kNow + 1000, "leader 1", "none", false},
      },
      {
          {"a lease that does not read", put(""), kNow, "error: unsupported leader lease version",
           "", false},
          {"the lease file removed, then acquired", remove, kNow + 1000, "leader 1", "none", false},
      },
      {
          {"no lease file, locks busy", busy_locks, kNow, "follower none", "", false},
          {"acquire from nothing later", nothing, kNow + 1000, "leader 1", "none", true},
      },
      {
          {"a lease read before the locks, gone under them", vanishing(other_expired), kNow,
           "leader 1", "none", false},
      },
  };
  for (const auto& run : runs) {
    core::TempDirForTesting dir;
    fs::create_directories(dir.sub("ha"));
    const std::string path = dir.sub("ha/h.leader_lease");
    const LeaderLeaseConfig me{path, "me", 5000, 1000};
    RemovesTheLeaseUnderTheLocks ops(path);
    HaGate gate("me");
    for (const Step& step : run) {
      SCOPED_TRACE(step.name);
      step.before(path, ops);
      const AttemptResult r = tick_once(me, env_at(step.now, ops), &gate);
      ops.clear();
      apply_outcome_to_gate(gate, r, std::chrono::steady_clock::now() + 1h);
      EXPECT_EQ(describe(r), step.outcome);
      if (const Leader* leader = r ? std::get_if<Leader>(&*r) : nullptr) {
        EXPECT_EQ(leader->previous
                      ? leader->previous->leader_id + "/" + std::to_string(leader->previous->term)
                      : "none",
                  step.previous);
      }
      EXPECT_EQ(gate.view().first_lease, step.first_lease);
      EXPECT_EQ(gate.view().lease_met, step.outcome != "follower none");
    }
  }
}

// The states of one view of the gate: a holding begun by an attempt does not lead until the
// attempt's outcome is applied with its term, and an applied leadership lapses when its lifetime
// has passed on the monotonic clock, whether or not the flag was cleared.
TEST(LeadershipView, BegunAppliedAndLapsed) {
  HaGate gate("me");
  const auto later = std::chrono::steady_clock::now() + 1h;
  struct Step {
    std::string name;
    std::function<void()> act;
    bool leads;
    std::uint64_t term;
    std::uint64_t holding;
  };
  const std::vector<Step> steps = {
      {"new", [] {}, false, 0, 0},
      {"first holding begun", [&] { gate.begin_holding(); }, false, 0, 1},
      {"its outcome applied", [&] { apply_outcome_to_gate(gate, Leader{1}, later); }, true, 1, 1},
      {"renewed",
       [&] {
         apply_outcome_to_gate(gate, Leader{1, true}, later);
       },
       true, 1, 1},
      // Begun while leading under term 1: the view never pairs the new holding with term 1 as a
      // leader.
      {"second holding begun", [&] { gate.begin_holding(); }, false, 1, 2},
      {"its outcome applied", [&] { apply_outcome_to_gate(gate, Leader{2}, later); }, true, 2, 2},
      {"lapsed",
       [&] { gate.update([&](Leadership& l) { l.leads_until_ns = steady_now_ns() - 1; }); }, false,
       2, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    const Leadership view = gate.view();
    EXPECT_EQ(view.leads_now(), step.leads);
    EXPECT_EQ(view.local_term, step.term);
    EXPECT_EQ(view.holding, step.holding);
  }
  const Leadership lapsed = gate.view();
  EXPECT_TRUE(lapsed.leader);  // the flag stays until the lease task clears it
  EXPECT_TRUE(lapsed.leads_at(lapsed.leads_until_ns - 1));
  EXPECT_FALSE(lapsed.leads_at(lapsed.leads_until_ns));
}

// Readers on other threads never see a view that leads in a holding with another holding's term,
// while holdings begin and their outcomes are applied (holding k leads under term k here).
TEST(LeadershipView, ReadersNeverPairAHoldingWithAnotherTerm) {
  HaGate gate("me");
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> violations{0};
  std::atomic<std::uint64_t> leading_views{0};
  std::thread reader([&] {
    while (!done.load()) {
      const Leadership view = gate.view();
      if (view.leads_now()) {
        leading_views.fetch_add(1);
        if (view.local_term != view.holding) violations.fetch_add(1);
      }
    }
  });
  const auto end = std::chrono::steady_clock::now() + 200ms;
  for (std::uint64_t k = 1; std::chrono::steady_clock::now() < end; ++k) {
    gate.begin_holding();
    apply_outcome_to_gate(gate, Leader{k}, std::chrono::steady_clock::now() + 1h);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(violations.load(), 0u);
  EXPECT_GT(leading_views.load(), 0u);
}

// --- run_loop ------------------------------------------------------------------------------

// Polls `cond` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RunLoop, FirstAttemptAtOnceRenewsUnderOneTermAndStopsPromptly) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("lease");
  auto gate = std::make_shared<HaGate>("me");
  std::atomic<int> attempts{0};
  LeaderLeaseEnv env;
  env.unix_time_ms = [&] {
    attempts.fetch_add(1);
    return core::unix_time_ms();
  };

  {
    // A long pause: only the first attempt can make this coordinator leader in time.
    std::jthread task([&](std::stop_token stop) {
      run_loop({path, "me", 60'000, 60'000}, gate, stop, env);
    });
    ASSERT_TRUE(eventually([&] { return gate->view().leader; }, 2s));
    EXPECT_EQ(attempts.load(), 1);
    const auto asked = std::chrono::steady_clock::now();
    task.request_stop();
    task.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  }
  {
    std::jthread task([&](std::stop_token stop) {
      run_loop({path, "me", 60'000, 5}, gate, stop, env);
    });
    ASSERT_TRUE(eventually([&] { return attempts.load() >= 6; }));
  }
  EXPECT_EQ(gate->view().local_term, 1u);
  EXPECT_TRUE(gate->view().leader);
  EXPECT_NE(file_text(path).find("term=1\nleader_id=me\n"), std::string::npos);
  EXPECT_FALSE(exists(path + ".update_lock"));
}

TEST(RunLoop, FailedAttemptIsLoggedThenFences) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("lease");
  put_file(path, "");
  auto gate = std::make_shared<HaGate>("me");
  gate->update([&](Leadership& l) {
    l.local_term = 3;
    l.observed_term = 4;
    l.leader = true;
  });
  observe::CapturedLog log;
  const std::string line =
      "ERROR qz4_coordinator::leader_lease: leader lease tick failed; fencing mutating APIs until "
      "leadership recovers error=unsupported leader lease version lease_path=" +
      path;

  std::jthread task([&](std::stop_token stop) { run_loop({path, "me", 5000, 5}, gate, stop); });
  ASSERT_TRUE(eventually([&] { return !gate->view().leader; }));
  // Logged before the gate changed.
  ASSERT_FALSE(log.matching("leader lease tick failed").empty());
  EXPECT_EQ(log.matching("leader lease tick failed").front(), line);
  // Every failed attempt logs again.
  EXPECT_TRUE(eventually([&] { return log.matching("leader lease tick failed").size() >= 3; }));
  task.request_stop();
  task.join();
  EXPECT_EQ(gate->view().local_term, 3u);
  EXPECT_EQ(gate->view().observed_term, 4u);
  EXPECT_EQ(file_text(path), "");
}

// With a lifetime shorter than the pause the lease is gone long before the next attempt; the
// flag must drop when it runs out, since another coordinator may take over from then on.
TEST(RunLoop, LeadershipEndsWhenOwnLeaseRunsOutBeforeTheNextAttempt) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("lease");
  auto gate = std::make_shared<HaGate>("me");
  observe::CapturedLog log;

  std::jthread task([&](std::stop_token stop) { run_loop({path, "me", 0, 1500}, gate, stop); });
  ASSERT_TRUE(eventually([&] { return gate->view().local_term == 1; }, 2s));
  ASSERT_TRUE(eventually([&] { return !gate->view().leader; }, 1s));
  EXPECT_EQ(gate->view().local_term, 1u);
  // The next attempt finds its own 1 ms lease expired and takes it over.
  ASSERT_TRUE(eventually([&] { return gate->view().local_term == 2; }));
  task.request_stop();
  task.join();
  EXPECT_TRUE(log.matching("leader lease").empty());
}

// A leadership that ends without a renewal is named once, at WARN, with its reason and the lease:
// here a lifetime shorter than the pause between attempts.
TEST(RunLoop, LeadershipThatRunsOutIsLoggedOnce) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("lease");
  auto gate = std::make_shared<HaGate>("me");
  observe::CapturedLog log;
  std::jthread task([&](std::stop_token stop) { run_loop({path, "me", 300, 5000}, gate, stop); });
  ASSERT_TRUE(eventually([&] { return gate->leads_now(); }, 2s));
  ASSERT_TRUE(eventually([&] { return !gate->view().leader; }, 2s));
  ASSERT_TRUE(eventually([&] { return !log.matching("leadership ended").empty(); }, 1s));
  EXPECT_THAT(log.matching("leadership ended"),
              ElementsAre(" WARN qz4_coordinator::leader_lease: leadership ended without a "
                          "renewal; mutating APIs fenced reason=\"the lease's lifetime passed "
                          "before its next renewal\" term=1 lease_path=" +
                          path));
}

// A process stopped while it holds the lease's directory lock (an attempt or a save's check of a
// coordinator of any layout) holds every renewal off: the leader's lifetime ends with the locks
// busy, which is named once however many attempts find them busy, and the lease is taken again
// once the holder lets go.
TEST(RunLoop, LeadershipEndedByBusyLocksIsNamedOnce) {
  core::TempDirForTesting dir;
  fs::create_directories(dir.sub("ha"));
  const std::string path = dir.sub("ha/h.leader_lease");
  auto gate = std::make_shared<HaGate>("me");
  observe::CapturedLog log;
  std::jthread task([&](std::stop_token stop) { run_loop({path, "me", 600, 50}, gate, stop); });
  ASSERT_TRUE(eventually([&] { return gate->leads_now(); }, 2s));

  const int held = ::open(dir.sub("ha").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string before = file_text(path);
  ASSERT_TRUE(eventually([&] { return !gate->leads_now(); }, 2s));
  std::this_thread::sleep_for(300ms);  // several more attempts find the locks busy
  EXPECT_EQ(file_text(path), before);
  EXPECT_THAT(log.matching("leadership ended"),
              ElementsAre(HasSubstr("reason=\"the lease's locks stayed busy until the lease's "
                                    "lifetime passed")));
  ::close(held);
  ASSERT_TRUE(eventually([&] { return gate->leads_now(); }, 2s));
  EXPECT_EQ(gate->view().local_term, 2u);
  EXPECT_THAT(log.matching("leadership ended"), SizeIs(1));
}

// Every attempt of the task that begins a new holding says so once at INFO, with its term and the
// lease it replaced ("none" and 0 where there was no lease file); renewals say nothing.
TEST(RunLoop, EveryNewHoldingIsLoggedOnceWithTheLeaseItReplaced) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("lease");
  auto gate = std::make_shared<HaGate>("me");
  observe::CapturedLog log;
  const auto run_until = [&](const std::function<bool()>& cond) {
    std::jthread task([&](std::stop_token stop) { run_loop({path, "me", 60'000, 5}, gate, stop); });
    ASSERT_TRUE(eventually(cond, 2s));
    std::this_thread::sleep_for(100ms);  // renewals
  };
  run_until([&] { return gate->leads_now(); });
  // Another coordinator's lease that has long expired: taken over under the next term.
  put_file(path, lease_text(4, "other", 1));
  run_until([&] { return gate->view().local_term == 5 && gate->leads_now(); });
  const std::string began =
      " INFO qz4_coordinator::leader_lease: leadership began; mutating APIs open ";
  EXPECT_THAT(
      log.matching("leadership began"),
      ElementsAre(began + "term=1 previous_leader_id=\"none\" previous_term=0 lease_path=" + path,
                  began +
                      "term=5 previous_leader_id=\"other\" previous_term=4 "
                      "lease_path=" +
                      path));
}

// --- two processes -------------------------------------------------------------------------

constexpr std::uint64_t kRaceTtlMs = 4;

// The body of one competing process: attempts for `run` and appends one line per attempt to the
// shared log: "<who> <now> L <term>", "<who> <now> F" or "<who> <now> E <text>".
int compete(const std::string& lease, const std::string& log_path, int who,
            std::chrono::milliseconds run) {
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return 2;
  std::uint64_t now = 0;
  LeaderLeaseEnv env;
  env.unix_time_ms = [&now] { return now = core::unix_time_ms(); };
  const LeaderLeaseConfig config{lease, "node-" + std::to_string(who), kRaceTtlMs, 1};
  std::minstd_rand rng(static_cast<unsigned>(::getpid()));
  const auto end = std::chrono::steady_clock::now() + run;
  int leads = 0;
  while (std::chrono::steady_clock::now() < end) {
    const AttemptResult r = tick_once(config, env);
    std::string line = std::to_string(who) + " " + std::to_string(now);
    const Leader* leader = r ? std::get_if<Leader>(&*r) : nullptr;
    if (!r) {
      line += " E " + r.error().message();
    } else if (leader) {
      line += " L " + std::to_string(leader->term);
    } else {
      line += " F";
    }
    line += "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
    // Now and then the holder stalls past its lifetime, so that the other one takes over.
    if (leader && ++leads % 4 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRaceTtlMs + 10));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
    }
  }
  ::close(fd);
  return 0;
}

TEST(LeaderLeaseProcesses, AtMostOneHolderOfAnUnexpiredLeaseAtAnyMoment) {
  core::TempDirForTesting dir;
  const std::string lease = dir.sub("shared/lease");
  const std::string log_path = dir.sub("attempts.log");
  constexpr int kProcs = 2;

  std::vector<pid_t> pids;
  for (int who = 0; who < kProcs; ++who) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(compete(lease, log_path, who, 1500ms));
    pids.push_back(pid);
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (const pid_t pid : pids) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "competing process did not finish";
      }
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  struct Attempt {
    int who;
    std::uint64_t now;
    std::uint64_t term;
  };
  std::vector<Attempt> leads;
  int followers = 0;
  std::istringstream in(file_text(log_path));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Attempt a{};
    std::string kind;
    fields >> a.who >> a.now >> kind;
    ASSERT_NE(kind, "E") << line;
    if (kind == "F") {
      ++followers;
      continue;
    }
    ASSERT_EQ(kind, "L") << line;
    fields >> a.term;
    leads.push_back(a);
  }
  std::stable_sort(leads.begin(), leads.end(),
                   [](const Attempt& x, const Attempt& y) { return x.now < y.now; });

  // Each leader outcome claims [now, now + ttl). No claim may start before every earlier claim
  // of another process has run out; terms never go back and each belongs to one process.
  std::vector<std::uint64_t> claimed_until(kProcs, 0);
  std::map<std::uint64_t, int> holder_of_term;
  std::uint64_t last_term = 0;
  std::vector<int> lead_count(kProcs, 0);
  for (const auto& a : leads) {
    for (int other = 0; other < kProcs; ++other) {
      if (other != a.who) {
        ASSERT_LE(claimed_until[other], a.now)
            << "process " << a.who << " leads at " << a.now << " under term " << a.term
            << " while process " << other << " holds until " << claimed_until[other];
      }
    }
    claimed_until[a.who] = std::max(claimed_until[a.who], a.now + kRaceTtlMs);
    ASSERT_GE(a.term, last_term);
    last_term = a.term;
    auto [it, fresh] = holder_of_term.emplace(a.term, a.who);
    ASSERT_EQ(it->second, a.who) << "term " << a.term << " held by two processes";
    ++lead_count[a.who];
  }
  // The run must have exercised contention and takeovers in both directions.
  for (int who = 0; who < kProcs; ++who) EXPECT_GT(lead_count[who], 0) << who;
  EXPECT_GT(followers, 0);
  EXPECT_GE(last_term, 4u);
  EXPECT_FALSE(exists(lease + ".update_lock"));
}

}  // namespace
}  // namespace qz4::coordinator::leader_lease

namespace qz4::coordinator::leader_lease {
namespace {

// --- update locks left behind -----------------------------------------------------------------

void set_mtime_ms(const std::string& path, std::uint64_t ms) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every attempt holds the lease's lock while its update-lock file exists, so a file
// found under that lock is a dead attempt's and goes at once. Where the file system refuses the
// lease's lock, only a stale file is reaped (ttl 5000: older than 50 s).
TEST(UpdateLock, LockLeftByADeadAttemptIsRemovedAtOnceOrReapedOnceStale) {
  struct Case {
    bool lock_refused;
    std::uint64_t lock_age_ms;
    std::string want;
  };
  const Case cases[] = {
      {false, 0, "leader 1"},
      {true, 40'000, "follower none"},
      {true, 60'000, "leader 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lock_refused << " " << c.lock_age_ms);
    core::TempDirForTesting dir;
    const std::string path = dir.sub("ha/h.leader_lease");
    fs::create_directories(dir.sub("ha"));
    put_file(path + ".update_lock", "");
    set_mtime_ms(path + ".update_lock", kNow - c.lock_age_ms);
    FaultFileOps ops;
    if (c.lock_refused) ops.fail(FaultFileOps::Op::kFlock, ENOLCK);
    const LeaderLeaseConfig config{path, "me", 5000, 1000};
    EXPECT_EQ(describe(tick_once(config, env_at(kNow, ops))), c.want);
    // A removed lock is replaced by the attempt's own, which it removes when done.
    EXPECT_EQ(exists(path + ".update_lock"), c.want != "leader 1");
  }
}

// On a file system that refuses directory locks, passes every other call on, but when the attempt
// reads the lease file under its update lock, another coordinator "reaps" the attempt's lock and
// takes the lock itself: the attempt stalled too long.
class LockStolenWhileDeciding : public core::FileOps {
 public:
  explicit LockStolenWhileDeciding(std::string lock) : lock_(std::move(lock)) {}
  std::expected<int, core::IoError> open(const std::string& path, int flags, mode_t mode) override {
    // The first read decides without locks; the second is the one under the update lock.
    if (path == lease() && (flags & O_ACCMODE) == O_RDONLY && ++lease_reads_ == 2) {
      ::unlink(lock_.c_str());
      put_file(lock_, "other");
    }
    return base().open(path, flags, mode);
  }
  std::expected<std::size_t, core::IoError> read(int fd, char* b, std::size_t n) override {
    return base().read(fd, b, n);
  }
  std::expected<std::size_t, core::IoError> pread(int fd, char* b, std::size_t n,
                                                  std::uint64_t o) override {
    return base().pread(fd, b, n, o);
  }
  std::expected<std::size_t, core::IoError> write(int fd, const char* b, std::size_t n) override {
    return base().write(fd, b, n);
  }
  std::expected<void, core::IoError> fsync(int fd) override { return base().fsync(fd); }
  std::expected<void, core::IoError> close(int fd) override { return base().close(fd); }
  std::expected<struct stat, core::IoError> fstat(int fd) override { return base().fstat(fd); }
  std::expected<struct stat, core::IoError> stat(const std::string& p) override {
    return base().stat(p);
  }
  std::expected<void, core::IoError> mkdir(const std::string& p, mode_t m) override {
    return base().mkdir(p, m);
  }
  std::expected<void, core::IoError> rename(const std::string& f, const std::string& t) override {
    return base().rename(f, t);
  }
  std::expected<void, core::IoError> link(const std::string& f, const std::string& t) override {
    return base().link(f, t);
  }
  std::expected<void, core::IoError> unlink(const std::string& p) override {
    return base().unlink(p);
  }
  std::expected<void, core::IoError> flock(int, int) override {
    return std::unexpected(core::IoError::from_errno(ENOLCK));
  }

 private:
  static core::FileOps& base() { return core::FileOps::posix(); }
  std::string lease() const {
    return lock_.substr(0, lock_.size() - std::string(".update_lock").size());
  }
  std::string lock_;
  int lease_reads_ = 0;
};

TEST(UpdateLock, AttemptWhoseLockWasReapedWritesNothingAndLeavesTheNewLock) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("h.leader_lease");
  put_file(path, lease_text(3, "old", kNow - 1));  // expired: the attempt would take over
  LockStolenWhileDeciding ops(path + ".update_lock");
  const LeaderLeaseConfig config{path, "me", 5000, 1000};
  EXPECT_EQ(describe(tick_once(config, env_at(kNow, ops))),
            "follower old/3/" + std::to_string(kNow - 1));
  EXPECT_EQ(file_text(path), lease_text(3, "old", kNow - 1));
  EXPECT_EQ(file_text(path + ".update_lock"), "other");
}

// --- lifetime on the monotonic clock -------------------------------------------------------------

TEST(LeadsNow, OnlyUntilTheLeaseRunsOutOnTheMonotonicClock) {
  using Clock = std::chrono::steady_clock;
  HaGate gate("me");
  EXPECT_FALSE(gate.leads_now());
  apply_outcome_to_gate(gate, Leader{1}, lease_runs_out(Clock::now(), 60'000));
  EXPECT_TRUE(gate.leads_now());
  // An attempt that began long enough ago: the leadership it yields is already over, although
  // nothing cleared the flag.
  apply_outcome_to_gate(gate, Leader{1}, lease_runs_out(Clock::now() - 2s, 1500));
  EXPECT_TRUE(gate.view().leader);
  EXPECT_FALSE(gate.leads_now());
  // A lifetime of 0 is used as 1 ms.
  apply_outcome_to_gate(gate, Leader{2}, lease_runs_out(Clock::now(), 0));
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(gate.leads_now());
}

// A leader's renewal that finds the update lock held by a follower's attempt keeps the leader
// leading (its lease is valid), and only until its last lease runs out.
TEST(LeadsNow, BusyUpdateLockDoesNotDemoteAValidLeader) {
  using Clock = std::chrono::steady_clock;
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  FaultFileOps ops;
  const LeaderLeaseConfig me{path, "me", 5000, 1000};
  HaGate gate("me");
  const auto won_at = Clock::now();
  auto first = tick_once(me, env_at(kNow, ops), &gate);
  ASSERT_EQ(describe(first), "leader 1");
  apply_outcome_to_gate(gate, first, lease_runs_out(won_at, me.ttl_ms));

  struct Case {
    std::string lease_holder;
    Clock::time_point started;  // of the busy attempt
    bool leads;
  };
  const Case cases[] = {
      {"me", Clock::now(), true},
      // The gate's lifetime is the one of the attempt that won, not of the busy one.
      {"me", Clock::now() + 1h, true},
      {"other", Clock::now(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lease_holder);
    put_file(path, lease_text(1, c.lease_holder, kNow + 5000));
    ops.fail(FaultFileOps::Op::kOpen, EEXIST, ".update_lock", 1, 1);
    const auto busy = tick_once(me, env_at(kNow + 1000, ops), &gate);
    ops.clear();
    ASSERT_EQ(describe(busy), "follower " + c.lease_holder + "/1/" + std::to_string(kNow + 5000));
    apply_outcome_to_gate(gate, busy, lease_runs_out(c.started, me.ttl_ms));
    EXPECT_EQ(gate.leads_now(), c.leads);
    EXPECT_EQ(gate.view().leads_until_ns, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              lease_runs_out(won_at, me.ttl_ms).time_since_epoch())
                                              .count());
    if (c.leads) continue;
    // Demoted: the next attempt that wins sets it up again.
    put_file(path, lease_text(1, "me", kNow + 5000));
    apply_outcome_to_gate(gate, tick_once(me, env_at(kNow + 1000, ops), &gate),
                          lease_runs_out(won_at, me.ttl_ms));
    ASSERT_TRUE(gate.leads_now());
  }
}

// --- the lease's lock file ------------------------------------------------------------------

// A lock the file system refuses outright lets attempts go on without it (one WARN). Any other
// failure of the lock or of opening its file for writing is no other holder: the attempt fails
// with it, and it is logged at WARN once per error, again when the error changes.
TEST(LeaseLock, RefusedLockLetsAttemptsGoOnAndOtherFailuresFailThemLoudly) {
  struct Case {
    FaultFileOps::Op op;
    int err;
    bool dir_too;  // the directory's lock fails the same way
    bool goes_on;  // the attempts lead without the lock
  };
  const Case cases[] = {
      {FaultFileOps::Op::kFlock, ENOLCK, true, true},
      {FaultFileOps::Op::kFlock, EOPNOTSUPP, true, true},
      // A descriptor the file system cannot lock through (a Linux NFS client and a read-only
      // descriptor, as every directory is), an I/O failure, a lock file that cannot be opened for
      // writing.
      {FaultFileOps::Op::kFlock, EBADF, true, false},
      {FaultFileOps::Op::kFlock, EIO, false, false},
      {FaultFileOps::Op::kOpen, EACCES, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    core::TempDirForTesting dir;
    const std::string path = dir.sub("ha/h.leader_lease");
    const std::string lock = path + ".lock";
    FaultFileOps ops;
    ops.fail(c.op, c.err, c.dir_too ? dir.sub("ha") : lock);
    reset_lock_warning_for_testing();
    observe::CapturedLog log;
    const LeaderLeaseConfig me{path, "me", 5000, 1000};
    const std::string error = core::IoError::from_errno(c.err).to_string();
    const std::string failed = "error: failed to lock the leader lease at " + lock + ": " + error;
    EXPECT_EQ(describe(tick_once(me, env_at(kNow, ops))), c.goes_on ? "leader 1" : failed);
    EXPECT_EQ(describe(tick_once(me, env_at(kNow + 1000, ops))), c.goes_on ? "leader 1" : failed);
    EXPECT_FALSE(exists(path + ".update_lock"));
    EXPECT_EQ(exists(path), c.goes_on);
    // A directory that cannot be locked is said once, and fails nothing by itself.
    EXPECT_THAT(log.matching("lease directory cannot be locked"),
                SizeIs(c.dir_too && c.op == FaultFileOps::Op::kFlock ? 1 : 0));
    if (c.goes_on) {
      EXPECT_THAT(log.matching("WARN"),
                  ElementsAre(" WARN qz4_coordinator::leader_lease: lease lock refused by the "
                              "file system; leader lease updates go on without it path=" +
                              lock + " error=" + error));
      continue;
    }
    const std::string warning =
        " WARN qz4_coordinator::leader_lease: lock failed for a reason other than another "
        "holder path=" +
        lock + " error=";
    EXPECT_THAT(log.matching("WARN"), ElementsAre(warning + error));
    // Another error is logged again.
    ops.clear();
    ops.fail(c.op, EMFILE, lock);
    EXPECT_EQ(describe(tick_once(me, env_at(kNow + 2000, ops))),
              "error: failed to lock the leader lease at " + lock + ": " +
                  core::IoError::from_errno(EMFILE).to_string());
    EXPECT_THAT(
        log.matching("WARN"),
        ElementsAre(warning + error, warning + core::IoError::from_errno(EMFILE).to_string()));
  }
}

// The lock file is opened for writing, created when missing and never removed; a lease attempt
// and the save's check of the lease exclude each other through it.
TEST(LeaseLock, AttemptsAndSaveChecksExcludeEachOtherThroughTheLockFile) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig me{path, "me", 5000, 1000};
  HaGate gate("me");
  apply_outcome_to_gate(gate, tick_once(me, env_at(kNow), &gate),
                        lease_runs_out(std::chrono::steady_clock::now(), 5000));
  ASSERT_TRUE(exists(path + ".lock"));
  // Another coordinator holds the lock, through a descriptor open for writing.
  const int other = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  // A renewal finds it busy and only reads; the lease stays this coordinator's.
  EXPECT_EQ(describe(tick_once(me, env_at(kNow + 1000), &gate)),
            "follower me/1/" + std::to_string(kNow + 5000));
  ::close(other);
  EXPECT_EQ(describe(tick_once(me, env_at(kNow + 1000), &gate)), "leader 1 renewed");
  EXPECT_TRUE(exists(path + ".lock"));
}

// --- the check right before a save's rename ------------------------------------------------------

TEST(CheckLeaseForWrite, OnlyTheHolderOfTheCurrentUnexpiredLeaseUnderItsTerm) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    std::string name;
    std::optional<std::string> lease;         // the file's text; none: no file
    bool leads;                               // by the monotonic clock
    int flock_err;                            // 0: the lease's lock works
    std::string want;                         // "" for success, else the refusal after the prefix
    std::uint64_t write_term = 3;             // the term the document was built under
    std::uint64_t holding = 1;                // the holding the document's state was loaded in
    std::uint64_t written_expiry = kNow + 1;  // the expiry this process last wrote
  };
  const std::string holder = lease_text(3, "me", kNow + 1);
  const Case cases[] = {
      {"own lease", holder, true, 0, ""},
      {"state of an older term", holder, true, 0, "the snapshot holds the state of term 2", 2},
      // The lease file was removed and the terms started again from 1.
      {"state of a newer term", holder, true, 0, "", 7},
      {"state of an earlier holding", holder, true, 0,
       "the snapshot holds state loaded before this coordinator's holding 1 of the lease began", 3,
       0},
      // Another process renews under the same id.
      {"own id and term, another's expiry", lease_text(3, "me", kNow + 5000), true, 0,
       "the leader lease under this coordinator's id expires at " + std::to_string(kNow + 5000) +
           ", which it did not write: another coordinator uses the leader id me"},
      {"another holder", lease_text(4, "b", kNow + 5000), true, 0,
       "the leader lease names b under term 4"},
      {"own id under another term", lease_text(4, "me", kNow + 5000), true, 0,
       "the leader lease names me under term 4"},
      {"expired", lease_text(3, "me", kNow), true, 0,
       "the leader lease expired at " + std::to_string(kNow) + " (now " + std::to_string(kNow) +
           ")",
       3, 1, kNow},
      {"no lease", std::nullopt, true, 0, "no leader lease at {lease}"},
      {"unreadable", std::string("junk\n"), true, 0, "invalid leader lease line: junk"},
      {"lifetime over", holder, false, 0, "this coordinator does not lead now"},
      {"lock refused by the file system", holder, true, ENOLCK, ""},
      {"lock failed", holder, true, EIO,
       "failed to lock the leader lease at {lease}.lock: " +
           core::IoError::from_errno(EIO).to_string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::TempDirForTesting dir;
    const std::string path = dir.sub("ha/h.leader_lease");
    fs::create_directories(dir.sub("ha"));
    if (c.lease) put_file(path, *c.lease);
    FaultFileOps ops;
    if (c.flock_err != 0) ops.fail(FaultFileOps::Op::kFlock, c.flock_err, path + ".lock");
    HaGate gate("me");
    gate.update([&](Leadership& l) {
      l.written_term = 3;
      l.written_expiry = c.written_expiry;
      l.holding = 1;
    });
    apply_outcome_to_gate(gate, Leader{3}, c.leads ? Clock::now() + 1h : Clock::now() - 1ms);
    {
      // A lease-log append checks the same, except the state a document was built from.
      const auto appends =
          check_lease_for_append({path, "me", 5000, 1000}, gate, env_at(kNow, ops));
      if (c.want.empty() || c.want.starts_with("the snapshot holds")) {
        EXPECT_TRUE(appends.has_value()) << appends.error();
      } else {
        ASSERT_FALSE(appends.has_value());
        EXPECT_EQ(appends.error(), "not leader for lease log append (self_id=me, local_term=3): " +
                                       with_path(c.want, path));
      }
    }
    const auto held = check_lease_for_write({path, "me", 5000, 1000}, gate, c.write_term, c.holding,
                                            env_at(kNow, ops));
    if (c.want.empty()) {
      EXPECT_TRUE(held.has_value()) << held.error();
      continue;
    }
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error(), "write fence refused the snapshot rename (self_id=me, local_term=3): " +
                                with_path(c.want, path));
  }
}

// A lease-log append held back until another coordinator took the lease over writes nothing and
// fails: its check runs under the lease's locks right before the bytes go to the file.
TEST(CheckLeaseForAppend, AppendHeldBackPastATakeoverWritesNothing) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig me{path, "me", 5000, 1000};
  HaGate gate("me");
  apply_outcome_to_gate(gate, tick_once(me, env_at(kNow), &gate),
                        std::chrono::steady_clock::now() + 1h);
  auto opened = FileLeaseLog::open(dir.sub("job.log"), "h");
  ASSERT_TRUE(opened) << opened.error();
  opened->log->set_append_fence([&] {
    // Held back here until the lease ran out and the other coordinator took it over.
    EXPECT_EQ(describe(tick_once({path, "b", 5000, 1000}, env_at(kNow + 5000))), "leader 2");
    return check_lease_for_append(me, gate, env_at(kNow + 5000));
  });
  const auto appended = opened->log->append_completed(0, 10);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(),
            "not leader for lease log append (self_id=me, local_term=1): the leader lease names b "
            "under term 2");
  EXPECT_EQ(file_text(dir.sub("job.log")), "H v1 h\n");
}

// While the check's hold lives no lease attempt can write: a takeover attempt meanwhile gives up
// after a short wait and writes nothing, and the next one takes over.
TEST(CheckLeaseForWrite, HoldKeepsLeaseWritersOut) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("h.leader_lease");
  const LeaderLeaseConfig me{path, "me", 5000, 1000};
  HaGate gate("me");
  apply_outcome_to_gate(gate, tick_once(me, env_at(kNow), &gate),
                        std::chrono::steady_clock::now() + 1h);
  auto held = check_lease_for_write(me, gate, 1, gate.view().holding, env_at(kNow + 1000));
  ASSERT_TRUE(held.has_value()) << held.error();

  // Five seconds later the lease has expired for the other coordinator.
  const LeaderLeaseConfig other{path, "b", 5000, 1000};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(tick_once(other, env_at(kNow + 5000))),
            "follower me/1/" + std::to_string(kNow + 5000));
  // A bounded wait, not the hold's life.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(file_text(path), lease_text(1, "me", kNow + 5000));
  held->reset();
  EXPECT_EQ(describe(tick_once(other, env_at(kNow + 5000))), "leader 2");
  EXPECT_FALSE(exists(path + ".update_lock"));
}

// The save's check waits for the lease's lock as long as this coordinator leads: a renewal that
// holds it through slow syncs delays a save but does not fail it. A lock that another process
// holds and never gives back (it was stopped inside its window) refuses once the lease has run
// out, and a renewal meanwhile only reads after a short wait, keeping its valid lease.
TEST(CheckLeaseForWrite, BusyLockIsWaitedForWhileThisCoordinatorLeads) {
  using Clock = std::chrono::steady_clock;
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig me{path, "me", 1500, 300};
  HaGate gate("me");
  apply_outcome_to_gate(gate, tick_once(me, env_at(kNow), &gate), Clock::now() + 400ms);
  const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  // Given back after 200 ms, well past the old bound of a tenth of the lifetime.
  auto started = Clock::now();
  {
    std::jthread release([fd] {
      std::this_thread::sleep_for(200ms);
      ::flock(fd, LOCK_UN);
    });
    const auto held = check_lease_for_write(me, gate, 1, gate.view().holding, env_at(kNow + 100));
    EXPECT_TRUE(held.has_value()) << held.error();
    EXPECT_GE(Clock::now() - started, 200ms);
  }

  // Held until the lease runs out.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  started = Clock::now();
  const auto held = check_lease_for_write(me, gate, 1, gate.view().holding, env_at(kNow + 100));
  ASSERT_FALSE(held.has_value());
  const auto waited = Clock::now() - started;
  EXPECT_EQ(held.error(),
            "write fence refused the snapshot rename (self_id=me, local_term=1): the leader "
            "lease's lock was held by another attempt while this lease lasted");
  EXPECT_LT(waited, 1s);

  // The renewal finds the lock busy: nothing is written, the valid lease keeps leading.
  started = Clock::now();
  const auto renewal = tick_once(me, env_at(kNow + 300), &gate);
  EXPECT_EQ(describe(renewal), "follower me/1/" + std::to_string(kNow + 1500));
  EXPECT_LT(Clock::now() - started, 1s);
  ::close(fd);
  EXPECT_EQ(describe(tick_once(me, env_at(kNow + 600), &gate)), "leader 1 renewed");
  EXPECT_EQ(file_text(path), lease_text(1, "me", kNow + 2100));
  EXPECT_FALSE(exists(path + ".update_lock"));
  // A coordinator that does not lead refuses at once, without waiting for anything.
  apply_outcome_to_gate(gate, Follower{}, Clock::now());
  started = Clock::now();
  EXPECT_FALSE(check_lease_for_write(me, gate, 1, gate.view().holding, env_at(kNow + 700)));
  EXPECT_LT(Clock::now() - started, 100ms);
}

// A start-up that fails after its lease attempt gives the lease back: rewritten as expired under
// the same term, only while it is the lease this process last wrote.
TEST(GiveBack, RewritesOnlyThisProcesssLeaseAsExpired) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig me{path, "me", 5000, 1000};
  HaGate gate("me");
  // Never wrote a lease: nothing to give back.
  EXPECT_EQ(give_back(me, gate, env_at(kNow)), false);
  apply_outcome_to_gate(gate, tick_once(me, env_at(kNow), &gate),
                        std::chrono::steady_clock::now() + 1h);
  ASSERT_TRUE(gate.leads_now());
  EXPECT_EQ(give_back(me, gate, env_at(kNow + 100)), true);
  EXPECT_EQ(file_text(path), lease_text(1, "me", 0));
  EXPECT_FALSE(gate.leads_now());
  EXPECT_FALSE(exists(path + ".update_lock"));
  // The next coordinator takes it over at once, under the next term.
  EXPECT_EQ(describe(tick_once({path, "b", 5000, 1000}, env_at(kNow + 200))), "leader 2");
  // Another's lease, or a lease under this id that this process did not write, stays.
  for (const std::string& lease :
       {lease_text(2, "b", kNow + 5200), lease_text(1, "me", kNow + 4000)}) {
    put_file(path, lease);
    EXPECT_EQ(give_back(me, gate, env_at(kNow + 300)), false);
    EXPECT_EQ(file_text(path), lease);
  }
}

// A follower decides on another holder's valid lease from one read, without any lock: stopped at
// any moment, it holds nothing that the leader needs.
TEST(TickOnce, FollowerOfAValidLeaseTakesNoLock) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  put_file(path, lease_text(2, "other", kNow + 1));
  FaultFileOps ops;
  EXPECT_EQ(describe(tick_once({path, "me", 5000, 1000}, env_at(kNow, ops))),
            "follower other/2/" + std::to_string(kNow + 1));
  EXPECT_EQ(ops.calls(FaultFileOps::Op::kFlock), 0);
  EXPECT_EQ(ops.calls(FaultFileOps::Op::kOpen), 1);  // the lease, read once
  // Expired, or this coordinator's own: decided under the locks.
  EXPECT_EQ(describe(tick_once({path, "me", 5000, 1000}, env_at(kNow + 1, ops))), "leader 3");
  EXPECT_GT(ops.calls(FaultFileOps::Op::kFlock), 0);
}

}  // namespace
}  // namespace qz4::coordinator::leader_lease
