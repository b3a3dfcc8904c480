// The indexer of one URL scheme, and the registry that picks the indexer for a dataset base.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/env.h"
#include "dataset/indexed_manifest.h"
#include "dataset/snapshot_error.h"

namespace qz4::dataset {

// Reads one environment variable; nullopt when unset. An empty function means the process
// environment.
using core::EnvLookup;

// Indexers hold no data and may be called from any thread.
class SourceResolver {
 public:
  virtual ~SourceResolver() = default;
  // The scheme this indexer serves, a fixed text.
  virtual std::string_view scheme() const = 0;
  virtual std::expected<IndexedManifest, SnapshotError> index_manifest(std::string_view base,
                                                                       bool recursive,
                                                                       bool materialize) const = 0;
};

class RemoteHttpSourceResolver;

class SourceResolverRegistry {
 public:
  // The "s3", "file" and "hf" indexers, no remote fallback.
  static SourceResolverRegistry with_defaults();

  // Stores `resolver` under its scheme in ASCII lower case, replacing one stored there.
  void register_resolver(std::shared_ptr<const SourceResolver> resolver);

  // Adds the remote resolver configured by the environment, if any.
  SourceResolverRegistry with_env_remote_fallback() &&;
  void set_remote(std::shared_ptr<const RemoteHttpSourceResolver> remote) {
    remote_ = std::move(remote);
  }

  // The single entry point for indexing a base; `refresh` matters only to the remote fallback.
  std::expected<IndexedManifest, SnapshotError> index_manifest_for_base(std::string_view base,
                                                                        bool recursive,
                                                                        bool materialize,
                                                                        bool refresh) const;

 private:
  std::map<std::string, std::shared_ptr<const SourceResolver>, std::less<>> resolvers_;
  std::shared_ptr<const RemoteHttpSourceResolver> remote_;
};

// Registered for "s3": always refuses with S3FeatureRequired carrying the base.
class S3PrefixSourceResolver : public SourceResolver {
 public:
  std::string_view scheme() const override { return "s3"; }
  std::expected<IndexedManifest, SnapshotError> index_manifest(std::string_view base, bool,
                                                               bool) const override {
    return std::unexpected(SnapshotError::s3_feature_required(std::string(base)));
  }
};

}  // namespace qz4::dataset
