#include "core/replace_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/fault_file_ops.h"
#include "core/files_for_testing.h"
#include "core/temp_dir_for_testing.h"

namespace qz4::core {
namespace {

using ::testing::ElementsAre;
using Op = FaultFileOps::Op;

// A file replaced in a fresh directory, with "old" in place before.
struct Replacement {
  TempDirForTesting dir;
  std::string path = dir.sub("d/file");
  std::string tmp = dir.sub("d/file.tmp");
  FaultFileOps ops;

  Replacement() { put_file(path, "old"); }

  std::expected<DirSync, ReplaceFailure> run(const ReplaceSteps& steps = {},
                                             int create_flags = O_CREAT | O_TRUNC) {
    return replace_file_durably(ops, tmp, path, "new", create_flags, steps);
  }
};

// The file's bytes reach the disk before its name does, and its name before anyone is told.
TEST(ReplaceFileDurably, SyncsTheFileThenRenamesThenSyncsTheDirectory) {
  Replacement r;
  std::vector<std::string> order_at_check;
  ReplaceSteps steps;
  steps.before_rename = [&]() -> std::expected<Hold, std::string> {
    order_at_check = r.ops.sync_order();
    return Hold();
  };
  auto done = r.run(steps, O_CREAT | O_EXCL);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->dir, r.dir.sub("d"));
  EXPECT_FALSE(done->refused.has_value());
  EXPECT_EQ(file_text(r.path), "new");
  EXPECT_THAT(order_at_check, ElementsAre("fsync " + r.tmp));
  EXPECT_THAT(r.ops.sync_order(), ElementsAre("fsync " + r.tmp, "rename " + r.tmp + " -> " + r.path,
                                              "fsync " + r.dir.sub("d")));
}

TEST(ReplaceFileDurably, FailuresSayWhetherTheRenameHappened) {
  struct Case {
    const char* name;
    Op op;
    std::string path_part;
    int nth;  // the first failed call among those matching
    bool renamed;
  };
  const Case cases[] = {
      {"create", Op::kOpen, ".tmp", 1, false},   {"write", Op::kWrite, ".tmp", 1, false},
      {"sync", Op::kFsync, ".tmp", 1, false},    {"close", Op::kClose, ".tmp", 1, false},
      {"rename", Op::kRename, ".tmp", 1, false}, {"directory sync", Op::kFsync, "", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replacement r;
    r.ops.fail(c.op, EIO, c.path_part, c.nth);
    auto done = r.run();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(), IoError::from_errno(EIO).to_string());
    EXPECT_EQ(done.error().renamed, c.renamed);
    EXPECT_EQ(file_text(r.path), c.renamed ? "new" : "old");
  }
}

// Some network and FUSE file systems do not sync directories at all; nothing can be done about
// it, and failing would stop every replacement there for good.
TEST(ReplaceFileDurably, DirectorySyncRefusedByTheFileSystemIsNoFailure) {
  struct Case {
    int err;
    bool refused;
  };
  for (const Case c : {Case{EINVAL, true}, Case{ENOTSUP, true}, Case{EOPNOTSUPP, true},
                       Case{EBADF, true}, Case{EIO, false}, Case{ENOSPC, false}}) {
    SCOPED_TRACE(c.err);
    Replacement r;
    r.ops.fail(Op::kFsync, c.err, r.dir.sub("d"), 2, 1);
    auto done = r.run();
    EXPECT_EQ(file_text(r.path), "new");
    if (!c.refused) {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().io_error(), IoError::from_errno(c.err));
      continue;
    }
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->dir, r.dir.sub("d"));
    EXPECT_EQ(done->refused, IoError::from_errno(c.err));
  }
}

// The caller's steps: a hold from creation kept until the rename or the removal, a check right
// before the rename that may refuse it, and the removal of a failed temporary file.
TEST(ReplaceFileDurably, StepsHoldRefuseAndRemove) {
  struct Case {
    const char* name;
    bool refuse_on_created;
    bool refuse_before_rename;
    bool remove_on_failure;
    std::string expect;  // "ok" or the failure's text
    bool tmp_left;
  };
  const Case cases[] = {
      {"both steps agree", false, false, true, "ok", false},
      {"creation step refuses", true, false, true, "not now", false},
      {"check refuses", false, true, true, "fenced", false},
      {"check refuses, file kept", false, true, false, "fenced", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replacement r;
    std::weak_ptr<void> created_hold;
    bool held_at_check = false;
    ReplaceSteps steps;
    steps.remove_on_failure = c.remove_on_failure;
    steps.on_created = [&]() -> std::expected<Hold, std::string> {
      EXPECT_EQ(file_text(r.tmp), "");  // before the first byte
      if (c.refuse_on_created) return std::unexpected("not now");
      auto hold = std::make_shared<int>(1);
      created_hold = hold;
      return hold;
    };
    steps.before_rename = [&]() -> std::expected<Hold, std::string> {
      held_at_check = !created_hold.expired();
      if (c.refuse_before_rename) return std::unexpected("fenced");
      return Hold();
    };
    auto done = r.run(steps);
    EXPECT_EQ(done ? "ok" : done.error().to_string(), c.expect);
    if (!done) {
      EXPECT_FALSE(done.error().renamed);
    }
    EXPECT_EQ(held_at_check, !c.refuse_on_created);
    EXPECT_TRUE(created_hold.expired());
    EXPECT_EQ(file_text(r.path), done ? "new" : "old");
    EXPECT_EQ(std::filesystem::exists(r.tmp), c.tmp_left);
  }
}

// An exclusive create that finds a file in its way fails without removing that file.
TEST(ReplaceFileDurably, FailedExclusiveCreateLeavesTheOtherFile) {
  Replacement r;
  put_file(r.tmp, "someone else's");
  ReplaceSteps steps;
  steps.remove_on_failure = true;
  auto done = r.run(steps, O_CREAT | O_EXCL);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().io_error().code(), EEXIST);
  EXPECT_EQ(file_text(r.tmp), "someone else's");
  EXPECT_EQ(file_text(r.path), "old");
}

}  // namespace
}  // namespace qz4::core
