/*
 * Turns a snapshot error into its display text, its debug text and its list of causes. Each form
 * switches on the kind and then reads the payload alternative that the kind's factory stored, so
 * the two must agree: std::get throws std::bad_variant_access on a mismatch. The display and debug
 * texts both start from one table of names and lead-ins. Durations go through format_duration(),
 * which works in integers so that no digit is rounded.
 */
#include "dataset/snapshot_error.h"

#include "core/text.h"

namespace qz4::dataset {
namespace {

// Both views point at string literals, so an entry owns nothing and can be copied freely.
struct KindInfo {
  std::string_view name;
  std::string_view lead_in;  // the display text before the carried value
};

KindInfo info(SnapshotError::Kind kind) {
  using K = SnapshotError::Kind;
  // There is no default case, which lets the compiler warn when a new kind has no entry.
  switch (kind) {
    case K::kLink:
      return {"Link", "dataset link parse error: "};
    case K::kStore:
      return {"Store", "manifest store error: "};
    case K::kDevManifestPathRequired:
      return {"DevManifestPathRequired", "dev manifest path is required to create a new snapshot"};
    case K::kDevManifestIo:
      return {"DevManifestIo", "dev manifest read error: "};
    case K::kDevManifestParse:
      return {"DevManifestParse", "dev manifest parse error: "};
    case K::kDevManifestInvariant:
      return {"DevManifestInvariant", "dev manifest invariant violated: "};
    case K::kIndexUnsupported:
      return {"IndexUnsupported", "indexing is not supported for dataset link base: "};
    case K::kIndexIo:
      return {"IndexIo", "indexing IO error: "};
    case K::kIndexParse:
      return {"IndexParse", "indexing parse error: "};
    case K::kS3FeatureRequired:
      // The parenthesis opened here is closed in to_string(), after the base has been appended;
      // change the two together.
      return {"S3FeatureRequired", "s3 indexing requires feature 's3' (dataset base: "};
    case K::kS3Index:
      return {"S3Index", "s3 indexing failed: "};
    case K::kHfLinkParse:
      return {"HfLinkParse", "hf link parse error: "};
    case K::kHfIndex:
      return {"HfIndex", "hf indexing failed: "};
    case K::kRemoteResolver:
      return {"RemoteResolver", "remote source resolver failed: "};
    case K::kWaitTimeout:
      return {"WaitTimeout", "snapshot wait timed out after "};
  }
  // Reached only by a value outside the enumerators; the name and the lead-in are then empty.
  return {};
}

// Appends `frac` (below 10 * `divisor`) as a decimal fraction with no trailing zeros.
void append_fraction(std::string& out, std::uint64_t frac, std::uint64_t divisor) {
  // A whole value gets no decimal point: "30s", not "30.s".
  if (frac == 0) return;
  out.push_back('.');
  // Each pass emits one digit and moves to the next lower place, so leading zeros come out by
  // themselves. With `frac` 1 and `divisor` 100'000'000 it writes eight zeros and then 1; with
  // 500'000'000 it writes 5 and stops, as nothing remains.
  while (frac != 0 && divisor != 0) {
    out.push_back(static_cast<char>('0' + frac / divisor));
    frac %= divisor;
    divisor /= 10;
  }
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // A negative duration is shown as "0ns".
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  const std::uint64_t secs = ns / 1'000'000'000;
  const std::uint64_t sub = ns % 1'000'000'000;
  std::string out;
  if (secs > 0) {
    out = std::to_string(secs);
    // The divisor is a tenth of the unit in nanoseconds, the weight of the first digit after the
    // point.
    append_fraction(out, sub, 100'000'000);
    out += "s";
  } else if (sub >= 1'000'000) {
    out = std::to_string(sub / 1'000'000);
    // For 1'000'001ns the whole part is 1 and the rest 1, which gives "1.000001ms".
    append_fraction(out, sub % 1'000'000, 100'000);
    out += "ms";
  } else if (sub >= 1'000) {
    out = std::to_string(sub / 1'000);
    append_fraction(out, sub % 1'000, 100);
    out += "\u00b5s";
  } else {
    out = std::to_string(sub) + "ns";
  }
  return out;
}

// The view points into payload_, so it must not outlive this error or an assignment to it.
std::string_view SnapshotError::text() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}

std::string SnapshotError::to_string() const {
  std::string out(info(kind_).lead_in);
  switch (kind_) {
    case Kind::kLink:
      out += core::to_string(std::get<core::DatasetLinkParseError>(payload_));
      break;
    case Kind::kStore:
      out += std::get<manifest_store::ManifestStoreError>(payload_).to_string();
      break;
    case Kind::kDevManifestPathRequired:
      break;
    case Kind::kDevManifestIo:
      out += std::get<core::IoError>(payload_).to_string();
      break;
    case Kind::kWaitTimeout:
      out += format_duration(std::get<std::chrono::nanoseconds>(payload_));
      break;
    case Kind::kS3FeatureRequired:
      out += text();
      out += ")";
      break;
    // The kinds left over carry a string. A new kind with another payload needs its own case,
    // because text() would return an empty view and the value would vanish from the message.
    default:
      out += text();
      break;
  }
  return out;
}

std::string SnapshotError::debug_string() const {
  std::string out(info(kind_).name);
  switch (kind_) {
    case Kind::kDevManifestPathRequired:
      return out;
    case Kind::kLink:
      return out + "(" +
             std::string(core::debug_name(std::get<core::DatasetLinkParseError>(payload_))) + ")";
    case Kind::kStore:
      return out + "(" + std::get<manifest_store::ManifestStoreError>(payload_).debug_string() +
             ")";
    case Kind::kDevManifestIo:
      // Quoted and escaped like plain text, whereas a store error above supplies its own nested
      // debug form.
      return out + "(" + core::escape_quoted(std::get<core::IoError>(payload_).to_string()) + ")";
    case Kind::kWaitTimeout:
      return out + "(" + format_duration(std::get<std::chrono::nanoseconds>(payload_)) + ")";
    default:
      return out + "(" + core::escape_quoted(text()) + ")";
  }
}

std::vector<std::string> SnapshotError::causes() const {
  switch (kind_) {
    case Kind::kLink:
      return {std::string(core::to_string(std::get<core::DatasetLinkParseError>(payload_)))};
    case Kind::kStore: {
      const auto& store = std::get<manifest_store::ManifestStoreError>(payload_);
      std::vector<std::string> out{store.to_string()};
      // The store error's own text goes first and its causes follow, which keeps the chain nearest
      // first.
      for (std::string& cause : store.causes()) out.push_back(std::move(cause));
      return out;
    }
    case Kind::kDevManifestIo:
      return {std::get<core::IoError>(payload_).to_string()};
    case Kind::kWaitTimeout:
    case Kind::kIndexUnsupported:
      // An empty cause_ means no cause was given, so the list is empty rather than holding one
      // blank entry.
      if (cause_.empty()) return {};
      return {cause_};
    default:
      return {};
  }
}

}  // namespace qz4::dataset
