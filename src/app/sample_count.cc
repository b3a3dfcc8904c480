/*
 * Checks the whole buffer for UTF-8, then walks its lines once, skipping blank ones, requiring the
 * first other line to be the header and counting the rest.
 */
#include "app/sample_count.h"

#include "core/text.h"

namespace qz4::coordinator {

std::expected<std::uint64_t, std::string> count_samples_in_canonical_manifest_tsv(
    std::string_view bytes) {
  if (auto fault = core::check_utf8(bytes)) {
    return std::unexpected("manifest not utf-8: " + fault->to_string());
  }
  bool have_header = false;
  std::uint64_t count = 0;
  core::Lines lines(bytes);
  while (const auto next = lines.next()) {
    const std::string_view line = *next;
    if (core::is_blank(line)) continue;
    if (!have_header) {
      // Leading whitespace is trimmed for this test alone; a later schema_version= line counts as
      // a record.
      if (!core::trim_start(line).starts_with("schema_version=")) {
        return std::unexpected("manifest header missing schema_version");
      }
      have_header = true;
      continue;
    }
    if (count == UINT64_MAX) return std::unexpected("manifest row count overflow");
    ++count;
  }
  if (!have_header) return std::unexpected("empty manifest");
  return count;
}

}  // namespace qz4::coordinator
