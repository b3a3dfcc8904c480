// The lock a coordinator holds for its whole life on the job's files that other coordinators of
// the job write too, as a database holds its data directory's lock: "<file>.lock" beside the
// state file and beside the lease log, wherever their symbolic links lead (start-up hands their
// resolved paths, JobPaths).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/startup_paths.h"
#include "core/error.h"
#include "core/file_ops.h"

namespace qz4::coordinator {

class JobLock {
 public:
  // Holds nothing.
  JobLock() = default;
  JobLock(JobLock&&) = default;
  JobLock& operator=(JobLock&&) = default;
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;

  // Locks "<file>.lock" for each of `files`, once per lock file, without waiting. The files are
  // given as resolve_job_path() gives them, so that every name of one file that goes through
  // symbolic links meets one lock (hard links excepted). The lock file is created when missing
  // (mode 0666 before the umask, missing directories 0777) and never removed, and it is opened for
  // reading and writing, the descriptor a network file system locks through. Without
  // `leader_election` the lock is exclusive: this coordinator must be the only one of its job. With
  // it the lock is shared: coordinators with leader election run side by side (their leader lease
  // decides which one writes), while each of them and one without leader election exclude each
  // other.
  //
  // A lock file that another coordinator holds so fails with a text that names it and says to
  // turn leader election on. Where the file system refuses flock outright, the file is passed
  // over with one WARN. Any other failure (a directory or the file that cannot be made or opened,
  // a lock that fails otherwise) fails with the lock file's path and the failure as its cause;
  // where a file that is not a directory stands in the way of a directory, the cause names it
  // (core::parent_dirs_failure_text).
  // `ops` must outlive the lock.
  static std::expected<JobLock, core::Error> take(const std::vector<std::string>& files,
                                                  bool leader_election,
                                                  core::FileOps& ops = core::FileOps::posix());

  // The lock files held, in the order taken. Closing their descriptors, when this goes away,
  // releases the locks.
  const std::vector<std::string>& held() const { return held_; }

 private:
  std::vector<std::string> held_;
  std::vector<core::ScopedFd> fds_;
};

}  // namespace qz4::coordinator
