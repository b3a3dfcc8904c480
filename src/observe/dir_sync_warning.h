// The warning for a file system that refuses to sync directories, once per directory.
#pragma once

#include <string_view>

namespace qz4::observe {

// Logs a WARN (target qz4_coordinator) that the file system refused to sync `dir`, with the
// refusal's `error` text, the first time this process sees `dir` refused: the refusal is a
// property of the file system, and repeating it at every save would drown the log.
void warn_dir_sync_refused(std::string_view dir, std::string_view error);

// Test support: forgets which directories were warned about.
void reset_dir_sync_warnings_for_testing();

}  // namespace qz4::observe
