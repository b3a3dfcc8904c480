#include "manifest_store/keys.h"

#include "core/text.h"
#include "manifest_store/sha256.h"

namespace qz4::manifest_store {

bool validate_key_component(std::string_view key) {
  if (core::is_blank(key)) return false;
  // A NUL would end the path handed to the system there, so "a\0b" would name the file "a".
  return key.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         key.find("..") == std::string_view::npos;
}

std::string intent_key_for_base(std::string_view base) {
  std::string_view normalized = core::trim(base);
  while (!normalized.empty() && normalized.back() == '/') normalized.remove_suffix(1);
  return "sha256_" + sha256_hex(normalized);
}

}  // namespace qz4::manifest_store
