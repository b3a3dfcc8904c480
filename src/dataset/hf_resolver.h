// The indexer of Hugging Face Hub repositories (scheme "hf"): one record per file of the
// repository at a revision, optionally under a path, located by its download address. Nothing is
// downloaded.
//
//   hf://[model(s)|dataset(s)|space(s)/]<owner>/<name>[/<path prefix>][?rev=<revision>]
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dataset/hf_hub_client.h"
#include "dataset/indexed_manifest.h"
#include "dataset/snapshot_error.h"
#include "dataset/source_resolver.h"

namespace qz4::dataset {

struct HfLinkSpec {
  std::string repo_id;  // owner "/" name
  HfRepoType repo_type = HfRepoType::kDataset;
  std::string revision;                    // "main" unless the query names one
  std::optional<std::string> path_prefix;  // the segments after the name, joined with "/"

  bool operator==(const HfLinkSpec&) const = default;
};

// Parses an "hf://" base (trimmed first). Failures are HfLinkParse: "expected hf:// prefix (got
// <base quoted>)", "missing repo path (expected hf://<owner>/<repo>)", "missing repo id (expected
// hf://<owner>/<repo>)", "hf revision query value cannot be empty".
std::expected<HfLinkSpec, SnapshotError> parse_hf_link(std::string_view base);

class HfSourceResolver : public SourceResolver {
 public:
  // `env` supplies, at each indexing, the token (QZ4_HF_TOKEN, else HF_TOKEN, else
  // HUGGING_FACE_HUB_TOKEN: the first one set, UTF-8 and not blank, trimmed) and the hub
  // endpoint (HF_ENDPOINT, trimmed; default https://huggingface.co).
  explicit HfSourceResolver(EnvLookup env = {}) : env_(std::move(env)) {}

  std::string_view scheme() const override { return "hf"; }

  // `recursive` is ignored: a repository listing holds every file at every depth. Link faults
  // are HfLinkParse; hub failures and an empty selection are HfIndex. The token never appears in
  // an error text.
  std::expected<IndexedManifest, SnapshotError> index_manifest(std::string_view base,
                                                               bool recursive,
                                                               bool materialize) const override;

 private:
  EnvLookup env_;
};

}  // namespace qz4::dataset
