#include "dataset/hf_resolver.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/manifest_record.h"
#include "core/text.h"
#include "dataset/canonical_manifest.h"

namespace qz4::dataset {
namespace {

constexpr std::string_view kPrefix = "hf://";

// The trimmed value of `name` when it is set, UTF-8 and not blank.
std::optional<std::string> usable_env(const EnvLookup& env, const char* name) {
  std::optional<std::string> value = core::trimmed_env(env, name);
  // A blank value counts as unset, so a QZ4_HF_TOKEN of spaces lets the search go on to HF_TOKEN.
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> hub_token(const EnvLookup& env) {
  // The order of the array is the order of precedence.
  for (const char* name : {"QZ4_HF_TOKEN", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN"}) {
    if (auto token = usable_env(env, name)) return token;
  }
  return std::nullopt;
}

std::optional<HfRepoType> repo_type_keyword(std::string_view segment) {
  if (segment == "model" || segment == "models") return HfRepoType::kModel;
  if (segment == "dataset" || segment == "datasets") return HfRepoType::kDataset;
  if (segment == "space" || segment == "spaces") return HfRepoType::kSpace;
  return std::nullopt;
}

// Gives at least one piece, even for empty input, and keeps empty ones: "a//b" yields "a", "" and
// "b". Callers skip the blanks. The pieces are views into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The bare std::unexpected converts to either result type used by the link parsers, so both can
// return it directly.
std::unexpected<SnapshotError> link_error(std::string text) {
  return std::unexpected(SnapshotError::hf_link_parse(std::move(text)));
}

// The revision named by the query, "main" when none; later keys replace earlier ones.
std::expected<std::string, SnapshotError> revision_of(std::optional<std::string_view> query) {
  std::string revision = "main";
  if (!query) return revision;
  // "rev=a&revision=b" gives "b", while "rev=a&rev=" fails, because an empty value is an error
  // even after a good one. Keys ignore case, and unknown keys are skipped.
  for (std::string_view piece : split(*query, '&')) {
    piece = core::trim(piece);
    if (piece.empty()) continue;
    // Only the first "=" separates, so "rev=a=b" names the revision "a=b". Without one, substr
    // takes the whole piece as the key, and a bare "rev" is reported as an empty value.
    const std::size_t eq = piece.find('=');
    const std::string key = core::ascii_lower(core::trim(piece.substr(0, eq)));
    if (key != "revision" && key != "rev") continue;
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : core::trim(piece.substr(eq + 1));
    if (value.empty()) return link_error("hf revision query value cannot be empty");
    revision = std::string(value);
  }
  return revision;
}

}  // namespace

std::expected<HfLinkSpec, SnapshotError> parse_hf_link(std::string_view base) {
  const std::string_view trimmed = core::trim(base);
  if (trimmed.size() < kPrefix.size() || !trimmed.starts_with(kPrefix)) {
    return link_error("expected hf:// prefix (got " + core::escape_quoted(base) + ")");
  }
  std::string_view rest = trimmed.substr(kPrefix.size());
  std::optional<std::string_view> query;
  // The query is cut off before the path is split, so a slash in a revision such as "?rev=a/b"
  // does not become a path segment.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  std::vector<std::string_view> segments;
  for (std::string_view segment : split(strip_slashes(rest), '/')) {
    if (!core::is_blank(segment)) segments.push_back(segment);
  }
  if (segments.empty()) return link_error("missing repo path (expected hf://<owner>/<repo>)");

  HfLinkSpec spec;
  std::size_t next = 0;
  if (auto type = repo_type_keyword(segments[0])) {
    spec.repo_type = *type;
    next = 1;
  }
  // The subtraction cannot wrap: there is at least one segment, and `next` is at most 1 here.
  if (segments.size() - next < 2) {
    return link_error("missing repo id (expected hf://<owner>/<repo>)");
  }
  spec.repo_id = std::string(segments[next]) + "/" + std::string(segments[next + 1]);
  next += 2;
  if (next < segments.size()) {
    std::string prefix(segments[next]);
    for (std::size_t i = next + 1; i < segments.size(); ++i) {
      prefix += '/';
      prefix += segments[i];
    }
    spec.path_prefix = std::move(prefix);
  }

  // Read last, so a fault in the path is reported ahead of an empty revision.
  auto revision = revision_of(query);
  if (!revision) return std::unexpected(std::move(revision.error()));
  spec.revision = std::move(*revision);
  return spec;
}

std::expected<IndexedManifest, SnapshotError> HfSourceResolver::index_manifest(
    std::string_view base, bool /*recursive*/, bool materialize) const {
  auto spec = parse_hf_link(base);
  if (!spec) return std::unexpected(std::move(spec.error()));

  std::optional<std::string> endpoint = usable_env(env_, "HF_ENDPOINT");
  // The chosen endpoint is passed as a view, so the local `endpoint` must live until create has
  // copied it.
  auto client = HfHubClient::create(endpoint ? *endpoint : kDefaultHfEndpoint, hub_token(env_));
  if (!client)
    return std::unexpected(SnapshotError::hf_index("hf api init failed: " + client.error()));

  auto listed = client->list_files(spec->repo_id, spec->repo_type, spec->revision);
  if (!listed)
    return std::unexpected(SnapshotError::hf_index("hf repo info failed: " + listed.error()));

  std::vector<std::string>& names = *listed;
  std::erase_if(names, [](const std::string& n) { return core::is_blank(n) || n.ends_with('/'); });
  // std::unique removes only neighbouring duplicates, so the sort must come first. The order is by
  // bytes: "a10" comes before "a2".
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (spec->path_prefix) {
    const std::string_view prefix = strip_slashes(*spec->path_prefix);
    // Keeps the file named exactly by the prefix and all that lies below it as a directory. The
    // prefix "data" keeps "data" and "data/x.bin" but drops "database.bin". The size is tested
    // before the byte after the prefix is read.
    std::erase_if(names, [prefix](std::string_view n) {
      return n != prefix &&
             !(n.starts_with(prefix) && n.size() > prefix.size() && n[prefix.size()] == '/');
    });
  }
  // Covers an empty repository as well as a prefix that matches nothing.
  if (names.empty()) {
    return std::unexpected(
        SnapshotError::hf_index("no files matched hf link " + core::escape_quoted(base)));
  }

  std::vector<core::ManifestRecord> records;
  records.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    core::ManifestRecord record;
    // Numbering the sorted names from 0 gives the unbroken sequence that the manifest parser
    // demands.
    record.sample_id = i;
    record.location =
        client->download_url(spec->repo_id, spec->repo_type, spec->revision, names[i]);
    if (auto valid = record.validate(); !valid) {
      return std::unexpected(SnapshotError::hf_index(std::string(core::to_string(valid.error()))));
    }
    // The manifest has no escaping and download_url copies the file name as given, so a tab in a
    // name would otherwise add a column to the row.
    if (!record.fits_one_row()) {
      return std::unexpected(
          SnapshotError::hf_index("download address must not contain a tab or line feed: " +
                                  core::escape_quoted(record.location)));
    }
    records.push_back(std::move(record));
  }
  // Rendered before the records are moved away in the next statement.
  std::string bytes = canonicalize_manifest_bytes(records);
  return indexed_manifest_from_bytes(std::move(records), std::move(bytes), materialize);
}

}  // namespace qz4::dataset
