// The parsed form of a dataset link: a dataset base with an optional "@refresh" or
// "@sha256:<hash>" suffix.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qz4::core {

enum class DatasetLinkParseError : std::uint8_t { kEmpty, kInvalidPinned };

// "empty dataset link" / "invalid pinned link; expected '@sha256:<hash>' suffix".
std::string_view to_string(DatasetLinkParseError e);
// The variant name: "Empty" / "InvalidPinned".
std::string_view debug_name(DatasetLinkParseError e);

struct DatasetLink {
  enum class Kind : std::uint8_t {
    kPlain,    // use the stored snapshot of `base`; index only when there is none
    kPinned,   // use exactly `manifest_hash`; never index
    kRefresh,  // index `base` anew
  };

  Kind kind = Kind::kPlain;
  std::string base;
  std::string manifest_hash;  // set for kPinned only

  static DatasetLink plain(std::string base) { return {Kind::kPlain, std::move(base), {}}; }
  static DatasetLink pinned(std::string base, std::string hash) {
    return {Kind::kPinned, std::move(base), std::move(hash)};
  }
  static DatasetLink refresh(std::string base) { return {Kind::kRefresh, std::move(base), {}}; }

  // Only the last "@" of the trimmed link can start a suffix, so a base may hold "@" while a
  // pinned hash never does. The pinned hash is taken as written; the store checks it on use.
  static std::expected<DatasetLink, DatasetLinkParseError> parse(std::string_view link);

  // "plain", "pinned" or "refresh".
  std::string_view mode() const;

  bool operator==(const DatasetLink&) const = default;
};

}  // namespace qz4::core
