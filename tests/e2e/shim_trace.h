// The trace file of the preloaded shims (fs_shim.cc, thread_shim.cc): header-only, as each shim
// is a library of its own, built without sanitizers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qz4::e2e {

// Appends `line` and a line feed to the file that the variable `variable` names, when it names
// one. One write of the whole line to a file opened for appending: lines of concurrent threads do
// not mix.
inline void append_trace_line(const char* variable, const std::string& line) {
  const char* file = std::getenv(variable);
  if (file == nullptr || *file == '\0') return;
  const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

}  // namespace qz4::e2e
