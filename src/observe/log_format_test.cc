// The form of one log line.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "observe/log.h"
#include "observe/log_test_support.h"

namespace qz4::observe {
namespace {

using test_support::case_name;
using test_support::ScopedEnv;

// ---- Line form ----

constexpr std::int64_t kJan2 = 1767323045123456789;  // 2026-01-02T03:04:05.123456789Z

// The span argument is already rendered, so it appears verbatim with only ": " added after it. The
// last three digits of kJan2, 789 nanoseconds, are cut off, and of the two fields only the text
// one gets quotes.
TEST(FormatLineTest, WholeLineWithSpanAndFields) {
  EXPECT_EQ(format_line(kJan2, Level::kInfo,
                        "qz4-coordinator{addr=0.0.0.0:50051 world_size=2 manifest_hash=dev}",
                        "qz4_coordinator", "starting coordinator (v0 skeleton)",
                        {num("a", 1), text("b", "x")}),
            "2026-01-02T03:04:05.123456Z  INFO qz4-coordinator{addr=0.0.0.0:50051 world_size=2 "
            "manifest_hash=dev}: qz4_coordinator: starting coordinator (v0 skeleton) a=1 b=\"x\"");
}

// The -1 case fixes rounding towards the past: one nanosecond before the epoch belongs to the
// previous second, with 999999 microseconds. Plain division towards zero would give 1970 instead.
// The 2024 case adds a leap day, and its 1999 nanoseconds become one microsecond.
TEST(FormatLineTest, TimeIsUtcWithMicroseconds) {
  struct Case {
    std::int64_t nanos;
    const char* time;
  };
  for (const Case& c : std::vector<Case>{
           {0, "1970-01-01T00:00:00.000000Z"},
           {999, "1970-01-01T00:00:00.000000Z"},  // truncated, not rounded
           {1000, "1970-01-01T00:00:00.000001Z"},
           {kJan2, "2026-01-02T03:04:05.123456Z"},
           {1709251199000001999, "2024-02-29T23:59:59.000001Z"},
           {-1, "1969-12-31T23:59:59.999999Z"},
       }) {
    // An empty span takes its ": " separator with it. Of the two blanks before INFO, one ends the
    // time and the other pads the level.
    EXPECT_EQ(format_line(c.nanos, Level::kInfo, "", "t", "m", {}),
              std::string(c.time) + "  INFO t: m")
        << c.nanos;
  }
}

// The expected texts include the padding blank, so a four-letter level still fills five columns
// and the targets line up.
TEST(FormatLineTest, LevelRightAlignedInFiveCharacters) {
  struct Case {
    Level level;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{Level::kTrace, "TRACE"},
                                         {Level::kDebug, "DEBUG"},
                                         {Level::kInfo, " INFO"},
                                         {Level::kWarn, " WARN"},
                                         {Level::kError, "ERROR"}}) {
    EXPECT_EQ(format_line(0, c.level, "", "qz4_proof", "done", {}),
              std::string("1970-01-01T00:00:00.000000Z ") + c.text + " qz4_proof: done");
  }
}

struct FieldCase {
  Field field;
  const char* written;
};

class FieldFormTest : public testing::TestWithParam<FieldCase> {};

TEST_P(FieldFormTest, WrittenAfterTheMessage) {
  EXPECT_EQ(format_line(0, Level::kInfo, "", "t", "m", {GetParam().field}),
            std::string("1970-01-01T00:00:00.000000Z  INFO t: m ") + GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FieldFormTest,
    testing::Values(
        FieldCase{num("n", 0), "n=0"},
        FieldCase{num("n", std::numeric_limits<std::uint64_t>::max()), "n=18446744073709551615"},
        FieldCase{snum("d", std::numeric_limits<std::int64_t>::min()), "d=-9223372036854775808"},
        FieldCase{flag("ok", true), "ok=true"}, FieldCase{flag("ok", false), "ok=false"},
        FieldCase{display("err", "open \"a b\": no such file"), "err=open \"a b\": no such file"},
        FieldCase{display("empty", ""), "empty="}, FieldCase{text("s", ""), "s=\"\""},
        FieldCase{text("s", "h\xc3\xa9llo w"), "s=\"h\xc3\xa9llo w\""},
        FieldCase{text("s", "q\"b\\n\nr\rt\t"), "s=\"q\\\"b\\\\n\\nr\\rt\\t\""},
        FieldCase{text("s", std::string_view("\x00\x01\x1b\x1f\x7f", 5)),
                  "s=\"\\u{0}\\u{1}\\u{1b}\\u{1f}\\u{7f}\""}),
    [](const testing::TestParamInfo<FieldCase>& info) {
      // Test names must be unique and hold only letters, digits and underscores, so "n=0" at index
      // 0 becomes "0_n_0".
      return case_name(info.index, info.param.written);
    });

}  // namespace
}  // namespace qz4::observe
