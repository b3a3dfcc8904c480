#include "dataset/canonical_manifest.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "core/text.h"

namespace qz4::dataset {
namespace {

constexpr std::string_view kHeaderKey = "schema_version";
constexpr std::string_view kColumnsError =
    ": expected 5 columns (sample_id<TAB>location<TAB>byte_offset<TAB>byte_length<TAB>"
    "decode_hint)";

std::size_t decimal_len(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 10000; v /= 10000) n += 4;
  if (v >= 1000) return n + 3;
  if (v >= 100) return n + 2;
  if (v >= 10) return n + 1;
  return n;
}

SnapshotError line_error(std::uint64_t line_no, std::string_view what) {
  std::string text = "line ";
  core::append_u64(text, line_no);
  text.append(what);
  return SnapshotError::index_parse(std::move(text));
}

std::expected<void, SnapshotError> check_header(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected(SnapshotError::index_parse("manifest header missing schema_version"));
  }
  if (core::trim(line.substr(0, eq)) != kHeaderKey) {
    return std::unexpected(
        SnapshotError::index_parse("manifest header must be schema_version=<n>"));
  }
  const auto version = core::parse_u32(core::trim(line.substr(eq + 1)));
  if (!version) return std::unexpected(SnapshotError::index_parse("invalid schema_version"));
  if (*version != kManifestSchemaVersion) {
    return std::unexpected(
        SnapshotError::index_parse("unsupported schema_version " + std::to_string(*version)));
  }
  return {};
}

// Reads one record row into `record` (fresh); `line` has no trailing carriage returns and is
// neither blank nor a comment.
std::expected<void, SnapshotError> parse_row(std::string_view line, std::uint64_t line_no,
                                             core::ManifestRecord& record) {
  std::string_view fields[5];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    if (count == 5) return std::unexpected(line_error(line_no, kColumnsError));
    fields[count++] = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (count != 5) return std::unexpected(line_error(line_no, kColumnsError));

  const auto sample_id = core::parse_u64(core::trim(fields[0]));
  if (!sample_id) return std::unexpected(line_error(line_no, ": bad sample_id"));
  record.sample_id = *sample_id;
  record.location.assign(core::trim(fields[1]));
  if (const auto offset = core::trim(fields[2]); !offset.empty()) {
    record.byte_offset = core::parse_u64(offset);
    if (!record.byte_offset) return std::unexpected(line_error(line_no, ": bad byte_offset"));
  }
  if (const auto length = core::trim(fields[3]); !length.empty()) {
    record.byte_length = core::parse_u64(length);
    if (!record.byte_length) return std::unexpected(line_error(line_no, ": bad byte_length"));
  }
  if (const auto hint = core::trim(fields[4]); !hint.empty()) record.decode_hint.emplace(hint);
  if (auto valid = record.validate(); !valid) {
    std::string what = ": ";
    what.append(core::to_string(valid.error()));
    return std::unexpected(line_error(line_no, what));
  }
  return {};
}

// Stable sort by sample_id. Rows usually come in order, so that is checked first; otherwise the
// order is found on small (id, position) keys and the records are moved once each along the
// cycles of the permutation, instead of being shuffled around by a merge sort.
void sort_by_sample_id(std::vector<core::ManifestRecord>& records) {
  auto by_id = [](const core::ManifestRecord& a, const core::ManifestRecord& b) {
    return a.sample_id < b.sample_id;
  };
  if (std::is_sorted(records.begin(), records.end(), by_id)) return;
  std::vector<std::pair<std::uint64_t, std::size_t>> keys(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) keys[i] = {records[i].sample_id, i};
  std::sort(keys.begin(), keys.end());  // positions break ties, as a stable sort would
  std::vector<std::size_t> source(records.size());
  for (std::size_t i = 0; i < keys.size(); ++i) source[i] = keys[i].second;
  keys = {};
  for (std::size_t start = 0; start < records.size(); ++start) {
    if (source[start] == start) continue;
    core::ManifestRecord held = std::move(records[start]);
    std::size_t dst = start;
    while (true) {
      const std::size_t src = source[dst];
      source[dst] = dst;
      if (src == start) {
        records[dst] = std::move(held);
        break;
      }
      records[dst] = std::move(records[src]);
      dst = src;
    }
  }
}

}  // namespace

std::string canonicalize_manifest_bytes(std::span<const core::ManifestRecord> records) {
  // Sized exactly first, then written through a raw cursor: no regrowth however long the rows,
  // and no capacity check per field.
  std::size_t total = kHeaderKey.size() + 1 + decimal_len(kManifestSchemaVersion) + 1;
  for (const auto& r : records) {
    total += decimal_len(r.sample_id) + r.location.size() + 5;
    if (r.byte_offset) total += decimal_len(*r.byte_offset);
    if (r.byte_length) total += decimal_len(*r.byte_length);
    if (r.decode_hint) total += r.decode_hint->size();
  }
  std::string out;
  out.resize_and_overwrite(total, [&](char* p, std::size_t) {
    auto put = [&p](std::string_view s) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    auto put_u64 = [&p](std::uint64_t v) { p = std::to_chars(p, p + 20, v).ptr; };
    put(kHeaderKey);
    *p++ = '=';
    put_u64(kManifestSchemaVersion);
    *p++ = '\n';
    for (const auto& r : records) {
      put_u64(r.sample_id);
      *p++ = '\t';
      put(r.location);
      *p++ = '\t';
      if (r.byte_offset) put_u64(*r.byte_offset);
      *p++ = '\t';
      if (r.byte_length) put_u64(*r.byte_length);
      *p++ = '\t';
      if (r.decode_hint) put(*r.decode_hint);
      *p++ = '\n';
    }
    return total;
  });
  return out;
}

std::expected<ParsedManifest, SnapshotError> parse_canonical_manifest_tsv_bytes(
    std::string_view bytes) {
  if (const auto fault = core::check_utf8(bytes)) {
    return std::unexpected(
        SnapshotError::index_parse("manifest is not utf-8: " + fault->to_string()));
  }
  core::Lines lines(bytes);
  std::optional<std::string_view> header;
  while ((header = lines.next()) && core::is_blank(*header)) {
  }
  if (!header) return std::unexpected(SnapshotError::index_parse("empty manifest"));
  if (auto ok = check_header(*header); !ok) return std::unexpected(std::move(ok.error()));

  // The records grow with the rows read. Nothing is reserved from the line feeds ahead: blank
  // and comment lines are legal in any number and hold no record, so a manifest of them would
  // claim room for millions of records that never come.
  ParsedManifest out;
  std::uint64_t line_no = 1;
  while (auto line = lines.next()) {
    ++line_no;
    std::string_view row = *line;
    while (row.ends_with('\r')) row.remove_suffix(1);
    if (row.starts_with('#') || core::is_blank(row)) continue;
    // Parsed in place: no temporary record to move in, only the allocations of its own texts.
    if (auto ok = parse_row(row, line_no, out.records.emplace_back()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }

  auto canonical = sort_and_canonicalize(out.records);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  out.bytes = std::move(*canonical);
  return out;
}

std::expected<void, SnapshotError> ensure_sequential_sample_ids(
    std::span<const core::ManifestRecord> records) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].sample_id != i) {
      std::string text = "expected sample_id ";
      core::append_u64(text, i);
      text += " but found ";
      core::append_u64(text, records[i].sample_id);
      return std::unexpected(SnapshotError::dev_manifest_invariant(std::move(text)));
    }
  }
  return {};
}

std::expected<std::string, SnapshotError> sort_and_canonicalize(
    std::vector<core::ManifestRecord>& records) {
  sort_by_sample_id(records);
  if (auto ok = ensure_sequential_sample_ids(records); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return canonicalize_manifest_bytes(records);
}

}  // namespace qz4::dataset
