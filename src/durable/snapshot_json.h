// Pieces of the snapshot document's JSON form shared by its writer and its reader.
#pragma once

#include <string>
#include <string_view>

namespace qz4::coordinator {

// Appends `s` as a JSON string: quote and reverse solidus escaped, the five control characters
// with short escapes take them, every other control character "\u00xx" in lower case; all other
// bytes, non-ASCII included, as they are.
void put_json_string(std::string& out, std::string_view s);

}  // namespace qz4::coordinator
