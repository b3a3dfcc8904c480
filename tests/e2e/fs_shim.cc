// A file system as the coordinator sees it through write, fsync and rename, loaded with LD_PRELOAD
// into the binary under test. Variables steer it (the harness drops QZ4_* variables it inherits,
// so these carry another prefix):
//   FS_SHIM_DIR_FSYNC_ERRNO  an errno name (EINVAL, ENOTSUP, EOPNOTSUPP, EBADF, EIO) or number:
//                            fsync of a directory fails with it, as on file systems that do not
//                            sync directories;
//   FS_SHIM_TRACE            a file to which one line is appended per fsync ("fsync <path>") and
//                            per rename ("rename <from> <to>"), in the order they return;
//   FS_SHIM_FAIL_PATH_PART,  write and fsync of a file whose path contains the part fail with EIO
//   FS_SHIM_FAIL_WHILE       while the file FS_SHIM_FAIL_WHILE names exists: a test makes one file
//                            unwritable for a while from outside the process, as a failing disk
//                            would.
// Built without sanitizers: it runs before their runtime is set up.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int configured_errno() {
  const char* v = std::getenv("FS_SHIM_DIR_FSYNC_ERRNO");
  if (v == nullptr || *v == '\0') return 0;
  const struct {
    const char* name;
    int err;
  } names[] = {{"EINVAL", EINVAL},
               {"ENOTSUP", ENOTSUP},
               {"EOPNOTSUPP", EOPNOTSUPP},
               {"EBADF", EBADF},
               {"EIO", EIO}};
  for (const auto& n : names) {
    if (std::strcmp(v, n.name) == 0) return n.err;
  }
  return std::atoi(v);
}

std::string path_of(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
}

// One write of a whole line to a file opened for appending: lines of concurrent threads do not
// mix.
void trace(const std::string& line) {
  const char* file = std::getenv("FS_SHIM_TRACE");
  if (file == nullptr || *file == '\0') return;
  const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

// Whether writes to `fd` are to fail now. Keeps errno: the probes must not leak into a call that
// succeeds.
bool failing(int fd) {
  const char* part = std::getenv("FS_SHIM_FAIL_PATH_PART");
  const char* flag = std::getenv("FS_SHIM_FAIL_WHILE");
  if (part == nullptr || *part == '\0' || flag == nullptr) return false;
  const int saved = errno;
  const bool fail = access(flag, F_OK) == 0 && path_of(fd).find(part) != std::string::npos;
  errno = saved;
  return fail;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, count);
}

extern "C" int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  const int saved = errno;
  struct stat st {};
  const bool dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  errno = saved;
  if (dir) {
    if (const int err = configured_errno(); err != 0) {
      errno = err;
      return -1;
    }
  }
  const int r = real(fd);
  if (r == 0) {
    const int after = errno;
    trace("fsync " + path_of(fd));
    errno = after;
  }
  return r;
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  const int r = real(from, to);
  if (r == 0) {
    const int after = errno;
    trace(std::string("rename ") + from + " " + to);
    errno = after;
  }
  return r;
}
