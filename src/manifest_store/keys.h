// Names inside the manifest store: the key rule for path components and the intent key of a
// dataset base.
#pragma once

#include <string>
#include <string_view>

namespace qz4::manifest_store {

// A manifest hash or intent key is used as one path component, unchanged. It is valid when,
// trimmed of white space, it is non-empty and it holds no "/", "\", NUL or "..".
bool validate_key_component(std::string_view key);

// "sha256_" + sha256_hex of `base` trimmed of white space and then of every trailing "/", so
// the spellings of one base share one key.
std::string intent_key_for_base(std::string_view base);

}  // namespace qz4::manifest_store
