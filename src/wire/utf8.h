// UTF-8 validation for string fields read off the wire.
#pragma once

#include <string_view>

namespace qz4::wire {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no stray or missing continuation bytes.
bool is_valid_utf8(std::string_view bytes);

}  // namespace qz4::wire
