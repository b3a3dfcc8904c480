/*
 * Keeps a process-wide set of directories already warned about, so that each is logged once until
 * the set is reset.
 */
#include "observe/dir_sync_warning.h"

#include <mutex>
#include <set>
#include <string>

#include "observe/log.h"
#include "observe/targets.h"

namespace qz4::observe {
namespace {

struct Warned {
  std::mutex mu;
  std::set<std::string, std::less<>> dirs;
};

// Allocated once and not destroyed, so a warning during program exit still finds a live mutex and
// set.
Warned& warned() {
  static auto* w = new Warned();
  return *w;
}

}  // namespace

void warn_dir_sync_refused(std::string_view dir, std::string_view error) {
  {
    Warned& w = warned();
    std::lock_guard lock(w.mu);
    // The early return also drops the lock; logging happens outside the block, so other threads do
    // not wait for it.
    if (!w.dirs.emplace(dir).second) return;
  }
  event(Level::kWarn, target::kCoordinator,
        "directory sync refused by the file system; renames there may not survive a power "
        "failure",
        {display("dir", dir), display("error", error)});
}

void reset_dir_sync_warnings_for_testing() {
  Warned& w = warned();
  std::lock_guard lock(w.mu);
  w.dirs.clear();
}

}  // namespace qz4::observe
