/*
 * Parses a dataset link into its base and mode, and names modes and errors as text. Parsing trims
 * the link, looks only at what follows the last "@", and falls back to a plain link when that is
 * no known suffix.
 */
#include "core/dataset_link.h"

#include "core/text.h"

namespace qz4::core {

std::string_view to_string(DatasetLinkParseError e) {
  switch (e) {
    case DatasetLinkParseError::kEmpty:
      return "empty dataset link";
    case DatasetLinkParseError::kInvalidPinned:
      return "invalid pinned link; expected '@sha256:<hash>' suffix";
  }
  // Reached only for a value outside the enumerators; it gives an empty text.
  return {};
}

std::string_view debug_name(DatasetLinkParseError e) {
  switch (e) {
    case DatasetLinkParseError::kEmpty:
      return "Empty";
    case DatasetLinkParseError::kInvalidPinned:
      return "InvalidPinned";
  }
  return {};
}

std::expected<DatasetLink, DatasetLinkParseError> DatasetLink::parse(std::string_view link) {
  static constexpr std::string_view kRefresh = "refresh";
  static constexpr std::string_view kPinnedPrefix = "sha256:";

  const std::string_view trimmed = trim(link);
  if (trimmed.empty()) return std::unexpected(DatasetLinkParseError::kEmpty);

  const std::size_t at = trimmed.rfind('@');
  if (at == std::string_view::npos) return plain(std::string(trimmed));

  const std::string_view base = trimmed.substr(0, at);
  const std::string_view suffix = trimmed.substr(at + 1);
  // The match is exact and case-sensitive. The base is not trimmed again and may be empty.
  if (suffix == kRefresh) return refresh(std::string(base));
  if (suffix.starts_with(kPinnedPrefix)) {
    const std::string_view hash = suffix.substr(kPinnedPrefix.size());
    if (hash.empty()) return std::unexpected(DatasetLinkParseError::kInvalidPinned);
    return pinned(std::string(base), std::string(hash));
  }
  // An unknown suffix belongs to the name: "/d@v1" stays whole as a plain base, with no error.
  return plain(std::string(trimmed));
}

std::string_view DatasetLink::mode() const {
  switch (kind) {
    case Kind::kPlain:
      return "plain";
    case Kind::kPinned:
      return "pinned";
    case Kind::kRefresh:
      return "refresh";
  }
  return {};
}

}  // namespace qz4::core
