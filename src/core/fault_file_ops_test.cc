/*
 * Checks that a failure rule hits just the matching call it was set for, and that failed calls are
 * counted too.
 */
#include "core/fault_file_ops.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/temp_dir_for_testing.h"

namespace qz4::core {
namespace {

TEST(FaultFileOps, FailsOnlyTheChosenCalls) {
  TempDirForTesting dir;
  FaultFileOps ops;
  // Only the two paths containing "/second" advance the rule, so the third mkdir overall is its
  // second match.
  ops.fail(FaultFileOps::Op::kMkdir, EIO, "/second", 2, 1);
  EXPECT_TRUE(ops.mkdir(dir.sub("first"), 0777).has_value());
  EXPECT_TRUE(ops.mkdir(dir.sub("second"), 0777).has_value());  // first matching call passes
  auto r = ops.mkdir(dir.sub("x/second"), 0777);                // second matching call fails
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), EIO);
  EXPECT_EQ(ops.mkdir(dir.sub("third"), 0777).has_value(), true);
  EXPECT_EQ(ops.calls(FaultFileOps::Op::kMkdir), 4);
}

}  // namespace
}  // namespace qz4::core
