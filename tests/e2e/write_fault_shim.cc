// Preloaded into the coordinator by end-to-end tests (LD_PRELOAD): write() and fsync() on a
// descriptor whose file path contains WRITE_FAULT_PATH_PART fail with EIO while the file named
// by WRITE_FAULT_FLAG exists. A test makes one file unwritable for a while from outside the
// process, as a failing disk would, without touching the code under test.
//
// The variables do not start with QZ4_: the harness drops those from the inherited environment.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

const char* path_part = nullptr;
const char* flag_path = nullptr;

__attribute__((constructor)) void read_settings() {
  path_part = getenv("WRITE_FAULT_PATH_PART");
  flag_path = getenv("WRITE_FAULT_FLAG");
}

// Whether `fd` is to fail now. Keeps errno: the probes must not leak into a call that succeeds.
bool faulty(int fd) {
  if (path_part == nullptr || *path_part == '\0' || flag_path == nullptr) return false;
  const int saved = errno;
  bool fail = false;
  if (access(flag_path, F_OK) == 0) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n >= 0) {
      target[n] = '\0';
      fail = strstr(target, path_part) != nullptr;
    }
  }
  errno = saved;
  return fail;
}

template <typename F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static const auto real = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
  if (faulty(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, count);
}

extern "C" int fsync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  if (faulty(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}
