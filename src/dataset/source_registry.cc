// Picking the indexer of a dataset base by its URL scheme. with_defaults and
// with_env_remote_fallback are defined beside the indexers and the remote resolver they add.
#include <string>
#include <string_view>

#include "core/text.h"
#include "dataset/remote_resolver.h"
#include "dataset/source_resolver.h"

namespace qz4::dataset {
namespace {

// The text before the first "://", trimmed and lowered; "file" for a base without one.
std::string scheme_of(std::string_view trimmed_base) {
  const std::size_t sep = trimmed_base.find("://");
  if (sep == std::string_view::npos) return "file";
  return core::ascii_lower(core::trim(trimmed_base.substr(0, sep)));
}

}  // namespace

void SourceResolverRegistry::register_resolver(std::shared_ptr<const SourceResolver> resolver) {
  if (resolver == nullptr) return;
  resolvers_.insert_or_assign(core::ascii_lower(resolver->scheme()), std::move(resolver));
}

std::expected<IndexedManifest, SnapshotError> SourceResolverRegistry::index_manifest_for_base(
    std::string_view base, bool recursive, bool materialize, bool refresh) const {
  const std::string_view trimmed = core::trim(base);
  const std::string scheme = scheme_of(trimmed);
  // The indexer gets the base as written (scheme letter case included); only the key is lowered.
  if (auto it = resolvers_.find(scheme); it != resolvers_.end()) {
    return it->second->index_manifest(trimmed, recursive, materialize);
  }
  if (remote_ != nullptr) return remote_->index_remote(trimmed, recursive, materialize, refresh);
  std::string text(trimmed);
  text += " (scheme=";
  text += scheme;
  text += "; configure QZ4_SOURCE_RESOLVER_URL for remote source adapters)";
  return std::unexpected(SnapshotError::index_unsupported(std::move(text)));
}

}  // namespace qz4::dataset
