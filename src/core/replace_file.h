// Replacing a file whole so that readers see its old or its new content, never a mix, and the new
// content survives a power failure once the replacement has returned.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/file_ops.h"
#include "core/io_error.h"

namespace qz4::core {

// Whatever a caller's step wants kept alive for a while (a lock); may be empty.
using Hold = std::shared_ptr<void>;
// A caller's step: a hold, or a text that fails the replacement.
using ReplaceStep = std::function<std::expected<Hold, std::string>()>;

// The caller's part of a replacement.
struct ReplaceSteps {
  // Runs once the temporary file exists, before its first byte; its hold is kept until the file
  // is renamed or removed.
  ReplaceStep on_created;
  // Runs right before the rename and may refuse it; its hold is kept until the rename is done,
  // so that what it checked cannot change before the file is replaced.
  ReplaceStep before_rename;
  // Whether a replacement that fails before its rename removes the temporary file it created.
  bool remove_on_failure = false;
  // Whether the replacement syncs the directory after the rename. A caller that holds a lock
  // through the replacement and may let it go first syncs it itself (sync_parent_dir) before it
  // relies on the new content.
  bool sync_dir = true;
};

// Why a replacement failed: the failed call's error or a step's text, and whether the rename had
// already happened (then only the directory sync failed, and `path` may already read as new).
struct ReplaceFailure {
  std::variant<IoError, std::string> cause;
  bool renamed = false;

  // The error's text, or the step's text.
  std::string to_string() const;
  // The error, or the step's text as an invalid-input fault.
  IoError io_error() const;
};

// Replaces the file `path` with `bytes`: writes them to the file `tmp` (opened through
// open_regular() with `create_flags` added to O_WRONLY, mode 0666 before the umask: anything but
// a regular file there fails at once), syncs and closes it
// (where a network file system reports deferred write errors), renames it over `path` and syncs
// the directory. Fails at the first failed step, leaving `path` as it was unless `renamed` says
// otherwise. Succeeds with how the directory sync went (a file system may refuse to sync a
// directory; see DirSync).
std::expected<DirSync, ReplaceFailure> replace_file_durably(FileOps& ops, const std::string& tmp,
                                                            const std::string& path,
                                                            std::string_view bytes,
                                                            int create_flags,
                                                            const ReplaceSteps& steps = {});

}  // namespace qz4::core
