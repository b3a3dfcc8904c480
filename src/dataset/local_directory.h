// The indexer of local directories (scheme "file", and every base without "://"): one record per
// regular file, or the directory's own precomputed manifest "_qz4/manifest.tsv". An optional video
// stage gives video files a decode hint with their codec and frame count, read by `ffprobe` or
// estimated from the file size.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dataset/canonical_manifest.h"
#include "dataset/indexed_manifest.h"
#include "dataset/snapshot_error.h"
#include "dataset/source_resolver.h"

namespace qz4::dataset {

class LocalDirectorySourceResolver : public SourceResolver {
 public:
  // `env` supplies QZ4_VIDEO_STAGE1_*; they are read once per indexing.
  explicit LocalDirectorySourceResolver(EnvLookup env = {}) : env_(std::move(env)) {}

  std::string_view scheme() const override { return "file"; }

  // Drops a leading "file://" (lower case only), refuses with IndexUnsupported carrying `base`
  // when the rest does not name a directory (symbolic links followed), then indexes it with
  // index_local_prefix and keeps or spools the manifest as `materialize` says.
  std::expected<IndexedManifest, SnapshotError> index_manifest(std::string_view base,
                                                               bool recursive,
                                                               bool materialize) const override;

 private:
  EnvLookup env_;
};

// Indexes the directory `dir` (trimmed of white space). When "<dir>/_qz4/manifest.tsv" exists its
// parsed canonical form is the result. Otherwise the directory is walked (sub-directories only
// when `recursive`), skipping every entry named "_qz4" or "shards" and every entry that is neither
// a regular file nor a directory (symbolic links included); the files are sorted component by
// component in byte order and numbered from 0, each located by its canonical absolute path.
// Logs "snapshot index summary" and "video stage1 metadata extraction summary" after a walk.
// Fails with IndexParse "local index produced zero files" when the walk finds nothing, and with
// IndexParse "indexed record invalid: ..." for a path holding a tab or a line feed, which a
// manifest row cannot carry.
std::expected<ParsedManifest, SnapshotError> index_local_prefix(std::string_view dir,
                                                                bool recursive,
                                                                const EnvLookup& env = {});

// True when the last component of `path` has a video extension (mp4, mov, avi, mkv, m4v, mpg,
// webm, mpeg), compared in ASCII lower case.
bool is_video_extension(std::string_view path);

}  // namespace qz4::dataset
