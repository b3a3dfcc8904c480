/*
 * Replaces a file's content by writing a temporary file beside it and renaming that over the path.
 * The path is checked before anything is created, so a rejected one leaves no directories behind.
 */
#include "manifest_store/write_atomic.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/replace_file.h"
#include "core/text.h"
#include "observe/dir_sync_warning.h"

namespace qz4::manifest_store {

std::expected<void, core::IoError> write_atomic(const std::string& path, std::string_view bytes,
                                                core::FileOps& ops) {
  const auto parent = core::parent_dir(path);
  if (!parent) return std::unexpected(core::IoError::invalid_input("path must have parent"));
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // For "/a/b/" the loop above leaves "/a/b", and this leaves "b".
  name = name.substr(name.rfind('/') + 1);  // npos + 1 == 0
  // check_utf8 yields a value when the name is not valid UTF-8, so a true result means rejection.
  if (name == "." || name == ".." || core::check_utf8(name)) {
    return std::unexpected(core::IoError::invalid_input("bad filename"));
  }
  if (auto made = core::create_dir_all(ops, *parent); !made) return made;

  std::string tmp_name(name);
  tmp_name += ".tmp.";
  tmp_name += std::to_string(::getpid());
  tmp_name += '.';
  tmp_name += std::to_string(core::unix_time_ms());
  const std::string tmp = core::join_path(*parent, tmp_name);

  // Exclusive: the name is this process's own for this moment, and a file in its way is no
  // earlier write of ours to overwrite.
  auto replaced = core::replace_file_durably(ops, tmp, path, bytes, O_CREAT | O_EXCL);
  if (!replaced) return std::unexpected(replaced.error().io_error());
  // A refused directory sync comes after the rename: the new content is in place, so it is
  // reported and the call succeeds.
  if (replaced->refused) {
    observe::warn_dir_sync_refused(replaced->dir, replaced->refused->to_string());
  }
  return {};
}

}  // namespace qz4::manifest_store
