// The indexers every coordinator knows.
#include "dataset/hf_resolver.h"
#include "dataset/local_directory.h"
#include "dataset/source_resolver.h"

namespace qz4::dataset {

// The key is taken from each indexer's own scheme(), so the order of these calls would matter only
// if two shared a scheme: the later would win.
SourceResolverRegistry SourceResolverRegistry::with_defaults() {
  SourceResolverRegistry registry;
  registry.register_resolver(std::make_shared<const S3PrefixSourceResolver>());
  registry.register_resolver(std::make_shared<const LocalDirectorySourceResolver>());
  registry.register_resolver(std::make_shared<const HfSourceResolver>());
  return registry;
}

}  // namespace qz4::dataset
