// core/: helpers that every folder shares (errors, files, links, records, text, clocks); it uses
// the standard and C libraries only.
//
// The narrow file-access interface of the storage code. Everything that reads or writes the
// manifest store goes through one FileOps, so that tests can make a single write, sync, link or
// rename fail on purpose and check that no partial file becomes visible.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/io_error.h"

namespace qz4::core {

class FileOps {
 public:
  virtual ~FileOps() = default;

  // The process-wide implementation over the POSIX calls. Every call retries on EINTR.
  static FileOps& posix();

  // open(2); O_CLOEXEC is always added. Returns the descriptor.
  virtual std::expected<int, IoError> open(const std::string& path, int flags,
                                           mode_t mode = 0666) = 0;
  // One read(2) / pread(2) / write(2): may transfer fewer bytes than asked.
  virtual std::expected<std::size_t, IoError> read(int fd, char* buf, std::size_t len) = 0;
  virtual std::expected<std::size_t, IoError> pread(int fd, char* buf, std::size_t len,
                                                    std::uint64_t offset) = 0;
  virtual std::expected<std::size_t, IoError> write(int fd, const char* buf, std::size_t len) = 0;
  virtual std::expected<void, IoError> fsync(int fd) = 0;
  virtual std::expected<void, IoError> close(int fd) = 0;
  virtual std::expected<struct stat, IoError> fstat(int fd) = 0;
  // stat(2), symbolic links followed.
  virtual std::expected<struct stat, IoError> stat(const std::string& path) = 0;
  virtual std::expected<void, IoError> mkdir(const std::string& path, mode_t mode) = 0;
  virtual std::expected<void, IoError> rename(const std::string& from, const std::string& to) = 0;
  // link(2): fails with EEXIST instead of replacing `to`.
  virtual std::expected<void, IoError> link(const std::string& from, const std::string& to) = 0;
  virtual std::expected<void, IoError> unlink(const std::string& path) = 0;
  // flock(2): an advisory lock on the open file description, released when it is closed.
  virtual std::expected<void, IoError> flock(int fd, int operation) = 0;
  // Clears O_NONBLOCK on the open file description (fcntl F_SETFL).
  virtual std::expected<void, IoError> set_blocking(int fd) = 0;
};

// A descriptor closed through its FileOps when it goes out of scope (errors ignored there; call
// close() to see them).
class ScopedFd {
 public:
  ScopedFd() = default;
  ScopedFd(FileOps& ops, int fd) : ops_(&ops), fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : ops_(other.ops_), fd_(std::exchange(other.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { (void)close(); }

  int get() const { return fd_; }
  std::expected<void, IoError> close();

 private:
  FileOps* ops_ = nullptr;
  int fd_ = -1;
};

// Identity of a file on disk, to tell whether a path still names the file a process opened.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
inline FileId file_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// True when a flock failed because the file system does not do such locks at all (ENOLCK,
// EOPNOTSUPP, as some network file systems answer), rather than because of this lock.
bool lock_refused_by_file_system(const IoError& err);

// flock(fd, LOCK_EX) that waits at most `bound`: the holder may be a process stopped inside its
// window, and no caller may hang on it. Fails with EWOULDBLOCK once `bound` has passed (a zero
// bound tries once), or with the lock's own failure.
std::expected<void, IoError> lock_exclusive_within(FileOps& ops, int fd,
                                                   std::chrono::milliseconds bound);

// A flock on a lock file of its own, or why there is none. A network file system
// (a Linux NFS client) carries flock out as a lock of the whole file, which it grants only through
// a descriptor open for writing: a directory, or a file opened read-only, cannot be locked there.
struct FileLock {
  enum class State {
    kHeld,     // locked until `fd` is closed
    kBusy,     // another open file description held a conflicting lock past the wait
    kRefused,  // the file system does no such locks at all (lock_refused_by_file_system)
  };
  State state = State::kBusy;
  ScopedFd fd;                     // open unless kBusy; the lock goes with it
  std::optional<IoError> refusal;  // the file system's answer, when kRefused
};

// Which flock a lock file is taken with: an exclusive one excludes every other holder, a shared
// one only the exclusive ones.
enum class LockKind { kExclusive, kShared };

// Opens `path` for reading and writing (with O_CREAT when `create`: mode 0666 before the umask;
// the file is never removed) through open_regular(), so that a FIFO in its place never holds the
// caller, and takes its flock of `kind` within `bound` (see lock_exclusive_within; a shared lock
// is tried the same way). Fails with the open's or the lock's own error for any other reason
// (EACCES, EBADF, EMFILE, ENOENT without `create`...): such a failure says nothing about another
// holder. A network file system grants a shared lock only through a descriptor open for reading,
// an exclusive one only through one open for writing.
std::expected<FileLock, IoError> lock_file_within(FileOps& ops, const std::string& path,
                                                  std::chrono::milliseconds bound, bool create,
                                                  LockKind kind = LockKind::kExclusive);

// How a directory sync ended: `dir` is the directory, and `refused` holds the file system's
// answer when it does not sync directories at all (then there is nothing more to be done).
struct DirSync {
  std::string dir;
  std::optional<IoError> refused;
};

// True when an fsync of a directory failed because the file system does not sync directories
// (EINVAL, ENOTSUP/EOPNOTSUPP, EBADF, as some network and FUSE file systems answer), rather than
// because the sync itself failed.
bool dir_sync_refused_by_file_system(const IoError& err);

// Syncs the directory holding the file `path` (the working directory for a bare name), so that
// a name created or renamed there survives a power failure. A refusal by the file system is no
// failure (see DirSync): failing would stop every write there for good, to no one's benefit.
std::expected<DirSync, IoError> sync_parent_dir(FileOps& ops, std::string_view path);

// Writes all of `data`, looping over short writes.
std::expected<void, IoError> write_all(FileOps& ops, int fd, std::string_view data);

// Reads from the current position to the end of the file.
std::expected<std::string, IoError> read_to_end(FileOps& ops, int fd);

// Reads a whole file.
std::expected<std::string, IoError> read_file(FileOps& ops, const std::string& path);

// What a file of mode `mode` is, for texts: "a regular file", "a directory", "a FIFO", "a
// character device", "a block device", "a socket", "a symbolic link".
const char* file_kind(mode_t mode);

// What the file at `path` (symbolic links followed) is (file_kind) when it is there and is not a
// regular file; nullopt when it is one, when the path names nothing, or when it cannot be told.
// Never opens it.
std::optional<std::string> irregular_file_kind(FileOps& ops, const std::string& path);

// open(2) of a file that a job keeps its own data in, which never waits: a FIFO at `path`
// (directly or through symbolic links) would hold the open, or every read through a descriptor
// open for reading and writing, until a peer came, and a device or a socket is no place for data
// either. The open is made with O_NONBLOCK, which is cleared once fstat has shown a regular file;
// anything else but a directory (whose first read fails with the system's own error) is closed
// again and fails with the invalid-input text "not a regular file: <what it is>", for instance
// "not a regular file: a FIFO". So does an open that the kernel refuses with ENXIO because of
// what the file is (a FIFO opened for writing without a reader, a socket). Returns the descriptor.
std::expected<int, IoError> open_regular(FileOps& ops, const std::string& path, int flags,
                                         mode_t mode = 0666);

// read_text_file() through open_regular().
std::expected<std::string, IoError> read_regular_text_file(FileOps& ops, const std::string& path);

// read_file() through open_regular().
std::expected<std::string, IoError> read_regular_file(FileOps& ops, const std::string& path);

// Reads a whole file that must be UTF-8 text; content that is not fails with the invalid-input
// text "stream did not contain valid UTF-8".
std::expected<std::string, IoError> read_text_file(FileOps& ops, const std::string& path);

// read_to_end() of text that must be UTF-8, failing as read_text_file() does.
std::expected<std::string, IoError> read_text_to_end(FileOps& ops, int fd);

// Creates `path` and its missing ancestors with mode 0777 (before the umask). A directory that
// already exists is fine; an existing non-directory is EEXIST. The empty path is the current
// directory and succeeds.
std::expected<void, IoError> create_dir_all(FileOps& ops, const std::string& path);

// Creates the missing directories above the file `path` (nothing for a bare file name).
std::expected<void, IoError> create_parent_dirs(FileOps& ops, std::string_view path);

// Why create_parent_dirs(`path`) failed with `err`, for a reader who sees no directory tree: where
// a file that is not a directory stands in the way (EEXIST, ENOTDIR), "<that path> is <what it
// is>, not a directory"; otherwise the error's own text.
std::string parent_dirs_failure_text(FileOps& ops, std::string_view path, const IoError& err);

// The directory part of `path` ("" for a bare name, "/" for a name under the root), or nullopt
// when `path` has no parent (the empty path or the root itself).
std::optional<std::string> parent_dir(std::string_view path);

// The directory that holds the file `path`, to open: its parent_dir(), or "." when that is empty
// or there is none.
std::string dir_holding(std::string_view path);

// `path` made absolute with every symbolic link resolved, the last component's included, so that
// all the names of one file give one path (hard links aside: nothing tells them apart by name).
// A path whose file does not exist yet resolves as far as it exists: a symbolic link to a missing
// file gives its target's name in the target's directory (resolved in turn), a missing name in a
// directory gives that name in the resolved directory. `path` unchanged when it cannot be told.
std::string path_with_links_resolved(const std::string& path);

// `dir` joined with `name` by one "/" ("" joins to `name` alone).
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace qz4::core
