// SHA-256 (FIPS 180-4) as 64 lower-case hexadecimal digits: the name of a canonical manifest.
#pragma once

#include <string>
#include <string_view>

namespace qz4::manifest_store {

std::string sha256_hex(std::string_view bytes);

}  // namespace qz4::manifest_store
