// A file system as the coordinator sees it through write, fsync, fdatasync, rename, flock and
// close, loaded with LD_PRELOAD into the binary under test. Variables steer it (the harness drops
// QZ4_* variables it inherits, so these carry another prefix):
//   FS_SHIM_DIR_FSYNC_ERRNO     an errno name (EINVAL, ENOTSUP, EOPNOTSUPP, EBADF, EIO) or
//                               number: fsync of a directory fails with it, as on file systems
//                               that do not sync directories;
//   FS_SHIM_TRACE               a file to which one line is appended per fsync ("fsync <path>")
//                               and per rename ("rename <from> <to>"), in the order they return;
//   FS_SHIM_FAIL_PATH_PART,     write and fsync of a file whose path contains the part fail with
//   FS_SHIM_FAIL_WHILE          EIO while the file FS_SHIM_FAIL_WHILE names exists: a test makes
//                               one file unwritable for a while from outside the process, as a
//                               failing disk would;
//   FS_SHIM_NFS_LOCK_PATH_PART  flock with LOCK_EX (with or without LOCK_NB) of a descriptor whose
//                               path contains the part and that is not open for writing (a
//                               directory never is) fails with EBADF, as on a Linux NFS client,
//                               where flock locks the whole file's byte range and an exclusive
//                               lock needs a descriptor open for writing. LOCK_SH and LOCK_UN
//                               pass. "/" applies it to every file and directory;
//   FS_SHIM_SLOW_SYNC_MS,       fsync and fdatasync of a file or directory whose path contains the
//   FS_SHIM_SLOW_SYNC_PATH_PART part sleep that many milliseconds before they sync, as on a
//                               network disk;
//   FS_SHIM_SLOW_SYNC_WHILE     when set, such a sync waits only while the file it names exists,
//                               and then until that file is removed (at most FS_SHIM_SLOW_SYNC_MS),
//                               after appending "sync held <path>" to FS_SHIM_TRACE: a test holds
//                               one sync for as long as it needs and knows when it began;
//   FS_SHIM_FAIL_READ_PATH_PART read of a file whose path contains the part fails with EIO while
//                               FS_SHIM_FAIL_WHILE exists, as a network disk's read may;
//   FS_SHIM_SLOW_WRITE_MS,      write of a file whose path contains the part sleeps that many
//   FS_SHIM_SLOW_WRITE_PATH_PART, milliseconds before it writes while the file
//   FS_SHIM_SLOW_WRITE_WHILE    FS_SHIM_SLOW_WRITE_WHILE names exists; such a write appends
//                               "write held <path>" to FS_SHIM_TRACE as it begins to wait and,
//                               once it succeeds, "write <path>": a write held back after every
//                               check before it passed;
//   FS_SHIM_UNLOCK_PAUSE_US     once a descriptor that holds an exclusive flock taken through the
//                               shim is closed (close) or unlocked (flock LOCK_UN), the call
//                               returns only after that many microseconds: it widens the moment
//                               right after a lock's release, when another process may take it.
//                               Descriptors up to 65535 are followed;
//   FS_SHIM_UNLOCK_PAUSE_PATH_PART  when set, only locks of descriptors whose path contains the
//                               part are followed for that pause;
//   FS_SHIM_UNLOCK_PAUSE_WHILE  when set, the pause is made only while the file it names exists;
//   FS_SHIM_UNLOCK_PAUSE_BEFORE when set to 1, the pause comes before the real close or unlock,
//                               with the lock still held, as a slow unlock on a network file
//                               system.
// Paths are those /proc/self/fd shows, symbolic links resolved; a directory's is matched with a
// trailing slash, so that "/ha/" names the directory ".../ha" and everything in it. Variables are
// read at each call. errno is left as the real call leaves it.
// Built without sanitizers: it runs before their runtime is set up.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shim_trace.h"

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

// A whole non-negative number from the environment; 0 when unset, empty or not a number.
long env_amount(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return *end == '\0' && n > 0 ? n : 0;
}

// A part of a path set in the environment; null when unset or empty.
const char* env_part(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

std::string path_of(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
}

// Whether the path of `fd` contains `part`, a directory's taken with a trailing slash. Keeps
// errno.
bool path_has(int fd, const char* part) {
  const int saved = errno;
  std::string path = path_of(fd);
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) path += '/';
  errno = saved;
  return path.find(part) != std::string::npos;
}

// Sleeps `ns` nanoseconds whatever signals come; keeps errno.
void pause_for(long long ns) {
  if (ns <= 0) return;
  const int saved = errno;
  timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

void trace(const std::string& line) { qz4::e2e::append_trace_line("FS_SHIM_TRACE", line); }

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

// Whether a write to `fd` is held back now. Keeps errno.
bool slow_write(int fd) {
  const char* part = env_part("FS_SHIM_SLOW_WRITE_PATH_PART");
  const char* flag = env_part("FS_SHIM_SLOW_WRITE_WHILE");
  const long ms = env_amount("FS_SHIM_SLOW_WRITE_MS");
  if (part == nullptr || flag == nullptr || ms <= 0) return false;
  const int saved = errno;
  const bool slow = access(flag, F_OK) == 0 && path_of(fd).find(part) != std::string::npos;
  if (slow) trace("write held " + path_of(fd));
  errno = saved;
  if (slow) pause_for(ms * 1'000'000LL);
  return slow;
}

bool exists(const char* path) {
  const int saved = errno;
  const bool there = access(path, F_OK) == 0;
  errno = saved;
  return there;
}

// The wait of a sync of `fd` on a slow disk. Keeps errno.
void slow_sync(int fd) {
  const char* part = env_part("FS_SHIM_SLOW_SYNC_PATH_PART");
  const long ms = env_amount("FS_SHIM_SLOW_SYNC_MS");
  if (part == nullptr || ms <= 0) return;
  const char* flag = env_part("FS_SHIM_SLOW_SYNC_WHILE");
  if (flag == nullptr) {
    if (path_has(fd, part)) pause_for(ms * 1'000'000LL);
    return;
  }
  if (!exists(flag) || !path_has(fd, part)) return;
  const int saved = errno;
  trace("sync held " + path_of(fd));
  errno = saved;
  for (long waited = 0; waited < ms && exists(flag); ++waited) pause_for(1'000'000LL);
}

// Whether reads of `fd` are to fail now. Keeps errno. Checks the flag first: every socket read
// of the process passes here.
bool failing_read(int fd) {
  const char* part = env_part("FS_SHIM_FAIL_READ_PATH_PART");
  const char* flag = env_part("FS_SHIM_FAIL_WHILE");
  if (part == nullptr || flag == nullptr || !exists(flag)) return false;
  const int saved = errno;
  const bool fail = path_of(fd).find(part) != std::string::npos;
  errno = saved;
  return fail;
}

// Whether an exclusive flock of `fd` is refused as an NFS client refuses it: the descriptor is
// open for reading only and its path contains the configured part. A descriptor that is not open
// at all is left to the real call. Keeps errno.
bool nfs_refuses_exclusive(int fd) {
  const char* part = env_part("FS_SHIM_NFS_LOCK_PATH_PART");
  if (part == nullptr) return false;
  const int saved = errno;
  const int flags = fcntl(fd, F_GETFL);
  errno = saved;
  return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY && path_has(fd, part);
}

// The descriptors that hold an exclusive flock taken through the shim.
constexpr int kFollowedFds = 65536;
std::atomic<bool> exclusive_lock[kFollowedFds];

bool followed(int fd) { return fd >= 0 && fd < kFollowedFds; }

// The pause of an exclusive lock's release, made before the release when `before` and
// FS_SHIM_UNLOCK_PAUSE_BEFORE agree. Keeps errno.
void pause_at_release(bool before) {
  if (before != (env_amount("FS_SHIM_UNLOCK_PAUSE_BEFORE") == 1)) return;
  const char* flag = env_part("FS_SHIM_UNLOCK_PAUSE_WHILE");
  if (flag != nullptr && !exists(flag)) return;
  pause_for(env_amount("FS_SHIM_UNLOCK_PAUSE_US") * 1000LL);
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
  const bool held_back = slow_write(fd);
  const ssize_t r = real(fd, buf, count);
  if (held_back && r >= 0) {
    const int after = errno;
    trace("write " + path_of(fd));
    errno = after;
  }
  return r;
}

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  if (failing_read(fd)) {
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
  slow_sync(fd);
  const int r = real(fd);
  if (r == 0) {
    const int after = errno;
    trace("fsync " + path_of(fd));
    errno = after;
  }
  return r;
}

extern "C" int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  slow_sync(fd);
  return real(fd);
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

extern "C" int flock(int fd, int operation) {
  static const auto real = next<int (*)(int, int)>("flock");
  const int kind = operation & ~LOCK_NB;
  if (kind == LOCK_EX && nfs_refuses_exclusive(fd)) {
    errno = EBADF;
    return -1;
  }
  const bool releases = kind == LOCK_UN && followed(fd) && exclusive_lock[fd].load();
  if (releases) pause_at_release(/*before=*/true);
  const int r = real(fd, operation);
  if (r != 0 || !followed(fd)) return r;
  if (kind == LOCK_EX) {
    const char* part = env_part("FS_SHIM_UNLOCK_PAUSE_PATH_PART");
    exclusive_lock[fd].store(part == nullptr || path_has(fd, part));
  } else if (kind == LOCK_SH) {
    exclusive_lock[fd].store(false);
  } else if (kind == LOCK_UN && exclusive_lock[fd].exchange(false)) {
    pause_at_release(/*before=*/false);
  }
  return r;
}

extern "C" int close(int fd) {
  static const auto real = next<int (*)(int)>("close");
  // Forgotten before the number can be handed out again.
  const bool released = followed(fd) && exclusive_lock[fd].exchange(false);
  if (released) pause_at_release(/*before=*/true);
  const int r = real(fd);
  if (released) pause_at_release(/*before=*/false);
  return r;
}
