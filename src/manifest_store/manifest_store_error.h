// The error of every manifest-store operation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io_error.h"

namespace qz4::manifest_store {

class ManifestStoreError {
 public:
  enum class Kind : std::uint8_t {
    kInvalidManifestHash,
    kInvalidIntentKey,
    kNotFound,         // carries the hash asked for
    kHashCollision,    // carries the hash
    kUnsupportedRoot,  // carries a text
    kIo,               // carries the I/O error, which is also its source, and the path it hit
  };

  static ManifestStoreError invalid_manifest_hash() { return {Kind::kInvalidManifestHash, {}}; }
  static ManifestStoreError invalid_intent_key() { return {Kind::kInvalidIntentKey, {}}; }
  static ManifestStoreError not_found(std::string hash) {
    return {Kind::kNotFound, std::move(hash)};
  }
  static ManifestStoreError hash_collision(std::string hash) {
    return {Kind::kHashCollision, std::move(hash)};
  }
  static ManifestStoreError unsupported_root(std::string text) {
    return {Kind::kUnsupportedRoot, std::move(text)};
  }
  // `path`: the file or directory the failed operation worked on (empty when unknown). The
  // display text leaves it out; causes() names it.
  static ManifestStoreError io(core::IoError err, std::string path = {}) {
    ManifestStoreError e{Kind::kIo, {}};
    e.io_ = std::move(err);
    e.path_ = std::move(path);
    return e;
  }

  Kind kind() const { return kind_; }
  // The carried text of kNotFound, kHashCollision and kUnsupportedRoot.
  const std::string& text() const { return text_; }
  // The carried I/O error of kIo, which is also the source of the error.
  const std::optional<core::IoError>& io_error() const { return io_; }
  // The path a kIo error hit, empty when unknown.
  const std::string& path() const { return path_; }

  // The display text, for instance "manifest not found: <hash>".
  std::string to_string() const;
  // The variant name, for instance "NotFound".
  std::string_view debug_name() const;
  // The variant name with its carried value, for instance NotFound("<hash>").
  std::string debug_string() const;
  // The display texts of the source chain, nearest first: for kIo the I/O error, after the path it
  // hit ("<path>: <I/O error>"); empty for the other kinds.
  std::vector<std::string> causes() const;

  bool operator==(const ManifestStoreError&) const = default;

 private:
  ManifestStoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<core::IoError> io_;
  std::string path_;
};

// `err`, met at `path`, as the failure of a store operation.
std::unexpected<ManifestStoreError> io_error(core::IoError err, std::string path);

}  // namespace qz4::manifest_store
