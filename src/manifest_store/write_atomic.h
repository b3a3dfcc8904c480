// Replaces a file so that readers see either its old or its new content, never a mix.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/file_ops.h"
#include "core/io_error.h"

namespace qz4::manifest_store {

// Writes `bytes` to "<name>.tmp.<pid>.<unix ms>" beside `path` (created exclusively, parent
// directories created with their ancestors), syncs it, renames it over `path` and syncs the
// directory (a sync the file system refuses is logged once and counts as done). A path without a
// parent gives the invalid-input error "path must have parent", a file name that is not UTF-8
// "bad filename". A temporary file left by a failed write or sync stays in place.
std::expected<void, core::IoError> write_atomic(const std::string& path, std::string_view bytes,
                                                core::FileOps& ops = core::FileOps::posix());

}  // namespace qz4::manifest_store
