// The error of every manifest-store operation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
    kIo,               // carries the I/O error, which is also its source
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
  static ManifestStoreError io(core::IoError err) {
    ManifestStoreError e{Kind::kIo, {}};
    e.io_ = std::move(err);
    return e;
  }

  Kind kind() const { return kind_; }
  // The carried text of kNotFound, kHashCollision and kUnsupportedRoot.
  const std::string& text() const { return text_; }
  // The carried I/O error of kIo, which is also the source of the error.
  const std::optional<core::IoError>& io_error() const { return io_; }

  // The display text, for instance "manifest not found: <hash>".
  std::string to_string() const;
  // The variant name, for instance "NotFound".
  std::string_view debug_name() const;
  // The variant name with its carried value, for instance NotFound("<hash>").
  std::string debug_string() const;

  bool operator==(const ManifestStoreError&) const = default;

 private:
  ManifestStoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<core::IoError> io_;
};

// `err` as the failure of a store operation.
std::unexpected<ManifestStoreError> io_error(core::IoError err);

}  // namespace qz4::manifest_store
