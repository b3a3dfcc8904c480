// Creating files that must appear complete and must never replace an existing file: stored
// manifests and lock files. Internal to the store.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/file_ops.h"
#include "core/io_error.h"
#include "manifest_store/manifest_store_error.h"

namespace qz4::manifest_store {

// A fresh name in `dir` for a short-lived file. It contains "..", which no valid key can, so it
// never clashes with a stored manifest, a pointer or a lock file.
std::string scratch_path(std::string_view dir, std::string_view purpose);

struct Published {
  bool created = false;  // false: `target` already existed and was left alone
  core::ScopedFd fd;     // when created: the new file, still open (pins its identity)
  core::FileId id;       // when created: the identity of the new file
};

// Writes a new file under a scratch name in `dir` through `fill`, syncs it and links it to
// `target`, so `target` appears only complete and an existing `target` is never replaced. The
// scratch name is removed in every case, so a failure leaves nothing behind.
std::expected<Published, core::IoError> publish_new_file(
    core::FileOps& ops, const std::string& dir, const std::string& target,
    const std::function<std::expected<void, core::IoError>(int fd)>& fill);

enum class RemoveOutcome {
  kRemoved,  // `path` named the expected file, which is gone now
  kGone,     // nothing was at `path`
  kOther,    // `path` names another file, which was left alone
};

// Removes `path` only while it still names the file `expected` (which the caller keeps open, so
// that its identity cannot be reused). Every such removal in `dir` holds an exclusive flock on
// the file "..remove.lock" in `dir` (created when missing, never removed): since creation never
// replaces a file and removal is serialized, the file cannot change between the check and the
// unlink. The flock goes with the process, so a crash never leaves it behind. Where the file
// system refuses the flock (ENOLCK, EOPNOTSUPP) the removal goes on with the identity check
// alone, and the first refusal is logged at WARN. A lock busy for 10 s fails with EWOULDBLOCK.
// A failure is a kIo error naming the file it hit: "..remove.lock" or `path`.
std::expected<RemoveOutcome, ManifestStoreError> remove_if_same(core::FileOps& ops,
                                                                const std::string& dir,
                                                                const std::string& path,
                                                                core::FileId expected);

// Test support: lets the next refusal of the removals' lock be logged again.
void reset_removal_lock_warning_for_testing();

}  // namespace qz4::manifest_store
