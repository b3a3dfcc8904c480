/*
 * Counts the data rows of a manifest held in memory, in one pass over its lines. The first
 * non-blank line must be the header and is not counted; each later non-blank line counts as one
 * row, whatever its columns hold.
 */
#include "coordinator/sample_count.h"

#include "core/text.h"

namespace qz4::coordinator {

namespace {

// ASCII white space only: a line holding just a no-break space is not blank here and counts as a
// row.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<std::uint64_t, std::string> count_samples_in_canonical_manifest_tsv(
    std::string_view bytes) {
  if (auto fault = core::check_utf8(bytes)) {
    return std::unexpected("manifest not utf-8: " + fault->to_string());
  }
  bool have_header = false;
  std::uint64_t count = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    std::string_view line =
        bytes.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a newline is still handled, and moving to the end of the input stops the
    // loop after it.
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (trim(line).empty()) continue;
    if (!have_header) {
      if (!trim_start(line).starts_with("schema_version=")) {
        return std::unexpected("manifest header missing schema_version");
      }
      have_header = true;
      continue;
    }
    if (count == UINT64_MAX) return std::unexpected("manifest row count overflow");
    ++count;
  }
  // Reached with no header for empty or all-blank input. A header alone is valid and gives 0.
  if (!have_header) return std::unexpected("empty manifest");
  return count;
}

}  // namespace qz4::coordinator
