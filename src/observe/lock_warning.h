// The warning for a lock that failed for a reason other than another holder, once per lock file
// and error.
#pragma once

#include <string_view>

namespace qz4::observe {

// Logs a WARN (target `target`) that locking `path` failed with `error` for a reason other than
// another holder (the file cannot be opened for writing, a descriptor the file system cannot lock
// through, no descriptors left), the first time this process sees `path` fail so, and again
// whenever its error changes: the caller fails or falls back, and a lock that keeps failing the
// same way at every attempt would drown the log.
void warn_lock_failed(std::string_view target, std::string_view path, std::string_view error);

// Test support: forgets what was warned about.
void reset_lock_warnings_for_testing();

}  // namespace qz4::observe
