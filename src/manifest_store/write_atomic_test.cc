/*
 * Runs the atomic replacement on real temporary directories, with injected faults where a failure
 * is needed. The tests look at three things: the content left at the path, the names left in the
 * directory, and the order of syncs and rename. Together they hold the promise that a reader finds
 * old or new content, and they show which failures come after the switch.
 */
#include "manifest_store/write_atomic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/fault_file_ops.h"
#include "core/files_for_testing.h"
#include "core/temp_dir_for_testing.h"

namespace qz4::manifest_store {
namespace {

using core::FaultFileOps;
using core::file_text;
using core::names_in;
namespace fs = std::filesystem;

// The second write is shorter than the first, so an overwrite in place without truncation would
// leave "2irst". The directory listing then shows that no temporary file outlives a success.
TEST(WriteAtomic, CreatesParentsAndReplacesWhole) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("a/b/current");
  ASSERT_TRUE(write_atomic(path, "first").has_value());
  EXPECT_EQ(file_text(path), "first");
  ASSERT_TRUE(write_atomic(path, "2").has_value());
  EXPECT_EQ(file_text(path), "2");
  EXPECT_EQ(names_in(dir.sub("a/b")), std::vector<std::string>{"current"});
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

// The pointer's new name survives a power failure: the file is synced before the rename and the
// directory after it.
TEST(WriteAtomic, SyncsTheFileThenRenamesThenSyncsTheDirectory) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("a/current");
  FaultFileOps ops;
  ASSERT_TRUE(write_atomic(path, "x", ops).has_value());
  const auto order = ops.sync_order();
  // Exactly three steps are expected. A rename ahead of the file sync could leave the name on
  // content that never reached the disk.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_TRUE(order[0].starts_with("fsync " + path + ".tmp.")) << order[0];
  EXPECT_TRUE(order[1].starts_with("rename " + path + ".tmp.")) << order[1];
  EXPECT_TRUE(order[1].ends_with(" -> " + path)) << order[1];
  EXPECT_EQ(order[2], "fsync " + dir.sub("a"));

  // A directory sync that fails (and that the file system does not simply refuse) fails the
  // write, although the new content is already in place.
  FaultFileOps failing;
  // The fault is aimed at the directory alone, so the temporary file's own sync succeeds and the
  // rename has happened by the time EIO comes back.
  failing.fail_exactly(FaultFileOps::Op::kFsync, EIO, dir.sub("a"));
  auto r = write_atomic(path, "y", failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), EIO);
  EXPECT_EQ(file_text(path), "y");
  failing.clear();
  // EINVAL is taken as the file system declining directory syncs, so unlike EIO it does not fail
  // the write.
  failing.fail_exactly(FaultFileOps::Op::kFsync, EINVAL, dir.sub("a"));
  EXPECT_TRUE(write_atomic(path, "z", failing).has_value());
  EXPECT_EQ(file_text(path), "z");
}

TEST(WriteAtomic, RefusesPathsWithoutParentOrName) {
  auto r = write_atomic("/", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "path must have parent");
  r = write_atomic("", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "path must have parent");
  core::TempDirForTesting dir;
  // The byte 0xff never occurs in UTF-8. The empty listing afterwards shows that the name was
  // refused before any file was made.
  r = write_atomic(dir.sub("bad\xff"), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "bad filename");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// Fails each step up to and including the rename in turn and expects the old content with the
// injected error code. The last part fails the creation of the parent directory instead.
TEST(WriteAtomic, FailuresKeepTheOldContent) {
  struct Case {
    FaultFileOps::Op op;
    std::string part;
  };
  const Case cases[] = {
      {FaultFileOps::Op::kOpen, ".tmp."},     {FaultFileOps::Op::kWrite, ".tmp."},
      {FaultFileOps::Op::kFsync, ".tmp."},    {FaultFileOps::Op::kClose, ".tmp."},
      {FaultFileOps::Op::kRename, "current"},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps a temporary file left by one failure out of the next.
    core::TempDirForTesting dir;
    const std::string path = dir.sub("deeper/current");
    // The first write uses the real operations, so there is old content to lose before the faults
    // begin.
    ASSERT_TRUE(write_atomic(path, "old").has_value());
    FaultFileOps ops;
    ops.fail(c.op, EIO, c.part);
    auto r = write_atomic(path, "new", ops);
    ASSERT_FALSE(r.has_value()) << static_cast<int>(c.op);
    EXPECT_EQ(r.error().code(), EIO);
    EXPECT_EQ(file_text(path), "old");
  }
  core::TempDirForTesting dir;
  FaultFileOps ops;
  ops.fail(FaultFileOps::Op::kMkdir, EACCES);
  auto r = write_atomic(dir.sub("new/current"), "x", ops);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), EACCES);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// A failing rename is the way to see the temporary name, because a successful write would have
// renamed it away.
TEST(WriteAtomic, TemporaryNameCarriesPidAndTime) {
  core::TempDirForTesting dir;
  FaultFileOps ops;
  ops.fail(FaultFileOps::Op::kRename, EIO);
  ASSERT_FALSE(write_atomic(dir.sub("current"), "x", ops).has_value());
  // The temporary file of a failed replacement stays for inspection.
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  const std::string prefix = "current.tmp." + std::to_string(::getpid()) + ".";
  ASSERT_TRUE(names[0].starts_with(prefix)) << names[0];
  const std::string ms = names[0].substr(prefix.size());
  EXPECT_FALSE(ms.empty());
  // What follows the pid must be digits to the end, so a further suffix would fail here.
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace qz4::manifest_store
