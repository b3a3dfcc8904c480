#include "manifest_store/fs_index_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include "core/clock.h"
#include "core/text.h"
#include "manifest_store/fs_manifest_store.h"
#include "manifest_store/keys.h"
#include "manifest_store/publish.h"

namespace qz4::manifest_store {

std::string lock_file_text(std::uint64_t unix_time_ms, std::int64_t pid, std::string_view node_id) {
  std::string text = "unix_time_ms=" + std::to_string(unix_time_ms) +
                     "\npid=" + std::to_string(pid) + "\nnode_id=";
  text.append(node_id);
  text.push_back('\n');
  return text;
}

std::optional<std::uint64_t> lock_file_time(std::string_view content) {
  const std::string text = core::decode_utf8_lossy(content);
  core::Lines lines(text);
  while (const auto next = lines.next()) {
    const std::string_view line = *next;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || core::trim(line.substr(0, eq)) != "unix_time_ms") continue;
    if (auto ms = core::parse_u64(core::trim(line.substr(eq + 1)))) return ms;
  }
  return std::nullopt;
}

FsIndexLockGuard::~FsIndexLockGuard() {
  // A holder whose lock went stale and was taken over must not delete the new holder's file.
  (void)remove_if_same(ops_, dir_, path_, id_);
}

std::expected<std::unique_ptr<IndexLockGuard>, ManifestStoreError>
FsManifestStore::try_acquire_index_lock(std::string_view intent_key,
                                        std::chrono::nanoseconds stale_after,
                                        std::optional<std::string_view> node_id) {
  if (!validate_key_component(intent_key)) {
    return std::unexpected(ManifestStoreError::invalid_intent_key());
  }
  const std::string dir = core::join_path(root_, "locks");
  std::string path = core::join_path(dir, intent_key);
  path += ".lock";
  if (auto made = core::create_dir_all(ops_, dir); !made) return io_error(made.error(), dir);

  const std::string text = lock_file_text(core::unix_time_ms(), ::getpid(), node_id.value_or(""));
  auto create = [&]() -> std::expected<std::unique_ptr<IndexLockGuard>, ManifestStoreError> {
    auto published =
        publish_new_file(ops_, dir, path, [&](int fd) { return core::write_all(ops_, fd, text); });
    if (!published) return io_error(published.error(), path);
    if (!published->created) return nullptr;
    return std::make_unique<FsIndexLockGuard>(ops_, dir, path, std::move(published->fd),
                                              published->id);
  };

  auto taken = create();
  if (!taken || *taken != nullptr) return taken;
  if (stale_after <= std::chrono::nanoseconds::zero()) return nullptr;

  // The lock stands: read it, keeping it open so that its identity stays unique while we decide.
  auto fd = ops_.open(path, O_RDONLY);
  if (!fd) {
    if (fd.error().is_not_found()) return nullptr;  // its holder has just released it
    return io_error(fd.error(), path);
  }
  core::ScopedFd held(ops_, *fd);
  auto st = ops_.fstat(held.get());
  if (!st) return io_error(st.error(), path);
  auto content = core::read_to_end(ops_, held.get());
  if (!content) return io_error(content.error(), path);

  const auto locked_at = lock_file_time(*content);
  if (!locked_at) return nullptr;  // a lock without a readable time is never reaped
  const std::uint64_t now = core::unix_time_ms();
  const std::uint64_t age = now > *locked_at ? now - *locked_at : 0;
  if (age < core::whole_millis(stale_after)) return nullptr;

  // Stale. Only the file judged stale is removed: if another reaper got there first and a fresh
  // lock now stands, that lock is left in place and the caller does not hold it.
  auto removed = remove_if_same(ops_, dir, path, core::file_id(*st));
  if (removed && *removed == RemoveOutcome::kOther) return nullptr;
  return create();
}

}  // namespace qz4::manifest_store
