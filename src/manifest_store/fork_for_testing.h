// Test support: runs a function in several child processes that start at the same moment.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace qz4::manifest_store {

// Forks `n` children that block until all exist, then run `body(index)` and exit with its
// result. Returns the exit status of each child (-1 when it did not exit normally).
inline std::vector<int> run_in_processes(int n, const std::function<int(int)>& body) {
  int gate[2];
  if (::pipe(gate) != 0) return {};
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      // Returns at end of file, when the parent closes its end after forking every child.
      while (::read(gate[0], &c, 1) > 0) {
      }
      ::_exit(body(i));
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      codes.push_back(-1);
    } else {
      codes.push_back(WEXITSTATUS(status));
    }
  }
  return codes;
}

}  // namespace qz4::manifest_store
