// The number of records of a canonical manifest, for the job's sample count.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qz4::coordinator {

// Counts the non-blank lines after the "schema_version=" header. Columns and ids are not
// examined. Fails with a plain message.
std::expected<std::uint64_t, std::string> count_samples_in_canonical_manifest_tsv(
    std::string_view bytes);

}  // namespace qz4::coordinator
