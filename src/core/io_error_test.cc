/*
 * Pins the text of both kinds of IoError, and that an invalid-input fault, which carries EINVAL,
 * does not pass for a missing file.
 */
#include "core/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qz4::core {
namespace {

TEST(IoErrorText, OsErrorsNameTheirNumber) {
  EXPECT_EQ(IoError::from_errno(ENOENT).to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::invalid_input("path must have parent").to_string(), "path must have parent");
  EXPECT_TRUE(IoError::from_errno(ENOENT).is_not_found());
  EXPECT_FALSE(IoError::invalid_input("x").is_not_found());
}

}  // namespace
}  // namespace qz4::core
