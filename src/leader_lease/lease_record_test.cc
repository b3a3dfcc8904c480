/*
 * Runs the lease file's reader and writer against real files in a temporary directory that each
 * test makes for itself. The read tests are tables: a file's content, or a failure injected
 * through FaultFileOps, goes in, and the result is compared as one line of text. The write tests
 * look at what is on disk afterwards and at the order of syncs and renames that FaultFileOps
 * recorded. Two of them also pass what was written back through read_record, which holds both
 * functions to one format.
 */
#include "leader_lease/lease_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/temp_dir_for_testing.h"
#include "leader_lease/lease_for_testing.h"

namespace qz4::coordinator::leader_lease {
namespace {

using namespace lease_testing;

// --- read_record ---------------------------------------------------------------------------

TEST(ReadRecord, ParsesOrRefusesEachForm) {
  struct Case {
    const char* name;
    std::string content;
    std::string expect;  // describe() of the result; a record reads as "follower id/term/exp"
  };
  // Failures of a single line come first, in file order, and only then the checks of the whole:
  // version, term, leader id, expiry. So "term=x\nfoo=1" reports the term, while "term=3" alone
  // parses and then fails on the version. A version that is absent gives the same text as one that
  // is not 1. The version must fit 32 bits: 4294967295 parses and is unsupported, 4294967296 is
  // already invalid.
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
  // The cases share one path, so each one's content has to replace that of the case before it.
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
  // Must stop the test here: calling error() on a result that holds a value is undefined
  // behaviour.
  ASSERT_FALSE(r.has_value());
  // A cause is kept for I/O failures; here the file was read without trouble and only its text is
  // wrong.
  EXPECT_TRUE(r.error().causes().empty());
}

TEST(ReadRecord, AbsenceAndIoFailures) {
  core::TempDirForTesting dir;
  const std::string lease = dir.sub("lease");
  using Op = FaultFileOps::Op;
  struct Case {
    const char* name;
    // The path that is read. It differs from `lease` in the two absence cases, where a valid lease
    // lies at `lease` and must not be found.
    std::string path;
    std::optional<std::string> content;  // nullopt: a directory at `path`
    Op op;
    int err;  // 0: no injected failure
    std::string expect;
  };
  // Valid content, so that in the cases with an injected error nothing but that error can make the
  // read fail.
  const std::string valid = lease_text(1, "a", 2);
  // The invalid UTF-8 case also lacks a term and an expiry, yet reports the encoding: the bytes
  // are checked before any line is judged.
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
    // The case before may have left a file or a directory here, and neither can be replaced
    // directly by the other kind.
    fs::remove_all(lease);
    if (c.content) {
      put_file(lease, *c.content);
    } else {
      fs::create_directory(lease);
    }
    FaultFileOps ops;
    // The failure is tied to the lease's path; with err 0 nothing is armed and `op` has no effect.
    if (c.err != 0) ops.fail(c.op, c.err, lease);
    EXPECT_EQ(describe(read_record(c.path, ops)), with_path(c.expect, lease));
  }
}

// --- write_record --------------------------------------------------------------------------

TEST(WriteRecord, WritesTheFourLinesThroughTmpAndCreatesParents) {
  core::TempDirForTesting dir;
  // Neither x nor x/y exists yet, so the write succeeds only if it creates both.
  const std::string path = dir.sub("x/y/lease");
  FaultFileOps ops;
  // The initializer follows the struct's order (id, term, expiry), while the file puts the term
  // before the id.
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
  // The whole list is compared, so an additional sync or rename fails the test just as a wrong
  // order does.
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
    // Puts the lease back to term 1 through the real file operations, so both cases start from the
    // same file, whatever the last one left.
    ASSERT_TRUE(write_record(path, {"node-a", 1, 10}).has_value());
    FaultFileOps failing;
    // The directory's path is a prefix of the temporary file's, so the fault has to match the
    // whole path. If it also hit ha/lease.tmp, the second case would stop before the rename and
    // leave term 1 instead of 2.
    failing.fail_exactly(FaultFileOps::Op::kFsync, EIO, c.failed);
    auto r = write_record(path, {"node-a", 2, 20}, failing);
    ASSERT_FALSE(r.has_value());
    // Both failures give the same bare text, so the message alone does not tell a caller whether
    // the lease was replaced.
    EXPECT_EQ(r.error().message(), "Input/output error (os error 5)");
    EXPECT_EQ(file_text(path), c.left);
  }
}

TEST(WriteRecord, RefusesLeaderIdsThatWouldNotReadBackUnchanged) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("lease");
  // Each id would change on the way back: the first would end at its line feed and add an expiry
  // line of its own, " a", "a " and "a\r" would be trimmed to "a", the tab to nothing, and the
  // \xff byte would make the whole file unreadable.
  for (const std::string id : {"a\nexpires_unix_time_ms=1", " a", "a ", "a\r", "\t", "a\xff"}) {
    SCOPED_TRACE(id);
    auto r = write_record(path, {id, 1, 2});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("cannot be stored in the leader lease file"),
              std::string::npos);
    // Nothing has been written to this directory so far, so either file existing would mean the
    // refusal came too late. This needs the refused ids to run before the accepted ones, which
    // leave a lease behind.
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(path + ".tmp"));
  }
  // The near misses that must stay allowed: an empty id, a space or carriage return inside the id
  // rather than at its end, an equals sign (a line is split at its first one only) and valid UTF-8
  // beyond ASCII.
  for (const std::string id : {"", "a b", "a=b", "a\rb", "nöde"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(write_record(path, {id, 1, 2}).has_value());
    auto back = read_record(path);
    // Two layers to check before the dereference below: the read succeeded, and it found a lease.
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ((*back)->leader_id, id);
  }
}

}  // namespace
}  // namespace qz4::coordinator::leader_lease
