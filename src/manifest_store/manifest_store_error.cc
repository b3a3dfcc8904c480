/*
 * Turns a store error into text in three forms: a display sentence, the variant name with its
 * carried value, and the list of source texts. The kind decides which carried field is read. The
 * path of an I/O error comes out through causes() alone, so a log line built from the display text
 * does not say which file failed.
 */
#include "manifest_store/manifest_store_error.h"

#include <utility>

#include "core/text.h"

namespace qz4::manifest_store {

std::string ManifestStoreError::to_string() const {
  switch (kind_) {
    case Kind::kInvalidManifestHash:
      return "invalid manifest_hash";
    case Kind::kInvalidIntentKey:
      return "invalid intent_key";
    case Kind::kNotFound:
      return "manifest not found: " + text_;
    case Kind::kHashCollision:
      return "manifest bytes do not match existing content for hash " + text_;
    case Kind::kUnsupportedRoot:
      return "unsupported manifest_store root: " + text_;
    case Kind::kIo:
      return "io error: " + (io_ ? io_->to_string() : std::string());
  }
  // The switch has no default, so a compiler that checks enum switches can point out a kind added
  // without its text.
  return {};
}

std::string_view ManifestStoreError::debug_name() const {
  switch (kind_) {
    case Kind::kInvalidManifestHash:
      return "InvalidManifestHash";
    case Kind::kInvalidIntentKey:
      return "InvalidIntentKey";
    case Kind::kNotFound:
      return "NotFound";
    case Kind::kHashCollision:
      return "HashCollision";
    case Kind::kUnsupportedRoot:
      return "UnsupportedRoot";
    case Kind::kIo:
      return "Io";
  }
  return {};
}

// The quotes come from escape_quoted, not from the literals here: hash h gives NotFound("h").
std::string ManifestStoreError::debug_string() const {
  std::string out(debug_name());
  switch (kind_) {
    case Kind::kNotFound:
    case Kind::kUnsupportedRoot:
      return out + "(" + core::escape_quoted(text_) + ")";
    case Kind::kHashCollision:
      return out + " { hash: " + core::escape_quoted(text_) + " }";
    case Kind::kIo:
      return out + "(" + core::escape_quoted(io_ ? io_->to_string() : std::string()) + ")";
    default:
      return out;
  }
}

std::vector<std::string> ManifestStoreError::causes() const {
  if (kind_ != Kind::kIo || !io_) return {};
  if (path_.empty()) return {io_->to_string()};
  // POSIX paths are plain bytes, so the path is decoded leniently before it joins text meant for
  // people.
  return {core::decode_utf8_lossy(path_) + ": " + io_->to_string()};
}

std::unexpected<ManifestStoreError> io_error(core::IoError err, std::string path) {
  return std::unexpected(ManifestStoreError::io(std::move(err), std::move(path)));
}

}  // namespace qz4::manifest_store
