#include "core/replace_file.h"

#include <fcntl.h>

#include <utility>

namespace qz4::core {
namespace {

std::unexpected<ReplaceFailure> failed(IoError err, bool renamed = false) {
  return std::unexpected(ReplaceFailure{std::move(err), renamed});
}

std::unexpected<ReplaceFailure> refused(std::string why) {
  return std::unexpected(ReplaceFailure{std::move(why), false});
}

// Everything up to and including the rename; `created` is set once `tmp` exists.
std::expected<void, ReplaceFailure> write_and_rename(FileOps& ops, const std::string& tmp,
                                                     const std::string& path,
                                                     std::string_view bytes, int create_flags,
                                                     const ReplaceSteps& steps, bool& created,
                                                     Hold& created_hold) {
  // Never waits: a FIFO left at the temporary name would hold the open until a reader came, and
  // with it whatever the caller holds (the leader lease's locks).
  auto fd = open_regular(ops, tmp, O_WRONLY | create_flags, 0666);
  if (!fd) return failed(fd.error());
  created = true;
  ScopedFd file(ops, *fd);
  if (steps.on_created) {
    auto hold = steps.on_created();
    if (!hold) return refused(std::move(hold.error()));
    created_hold = std::move(*hold);
  }
  if (auto r = write_all(ops, file.get(), bytes); !r) return failed(r.error());
  if (auto r = ops.fsync(file.get()); !r) return failed(r.error());
  if (auto r = file.close(); !r) return failed(r.error());
  Hold rename_hold;  // released once the rename is done
  if (steps.before_rename) {
    auto hold = steps.before_rename();
    if (!hold) return refused(std::move(hold.error()));
    rename_hold = std::move(*hold);
  }
  if (auto r = ops.rename(tmp, path); !r) return failed(r.error());
  return {};
}

}  // namespace

std::string ReplaceFailure::to_string() const {
  if (const auto* err = std::get_if<IoError>(&cause)) return err->to_string();
  return std::get<std::string>(cause);
}

IoError ReplaceFailure::io_error() const {
  if (const auto* err = std::get_if<IoError>(&cause)) return *err;
  return IoError::invalid_input(std::get<std::string>(cause));
}

std::expected<DirSync, ReplaceFailure> replace_file_durably(FileOps& ops, const std::string& tmp,
                                                            const std::string& path,
                                                            std::string_view bytes,
                                                            int create_flags,
                                                            const ReplaceSteps& steps) {
  bool created = false;
  Hold created_hold;  // released after the rename, or after the removal of a failed file
  if (auto r = write_and_rename(ops, tmp, path, bytes, create_flags, steps, created, created_hold);
      !r) {
    if (created && steps.remove_on_failure) (void)ops.unlink(tmp);
    return std::unexpected(std::move(r.error()));
  }
  created_hold.reset();
  if (!steps.sync_dir) return DirSync{};
  // Without it a power failure may undo the rename and bring the previous content back.
  auto synced = sync_parent_dir(ops, path);
  if (!synced) return failed(synced.error(), /*renamed=*/true);
  return std::move(*synced);
}

}  // namespace qz4::core
