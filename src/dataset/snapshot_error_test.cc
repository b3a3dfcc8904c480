/*
 * Pins the exact wording of snapshot errors and durations. The first test checks the display text
 * of each kind, the second the debug form and the chain of causes, the third the unit and fraction
 * that format_duration() picks. Expected strings are written out in full, so a change to a
 * lead-in, to the quoting or to the text of a nested error shows up here.
 */
#include "dataset/snapshot_error.h"

#include <gtest/gtest.h>

#include <string>

namespace qz4::dataset {
namespace {

using namespace std::chrono_literals;
using manifest_store::ManifestStoreError;

// Has one row for each factory of the error. The table does not grow by itself: a new kind needs a
// row here, or its text goes unchecked.
TEST(SnapshotErrorText, EveryVariant) {
  const std::pair<SnapshotError, std::string> cases[] = {
      {SnapshotError::link(core::DatasetLinkParseError::kEmpty),
       "dataset link parse error: empty dataset link"},
      {SnapshotError::store(ManifestStoreError::not_found("h")),
       "manifest store error: manifest not found: h"},
      {SnapshotError::dev_manifest_path_required(),
       "dev manifest path is required to create a new snapshot"},
      {SnapshotError::dev_manifest_io(core::IoError::from_errno(ENOENT)),
       "dev manifest read error: No such file or directory (os error 2)"},
      {SnapshotError::dev_manifest_parse("t"), "dev manifest parse error: t"},
      {SnapshotError::dev_manifest_invariant("t"), "dev manifest invariant violated: t"},
      {SnapshotError::index_unsupported("t"), "indexing is not supported for dataset link base: t"},
      {SnapshotError::index_io("t"), "indexing IO error: t"},
      {SnapshotError::index_parse("t"), "indexing parse error: t"},
      {SnapshotError::s3_feature_required("s3://b/p"),
       "s3 indexing requires feature 's3' (dataset base: s3://b/p)"},
      {SnapshotError::s3_index("t"), "s3 indexing failed: t"},
      {SnapshotError::hf_link_parse("t"), "hf link parse error: t"},
      {SnapshotError::hf_index("t"), "hf indexing failed: t"},
      {SnapshotError::remote_resolver("t"), "remote source resolver failed: t"},
      {SnapshotError::wait_timeout(30s), "snapshot wait timed out after 30s"},
  };
  // The rows are compared with EXPECT_EQ, so one wrong text does not hide the others.
  for (const auto& [err, want] : cases) EXPECT_EQ(err.to_string(), want);
}

// Covers one debug form for each style of payload, then the causes with and without a source.
TEST(SnapshotErrorText, DebugFormsAndCauses) {
  // The input holds quotes of its own, which shows that the text is escaped as well as wrapped.
  EXPECT_EQ(SnapshotError::index_parse("a \"b\"").debug_string(), "IndexParse(\"a \\\"b\\\"\")");
  EXPECT_EQ(SnapshotError::dev_manifest_path_required().debug_string(), "DevManifestPathRequired");
  EXPECT_EQ(SnapshotError::link(core::DatasetLinkParseError::kInvalidPinned).debug_string(),
            "Link(InvalidPinned)");
  // The store error's debug form is nested as it is; quoting it again would escape the inner
  // quotes.
  EXPECT_EQ(SnapshotError::store(ManifestStoreError::not_found("h")).debug_string(),
            "Store(NotFound(\"h\"))");
  // A duration appears without quotes, unlike carried text.
  EXPECT_EQ(SnapshotError::wait_timeout(250ms).debug_string(), "WaitTimeout(250ms)");

  // Carried text is not a source, so a kind that has only text reports no causes.
  EXPECT_EQ(SnapshotError::index_parse("x").causes(), std::vector<std::string>{});
  // A wait's time-out keeps its text and says what it waited for as its cause.
  const SnapshotError timed_out = SnapshotError::wait_timeout(30s, "index lock /r/k.lock ...");
  EXPECT_EQ(timed_out.to_string(), "snapshot wait timed out after 30s");
  EXPECT_EQ(timed_out.causes(), std::vector<std::string>{"index lock /r/k.lock ..."});
  EXPECT_EQ(SnapshotError::wait_timeout(30s).causes(), std::vector<std::string>{});
  // So does a base that cannot be indexed, with why.
  const SnapshotError unsupported =
      SnapshotError::index_unsupported("/d", "/d: No such file or directory (os error 2)");
  EXPECT_EQ(unsupported.to_string(), "indexing is not supported for dataset link base: /d");
  EXPECT_EQ(unsupported.causes(),
            std::vector<std::string>{"/d: No such file or directory (os error 2)"});
  // Without the optional second argument the list is empty, not a list with one empty string.
  EXPECT_EQ(SnapshotError::index_unsupported("x").causes(), std::vector<std::string>{});
  EXPECT_EQ(SnapshotError::link(core::DatasetLinkParseError::kEmpty).causes(),
            std::vector<std::string>{"empty dataset link"});
  // A nested store error contributes two entries here: its own display text, then the I/O error
  // beneath it.
  EXPECT_EQ(
      SnapshotError::store(ManifestStoreError::io(core::IoError::from_errno(EACCES))).causes(),
      (std::vector<std::string>{"io error: Permission denied (os error 13)",
                                "Permission denied (os error 13)"}));
  // When the store error is given a path, the path shows up only in the deeper cause; the first
  // entry reads the same as without one.
  EXPECT_EQ(
      SnapshotError::store(ManifestStoreError::io(core::IoError::from_errno(EACCES), "/r/locks"))
          .causes(),
      (std::vector<std::string>{"io error: Permission denied (os error 13)",
                                "/r/locks: Permission denied (os error 13)"}));
}

// The rows sit on both sides of the unit changes: 999ns stays in nanoseconds while 1'000ns becomes
// one microsecond. The values one nanosecond above a millisecond and a second check that zeros
// inside a fraction are kept, and 120s that there is no unit above seconds.
TEST(FormatDuration, CompactUnitWithExactFraction) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0ns"},      {999ns, "999ns"},
      {1us, "1\u00b5s"}, {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},  {1'000'001ns, "1.000001ms"},
      {1s, "1s"},        {1500ms, "1.5s"},
      {30s, "30s"},      {1'000'000'001ns, "1.000000001s"},
      {120s, "120s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(format_duration(d), want);
}

}  // namespace
}  // namespace qz4::dataset
