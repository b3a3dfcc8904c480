/*
 * Runs a table of manifests through the counter and compares either the count or the exact error
 * text.
 */
#include "app/sample_count.h"

#include <gtest/gtest.h>

namespace qz4::coordinator {
namespace {

TEST(CountSamples, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t count;
    // Empty when a count is expected; otherwise the full message, and count goes unchecked.
    const char* error;
  };
  // The first text has six lines: the header, three records and two blank ones, so 3. In both
  // UTF-8 cases the header and its newline fill bytes 0 to 16, so the bad byte is at index 17.
  const std::vector<Case> cases = {
      {"crlf with blank lines", "schema_version=0\r\n0\ta\r\n1\tb\r\n2\tc\r\n\r\n  \r\n", 3, ""},
      {"header only", "schema_version=0\n", 0, ""},
      {"leading blanks and indented header", "\n \n  schema_version=7\n0\ta", 1, ""},
      {"record first", "0\ta\nschema_version=0\n", 0, "manifest header missing schema_version"},
      {"case matters", "Schema_version=0\n", 0, "manifest header missing schema_version"},
      {"blank only", "\n  \n\r\n", 0, "empty manifest"},
      {"nothing", "", 0, "empty manifest"},
      {"not utf-8", std::string("schema_version=0\n\xff\n"), 0,
       "manifest not utf-8: invalid utf-8 sequence of 1 bytes from index 17"},
      {"cut utf-8", std::string("schema_version=0\n\xc3"), 0,
       "manifest not utf-8: incomplete utf-8 byte sequence from index 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = count_samples_in_canonical_manifest_tsv(c.bytes);
    if (*c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.count);
    }
  }
}

}  // namespace
}  // namespace qz4::coordinator
