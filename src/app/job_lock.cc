#include "app/job_lock.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/text.h"
#include "observe/log.h"
#include "observe/targets.h"

namespace qz4::coordinator {

namespace {

// Why a lock file is busy, by the kind of lock this coordinator asked for.
std::string busy_text(const std::string& path, bool leader_election) {
  if (!leader_election) {
    return "another coordinator of this job holds " + path +
           ": without leader election only one coordinator may run per job; turn leader "
           "election on for every coordinator of the job (unset QZ4_COORD_HA_ENABLE=false) to "
           "run several";
  }
  // Coordinators with leader election lock shared: only an exclusive holder makes it busy.
  return "a coordinator of this job without leader election holds " + path +
         ": it must be the job's only coordinator; stop it, or turn leader election on for it "
         "too (unset QZ4_COORD_HA_ENABLE=false) to run several";
}

}  // namespace

std::expected<JobLock, core::Error> JobLock::take(const std::vector<std::string>& files,
                                                  bool leader_election, core::FileOps& ops) {
  JobLock lock;
  std::vector<std::string> tried;
  for (const std::string& file : files) {
    auto failed = [](const std::string& path, const std::string& why) {
      return std::unexpected(core::Error(
          "failed to lock the job's lock file " + core::decode_utf8_lossy(path), {why}));
    };
    const std::string path = file + ".lock";
    if (auto made = core::create_parent_dirs(ops, file); !made) {
      return failed(path, core::parent_dirs_failure_text(ops, file, made.error()));
    }
    // Two of one process's descriptors would exclude each other.
    if (std::find(tried.begin(), tried.end(), path) != tried.end()) continue;
    tried.push_back(path);
    const std::string shown = core::decode_utf8_lossy(path);
    // Never waited for: a holder runs for as long as its process does.
    auto taken = core::lock_file_within(
        ops, path, std::chrono::milliseconds(0), /*create=*/true,
        leader_election ? core::LockKind::kShared : core::LockKind::kExclusive);
    if (!taken) return failed(path, taken.error().to_string());
    switch (taken->state) {
      case core::FileLock::State::kHeld:
        lock.held_.push_back(path);
        lock.fds_.push_back(std::move(taken->fd));
        break;
      case core::FileLock::State::kBusy:
        return std::unexpected(core::Error(busy_text(shown, leader_election)));
      case core::FileLock::State::kRefused:
        observe::event(
            observe::Level::kWarn, observe::target::kCoordinator,
            "job lock refused by the file system; other coordinators of the job are "
            "not kept out",
            {observe::display("path", path),
             observe::display("error", taken->refusal ? taken->refusal->to_string() : "")});
        break;
    }
  }
  return lock;
}

}  // namespace qz4::coordinator
