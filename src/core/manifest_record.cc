/*
 * Checks a manifest record's fields and puts the failures into words: validate reports the first
 * broken rule as a ManifestRecordError, which to_string and debug_name turn into text, while
 * fits_one_row is a separate check that validate does not make.
 */
#include "core/manifest_record.h"

#include "core/text.h"

namespace qz4::core {

std::string_view to_string(ManifestRecordError e) {
  switch (e) {
    case ManifestRecordError::kEmptyLocation:
      return "location must be non-empty";
    case ManifestRecordError::kPartialByteRange:
      return "byte_offset and byte_length must be set together (both Some or both None)";
    case ManifestRecordError::kZeroByteLength:
      return "byte_length must be > 0 when byte range is specified";
  }
  // Reached only by a value outside the enum, which gets an empty text.
  return {};
}

std::string_view debug_name(ManifestRecordError e) {
  switch (e) {
    case ManifestRecordError::kEmptyLocation:
      return "EmptyLocation";
    case ManifestRecordError::kPartialByteRange:
      return "PartialByteRange";
    case ManifestRecordError::kZeroByteLength:
      return "ZeroByteLength";
  }
  return {};
}

std::expected<void, ManifestRecordError> ManifestRecord::validate() const {
  if (is_blank(location)) return std::unexpected(ManifestRecordError::kEmptyLocation);
  if (byte_offset.has_value() != byte_length.has_value()) {
    return std::unexpected(ManifestRecordError::kPartialByteRange);
  }
  // An absent length compares unequal to 0, so a record without a byte range passes.
  if (byte_length == std::uint64_t{0}) return std::unexpected(ManifestRecordError::kZeroByteLength);
  return {};
}

bool ManifestRecord::fits_one_row() const {
  return location.find_first_of("\t\n") == std::string::npos &&
         (!decode_hint || decode_hint->find_first_of("\t\n") == std::string::npos);
}

}  // namespace qz4::core
