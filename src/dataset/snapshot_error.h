// The one error type of snapshot resolution and indexing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/dataset_link.h"
#include "core/io_error.h"
#include "manifest_store/manifest_store_error.h"

namespace qz4::dataset {

class SnapshotError {
 public:
  enum class Kind : std::uint8_t {
    kLink,                     // a DatasetLinkParseError, also the source
    kStore,                    // a ManifestStoreError, also the source
    kDevManifestPathRequired,  // nothing
    kDevManifestIo,            // an I/O error, also the source
    kDevManifestParse,         // text
    kDevManifestInvariant,     // text
    kIndexUnsupported,         // text
    kIndexIo,                  // text
    kIndexParse,               // text
    kS3FeatureRequired,        // text: the dataset base
    kS3Index,                  // text
    kHfLinkParse,              // text
    kHfIndex,                  // text
    kRemoteResolver,           // text
    kWaitTimeout,              // a duration
  };

  static SnapshotError link(core::DatasetLinkParseError e) { return {Kind::kLink, e}; }
  static SnapshotError store(manifest_store::ManifestStoreError e) {
    return {Kind::kStore, std::move(e)};
  }
  static SnapshotError dev_manifest_path_required() {
    return {Kind::kDevManifestPathRequired, std::monostate{}};
  }
  static SnapshotError dev_manifest_io(core::IoError e) {
    return {Kind::kDevManifestIo, std::move(e)};
  }
  static SnapshotError dev_manifest_parse(std::string t) {
    return {Kind::kDevManifestParse, std::move(t)};
  }
  static SnapshotError dev_manifest_invariant(std::string t) {
    return {Kind::kDevManifestInvariant, std::move(t)};
  }
  // `cause`, when not empty, says why the base cannot be indexed (a directory that is not there).
  static SnapshotError index_unsupported(std::string t, std::string cause = {}) {
    return {Kind::kIndexUnsupported, std::move(t), std::move(cause)};
  }
  static SnapshotError index_io(std::string t) { return {Kind::kIndexIo, std::move(t)}; }
  static SnapshotError index_parse(std::string t) { return {Kind::kIndexParse, std::move(t)}; }
  static SnapshotError s3_feature_required(std::string base) {
    return {Kind::kS3FeatureRequired, std::move(base)};
  }
  static SnapshotError s3_index(std::string t) { return {Kind::kS3Index, std::move(t)}; }
  static SnapshotError hf_link_parse(std::string t) { return {Kind::kHfLinkParse, std::move(t)}; }
  static SnapshotError hf_index(std::string t) { return {Kind::kHfIndex, std::move(t)}; }
  static SnapshotError remote_resolver(std::string t) {
    return {Kind::kRemoteResolver, std::move(t)};
  }
  // `cause`, when not empty, says what the wait was for (the index lock and when it turns stale).
  static SnapshotError wait_timeout(std::chrono::nanoseconds waited, std::string cause = {}) {
    return {Kind::kWaitTimeout, waited, std::move(cause)};
  }

  Kind kind() const { return kind_; }
  // The carried text of a text-carrying kind, else empty.
  std::string_view text() const;

  // The display text, for instance "indexing parse error: empty manifest".
  std::string to_string() const;
  // The variant name with its carried value in parentheses, for instance IndexParse("x").
  std::string debug_string() const;
  // The display texts of the source chain, nearest first; empty without a source.
  std::vector<std::string> causes() const;

 private:
  using Payload =
      std::variant<std::monostate, std::string, core::DatasetLinkParseError,
                   manifest_store::ManifestStoreError, core::IoError, std::chrono::nanoseconds>;

  SnapshotError(Kind kind, Payload payload, std::string cause = {})
      : kind_(kind), payload_(std::move(payload)), cause_(std::move(cause)) {}

  Kind kind_;
  Payload payload_;
  std::string cause_;  // a wait time-out's and an unsupported base's only
};

// A duration in its compact unit form: "30s", "1.5s", "250ms", "12µs", "0ns"; fractions with the
// fewest digits that hold the value exactly.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace qz4::dataset
