/*
 * Runs ManifestRecord::validate over a table of locations and byte ranges, and pins the texts of
 * its errors.
 */
#include "core/manifest_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qz4::core {
namespace {

using Result = std::optional<ManifestRecordError>;  // nullopt: valid

struct RecordCase {
  std::string location;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> length;
  Result want;
};

TEST(ManifestRecordValidate, FirstFailingCheckWins) {
  // Rows that break two rules fix the order of the checks: a blank location with offset 0 and
  // length 0 gives kEmptyLocation, and length 0 without an offset gives kPartialByteRange, not
  // kZeroByteLength.
  const RecordCase cases[] = {
      {"a.bin", std::nullopt, std::nullopt, std::nullopt},
      {"a.bin", 0, 1, std::nullopt},
      {"a.bin", 7, 3, std::nullopt},
      {"a.bin", UINT64_MAX, UINT64_MAX, std::nullopt},  // the sum is not checked
      {"", std::nullopt, std::nullopt, ManifestRecordError::kEmptyLocation},
      {" \t\u00a0", std::nullopt, std::nullopt, ManifestRecordError::kEmptyLocation},
      {"  ", 0, std::nullopt, ManifestRecordError::kEmptyLocation},  // location first
      {"  ", 0, 0, ManifestRecordError::kEmptyLocation},
      {"a.bin", 0, std::nullopt, ManifestRecordError::kPartialByteRange},
      {"a.bin", std::nullopt, 5, ManifestRecordError::kPartialByteRange},
      {"a.bin", std::nullopt, 0, ManifestRecordError::kPartialByteRange},
      {"a.bin", 0, 0, ManifestRecordError::kZeroByteLength},
      {"a.bin", 99, 0, ManifestRecordError::kZeroByteLength},
  };
  for (const auto& c : cases) {
    ManifestRecord r{.sample_id = 3,
                     .location = c.location,
                     .byte_offset = c.offset,
                     .byte_length = c.length,
                     .decode_hint = std::nullopt};
    const auto got = r.validate();
    // Names the row in a failure message, with "-" for an absent number: offset 0 without a length
    // shows as "a.bin 0 -".
    SCOPED_TRACE(c.location + " " + (c.offset ? std::to_string(*c.offset) : "-") + " " +
                 (c.length ? std::to_string(*c.length) : "-"));
    if (c.want) {
      // Asserted, not expected, because error() may not be called on a result that holds a value;
      // a failure here ends the test, so the later rows do not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want);
    } else {
      EXPECT_TRUE(got.has_value());
    }
  }
}

// The texts are compared whole, so a new wording in to_string or debug_name has to be made here
// too.
TEST(ManifestRecordError, DisplayAndDebugTexts) {
  EXPECT_EQ(to_string(ManifestRecordError::kEmptyLocation), "location must be non-empty");
  EXPECT_EQ(to_string(ManifestRecordError::kPartialByteRange),
            "byte_offset and byte_length must be set together (both Some or both None)");
  EXPECT_EQ(to_string(ManifestRecordError::kZeroByteLength),
            "byte_length must be > 0 when byte range is specified");
  EXPECT_EQ(debug_name(ManifestRecordError::kEmptyLocation), "EmptyLocation");
  EXPECT_EQ(debug_name(ManifestRecordError::kPartialByteRange), "PartialByteRange");
  EXPECT_EQ(debug_name(ManifestRecordError::kZeroByteLength), "ZeroByteLength");
}

}  // namespace
}  // namespace qz4::core
