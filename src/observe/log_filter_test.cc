// The log filter: its directives, and where it is read from.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "observe/log.h"
#include "observe/log_test_support.h"

namespace qz4::observe {
namespace {

using test_support::case_name;
using test_support::ScopedEnv;

// ---- Filter directives ----

struct Check {
  Level level;
  const char* target;
  // The answer enabled must give for this level and target.
  bool enabled;
};

// One directive string and the questions put to the filter parsed from it. The checks hold
// refusals as well as passes, so a filter that lets too much through fails too.
struct FilterCase {
  const char* directives;
  std::vector<Check> checks;
};

class FilterParseTest : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterParseTest, EnablesExactlyTheGivenLevels) {
  const auto filter = LogFilter::parse(GetParam().directives);
  // An assertion that ends the test, because the loop below dereferences the optional.
  ASSERT_TRUE(filter.has_value());
  for (const Check& c : GetParam().checks) {
    // The level is printed as its number, 0 for trace up to 4 for error, since one row holds
    // several checks and the failing one has to be told apart.
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
        << "level " << static_cast<int>(c.level) << " target " << c.target;
  }
}

// In "qz4::store=error, warn, qz4=debug" the filter tries qz4::store before qz4. So
// qz4::store::file stops at error, qz4::lease falls to debug, and "other", which neither covers,
// gets the bare warn. In " Debug , ," the blanks and the letter case are ignored and the two empty
// items skipped, leaving debug as the default.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterParseTest,
    testing::Values(
        FilterCase{"info",
                   {{Level::kInfo, "any", true},
                    {Level::kError, "any::sub", true},
                    {Level::kDebug, "any", false}}},
        FilterCase{"WARN", {{Level::kWarn, "x", true}, {Level::kInfo, "x", false}}},
        FilterCase{" Debug , ,", {{Level::kDebug, "x", true}, {Level::kTrace, "x", false}}},
        FilterCase{"off", {{Level::kError, "x", false}}},
        // Without a bare level, targets that no directive covers are off. A directive covers
        // every target that begins with it.
        FilterCase{"qz4_coordinator=debug",
                   {{Level::kDebug, "qz4_coordinator", true},
                    {Level::kDebug, "qz4_coordinator::leader_lease", true},
                    {Level::kTrace, "qz4_coordinator", false},
                    {Level::kDebug, "qz4_coordinator_x", true},
                    {Level::kError, "qz4", false},
                    {Level::kError, "qz4_coordinato", false},
                    {Level::kError, "grpc", false}}},
        FilterCase{"qz4=debug",
                   {{Level::kDebug, "qz4_coordinator", true},
                    {Level::kDebug, "qz4_coordinator::tick", true},
                    {Level::kDebug, "qz4_metrics", true},
                    {Level::kDebug, "qz4_proof", true},
                    {Level::kDebug, "qz4", true},
                    {Level::kTrace, "qz4_proof", false},
                    {Level::kError, "qz", false},
                    {Level::kError, "grpc", false}}},
        FilterCase{"qz4=debug,qz4_metrics=off,qz4_coordinator::tick=trace",
                   {{Level::kError, "qz4_metrics", false},
                    {Level::kError, "qz4_metrics_extra", false},
                    {Level::kDebug, "qz4_coordinator", true},
                    {Level::kTrace, "qz4_coordinator", false},
                    {Level::kTrace, "qz4_coordinator::tick", true},
                    {Level::kTrace, "qz4_coordinator::ticks", true},
                    {Level::kDebug, "qz4_proof", true}}},
        // A bare target means trace for it.
        FilterCase{"grpc", {{Level::kTrace, "grpc", true}, {Level::kError, "other", false}}},
        FilterCase{"info,qz4_coordinator=off",
                   {{Level::kError, "qz4_coordinator", false},
                    {Level::kError, "qz4_coordinator::tick", false},
                    {Level::kInfo, "qz4_proof", true}}},
        // The longest covering target wins, whatever the order of the items.
        FilterCase{"qz4::store=error, warn, qz4=debug",
                   {{Level::kDebug, "qz4::lease", true},
                    {Level::kWarn, "qz4::store", false},
                    {Level::kError, "qz4::store::file", true},
                    {Level::kTrace, "qz4", false},
                    {Level::kInfo, "other", false},
                    {Level::kWarn, "other", true}}},
        // Repeated items: the later one wins.
        FilterCase{"warn,debug,a=error,a=trace",
                   {{Level::kDebug, "x", true}, {Level::kTrace, "a", true}}},
        FilterCase{"a.b-c:d=Error", {{Level::kError, "a.b-c:d", true}}}),
    [](const testing::TestParamInfo<FilterCase>& info) {
      // GoogleTest needs unique names made of letters, digits and underscores, which a directive
      // such as "qz4=debug" is not, so the text goes through case_name together with the row's
      // index.
      return case_name(info.index, info.param.directives);
    });

class FilterUnparsableTest : public testing::TestWithParam<const char*> {};

// A refusal is nullopt, not a filter with everything off: env_filter depends on the difference to
// move on to its next source, while "off" is a valid value that silences the output.
TEST_P(FilterUnparsableTest, IsRefused) {
  EXPECT_FALSE(LogFilter::parse(GetParam()).has_value()) << GetParam();
}

// The first four values hold no directive at all. "verbose=" has an empty level word, and "=info"
// and "info,=warn" an empty target. Trimming works on whole items, so the blank in "qz4 =debug"
// stays in the target and is refused. "info,qz4[span]=debug" shows that a good item does not save
// a value with a bad one. In "qz4{a=1}=info" the split falls at the '=' inside the braces, which
// leaves "1}=info" as the level word.
INSTANTIATE_TEST_SUITE_P(Table, FilterUnparsableTest,
                         testing::Values("", "  ", ",", " , ,", "verbose=", "=info", "info,=warn",
                                         "qz4=loud", "qz4=info=debug", "qz4 coordinator",
                                         "qz4 =debug", "info,qz4[span]=debug", "[span]=debug",
                                         "qz4{a=1}=info", "qz4=\"info\""),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return case_name(info.index, info.param);
                         });

// The result is the minimum of the default and every directive's level: "warn,grpc=debug" gives
// min(3, 1) = 1, debug, though only grpc is that verbose. "qz4=off" has no bare level, so both
// values are 5 and the answer is nullopt.
TEST(LogFilterTest, MostVerboseLevelOverEveryDirective) {
  struct Case {
    const char* directives;
    std::optional<Level> expected;
  };
  for (const Case& c : std::vector<Case>{{"info", Level::kInfo},
                                         {"warn,grpc=debug", Level::kDebug},
                                         {"trace,grpc=error", Level::kTrace},
                                         {"qz4=off", std::nullopt},
                                         {"off", std::nullopt}}) {
    // Each string in the table must parse, as the optional is dereferenced directly.
    EXPECT_EQ(LogFilter::parse(c.directives)->most_verbose(), c.expected) << c.directives;
  }
  // info() fills its fields by hand instead of going through parse, so it needs its own check.
  EXPECT_EQ(LogFilter::info().most_verbose(), Level::kInfo);
}

// ---- env_filter ----

struct EnvCase {
  // nullopt stands for an unset variable, while an empty string is one that is set to nothing; the
  // two take different paths through env_filter.
  std::optional<std::string> qz4_log;
  std::optional<std::string> spdlog_level;
  Level least;  // the most verbose level enabled for every target
};

class EnvFilterTest : public testing::TestWithParam<EnvCase> {};

TEST_P(EnvFilterTest, FirstValidVariableWins) {
  // Both variables must be arranged before env_filter runs, since it reads the environment on each
  // call. The objects are named so that they live until the test body ends.
  ScopedEnv qz4("QZ4_LOG", GetParam().qz4_log);
  ScopedEnv spd("SPDLOG_LEVEL", GetParam().spdlog_level);
  const LogFilter filter = env_filter();
  // Walks all five levels, so a row pins the exact threshold: for warn, 0 to 2 must be refused and
  // 3 and 4 let through.
  for (int l = 0; l <= static_cast<int>(Level::kError); ++l) {
    const auto level = static_cast<Level>(l);
    EXPECT_EQ(filter.enabled(level, "qz4_coordinator"), level >= GetParam().least) << l;
  }
}

// In the first row the second variable is not consulted, as "warn" already parses. "not a filter!"
// has no '=' and is no level word, so it is taken as a bare target and fails on its blanks and
// '!'. In the last row neither value parses, which leaves the built-in info.
INSTANTIATE_TEST_SUITE_P(Table, EnvFilterTest,
                         testing::Values(EnvCase{"warn", "debug", Level::kWarn},
                                         EnvCase{"not a filter!", std::nullopt, Level::kInfo},
                                         EnvCase{std::nullopt, std::nullopt, Level::kInfo},
                                         EnvCase{std::nullopt, "debug", Level::kDebug},
                                         // An empty value is set but does not parse: passed over.
                                         EnvCase{"", "error", Level::kError},
                                         EnvCase{"qz4=loud", "trace", Level::kTrace},
                                         EnvCase{"qz4=loud", "[x]", Level::kInfo}),
                         [](const testing::TestParamInfo<EnvCase>& info) {
                           // Gives unset and empty values different words, so that the test names
                           // show which of the two a row covers.
                           auto value = [](const std::optional<std::string>& v) {
                             if (!v) return std::string("unset");
                             return v->empty() ? std::string("empty") : *v;
                           };
                           return case_name(info.index, "QZ4_LOG " + value(info.param.qz4_log) +
                                                            " SPDLOG_LEVEL " +
                                                            value(info.param.spdlog_level));
                         });

}  // namespace
}  // namespace qz4::observe
