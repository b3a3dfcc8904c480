/*
 * Implements file access over the POSIX calls and builds the shared file helpers on top of it.
 * System failures come back as IoError values in std::expected, and most helpers take the FileOps
 * to use, so a substitute sees the same sequence of calls. Helpers that open a file for their own
 * use hand the descriptor to a ScopedFd, which closes it on every return path. The text readers
 * add a UTF-8 check to the byte readers, and the path functions at the end work on names, only the
 * link resolver consulting the disk directly.
 */
#include "core/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <thread>

#include "core/text.h"

namespace qz4::core {
namespace {

// f must report failure as -1 with errno set, since errno means nothing after a success. It is run
// again with the same arguments until it ends in something other than EINTR.
template <typename F>
auto retry_eintr(F f) {
  while (true) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

// Has to be called straight after the failed call, before anything else can change errno.
std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

// Holds no state, so the single instance from posix() can serve all threads at once.
class PosixFileOps final : public FileOps {
 public:
  std::expected<int, IoError> open(const std::string& path, int flags, mode_t mode) override {
    const int fd = retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
    if (fd < 0) return last_error();
    return fd;
  }

  std::expected<std::size_t, IoError> read(int fd, char* buf, std::size_t len) override {
    const ssize_t n = retry_eintr([&] { return ::read(fd, buf, len); });
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }

  std::expected<std::size_t, IoError> pread(int fd, char* buf, std::size_t len,
                                            std::uint64_t offset) override {
    // Without this test a larger offset would turn negative in the cast to off_t. EINVAL is also
    // what pread(2) answers to a negative offset.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return std::unexpected(IoError::from_errno(EINVAL));
    }
    const ssize_t n =
        retry_eintr([&] { return ::pread(fd, buf, len, static_cast<off_t>(offset)); });
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }

  std::expected<std::size_t, IoError> write(int fd, const char* buf, std::size_t len) override {
    const ssize_t n = retry_eintr([&] { return ::write(fd, buf, len); });
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }

  std::expected<void, IoError> fsync(int fd) override {
    if (retry_eintr([&] { return ::fsync(fd); }) != 0) return last_error();
    return {};
  }

  // Not run through retry_eintr: a second close could hit a descriptor another thread has just
  // been given under the same number.
  std::expected<void, IoError> close(int fd) override {
    // A close interrupted by a signal has still released the descriptor on Linux.
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
  }

  std::expected<struct stat, IoError> fstat(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    return st;
  }

  std::expected<struct stat, IoError> stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    return st;
  }

  std::expected<void, IoError> mkdir(const std::string& path, mode_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return last_error();
    return {};
  }

  std::expected<void, IoError> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  std::expected<void, IoError> link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  std::expected<void, IoError> unlink(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }

  std::expected<void, IoError> flock(int fd, int operation) override {
    if (retry_eintr([&] { return ::flock(fd, operation); }) != 0) return last_error();
    return {};
  }

  std::expected<void, IoError> set_blocking(int fd) override {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return last_error();
    // Writes back the flags just read minus one bit, so the others, such as O_APPEND, are kept.
    // Nothing is set when the bit is already clear.
    if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return last_error();
    }
    return {};
  }
};

// Upper bound for a single read in read_to_end(), 1048576 bytes.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

}  // namespace

FileOps& FileOps::posix() {
  static PosixFileOps ops;
  return ops;
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and lose it. Otherwise the descriptor
  // held so far is closed first, and an error from that is dropped.
  if (this != &other) {
    (void)close();
    ops_ = other.ops_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::expected<void, IoError> ScopedFd::close() {
  // Covers default-constructed and moved-from objects, the former having no ops_ to call. Closing
  // twice therefore succeeds.
  if (fd_ < 0) return {};
  // fd_ is cleared before the call, so a close that fails is not tried again by the destructor on
  // a number that may belong to someone else by then.
  return ops_->close(std::exchange(fd_, -1));
}

bool lock_refused_by_file_system(const IoError& err) {
  return err.code() == ENOLCK || err.code() == EOPNOTSUPP;
}

namespace {

// flock(fd, `operation` | LOCK_NB), tried again until `bound` has passed while it is busy.
std::expected<void, IoError> lock_within(FileOps& ops, int fd, int operation,
                                         std::chrono::milliseconds bound) {
  // The steady clock keeps the wait bounded when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::microseconds(200);
  while (true) {
    auto locked = ops.flock(fd, operation | LOCK_NB);
    // Only a busy lock is worth another try; any other failure goes back at once.
    if (locked || locked.error().code() != EWOULDBLOCK) return locked;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return locked;
    // Never sleeps past the deadline, so one last try falls right on it. With a bound of 1 ms the
    // tries come at about 0, 0.2, 0.6 and 1 ms, the last pause being cut from 0.8 to 0.4 ms.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // The pauses run 200, 400, 800, 1600, 3200 and then 5000 microseconds: quick for a short hold,
    // cheap for a long one.
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

}  // namespace

std::expected<void, IoError> lock_exclusive_within(FileOps& ops, int fd,
                                                   std::chrono::milliseconds bound) {
  return lock_within(ops, fd, LOCK_EX, bound);
}

std::expected<FileLock, IoError> lock_file_within(FileOps& ops, const std::string& path,
                                                  std::chrono::milliseconds bound, bool create,
                                                  LockKind kind) {
  auto fd = open_regular(ops, path, O_RDWR | (create ? O_CREAT : 0), 0666);
  if (!fd) return std::unexpected(fd.error());
  FileLock lock;
  // From here on the descriptor belongs to lock, so the error return below closes it as well.
  lock.fd = ScopedFd(ops, *fd);
  auto locked =
      lock_within(ops, lock.fd.get(), kind == LockKind::kShared ? LOCK_SH : LOCK_EX, bound);
  if (locked) {
    lock.state = FileLock::State::kHeld;
  } else if (locked.error().code() == EWOULDBLOCK) {
    // A busy or refused lock is a successful return with its state set; callers have to look at
    // state and not only at whether there is a value.
    lock.state = FileLock::State::kBusy;
  } else if (lock_refused_by_file_system(locked.error())) {
    lock.state = FileLock::State::kRefused;
    lock.refusal = locked.error();
  } else {
    return std::unexpected(locked.error());
  }
  // A busy result holds no descriptor. A refused one keeps it open, although no lock stands behind
  // it.
  if (lock.state == FileLock::State::kBusy) (void)lock.fd.close();
  return lock;
}

bool dir_sync_refused_by_file_system(const IoError& err) {
  // ENOTSUP is EOPNOTSUPP on Linux; both are named for the systems where they differ.
  const int code = err.code();
  return code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP || code == EBADF;
}

std::expected<DirSync, IoError> sync_parent_dir(FileOps& ops, std::string_view path) {
  DirSync synced{dir_holding(path), std::nullopt};
  auto fd = ops.open(synced.dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  ScopedFd file(ops, *fd);
  if (auto r = ops.fsync(file.get()); !r) {
    if (!dir_sync_refused_by_file_system(r.error())) return std::unexpected(r.error());
    // A refusal is noted and the function goes on, so the close below can still turn the result
    // into a failure.
    synced.refused = r.error();
  }
  // Closed by hand because the destructor would drop the error; after this the destructor finds
  // nothing to close.
  if (auto r = file.close(); !r) return std::unexpected(r.error());
  return synced;
}

// On failure some of data may already be in the file, and the caller is not told how much. Empty
// data succeeds without a single write.
std::expected<void, IoError> write_all(FileOps& ops, int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ops.write(fd, data.data(), data.size());
    if (!n) return std::unexpected(n.error());
    // A write that takes nothing from non-empty data would keep this loop running forever, so it
    // counts as an I/O error.
    if (*n == 0) return std::unexpected(IoError::from_errno(EIO));
    data.remove_prefix(*n);
  }
  return {};
}

std::expected<std::string, IoError> read_to_end(FileOps& ops, int fd) {
  std::string out;
  // The size is a hint only: the file may grow or shrink while it is read.
  if (auto st = ops.fstat(fd); st && S_ISREG(st->st_mode) && st->st_size > 0) {
    // The extra 4096 bytes leave room for the last read, the one that finds the end. A file of
    // 10000 bytes reserves 14096, so that read needs no reallocation.
    out.reserve(static_cast<std::size_t>(st->st_size) + 4096);
  }
  while (true) {
    const std::size_t old_size = out.size();
    // Fills the spare capacity, at most kReadChunk at a time, but asks for no less than 4096
    // bytes. Where the size is unknown, as for a pipe, that minimum makes the string grow.
    const std::size_t want =
        std::max<std::size_t>(std::min(kReadChunk, out.capacity() - old_size), 4096);
    out.resize(old_size + want);
    auto n = ops.read(fd, out.data() + old_size, want);
    if (!n) return std::unexpected(n.error());
    // Cuts off the part of the buffer the read did not fill. At the end of the file n is 0 and
    // this restores exactly the bytes read so far.
    out.resize(old_size + *n);
    if (*n == 0) return out;
  }
}

std::expected<std::string, IoError> read_file(FileOps& ops, const std::string& path) {
  // A plain blocking open: on a FIFO it waits for a writer. read_regular_file() is the variant
  // that does not.
  auto fd = ops.open(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  ScopedFd file(ops, *fd);
  return read_to_end(ops, file.get());
}

// Returns string literals, so the pointer stays valid and is not to be freed.
const char* file_kind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "neither a file nor a directory";
}

std::optional<std::string> irregular_file_kind(FileOps& ops, const std::string& path) {
  auto st = ops.stat(path);
  if (!st || S_ISREG(st->st_mode)) return std::nullopt;
  return file_kind(st->st_mode);
}

namespace {

IoError not_regular(const char* kind) {
  return IoError::invalid_input(std::string("not a regular file: ") + kind);
}

}  // namespace

std::expected<int, IoError> open_regular(FileOps& ops, const std::string& path, int flags,
                                         mode_t mode) {
  auto fd = ops.open(path, flags | O_NONBLOCK, mode);
  if (!fd) {
    // A FIFO without a reader refuses a non-blocking open for writing, and a socket every open,
    // with ENXIO, which names neither.
    if (fd.error().code() == ENXIO) {
      // If stat fails, or shows a regular file or a directory, the kernel's own ENXIO is returned
      // below.
      if (auto st = ops.stat(path); st && !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
        return std::unexpected(not_regular(file_kind(st->st_mode)));
      }
    }
    return fd;
  }
  // Gathers the three steps that can fail after the open, so that the descriptor is closed in one
  // place. fstat looks at the file actually opened, whereas a stat by path could see another one
  // put there since.
  auto checked = [&]() -> std::expected<void, IoError> {
    auto st = ops.fstat(*fd);
    if (!st) return std::unexpected(st.error());
    if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
      return std::unexpected(not_regular(file_kind(st->st_mode)));
    }
    return ops.set_blocking(*fd);
  }();
  if (!checked) {
    (void)ops.close(*fd);
    return std::unexpected(checked.error());
  }
  return fd;
}

std::expected<std::string, IoError> read_regular_file(FileOps& ops, const std::string& path) {
  auto fd = open_regular(ops, path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  ScopedFd file(ops, *fd);
  return read_to_end(ops, file.get());
}

namespace {

std::expected<std::string, IoError> utf8_only(std::expected<std::string, IoError> bytes) {
  // A set result from check_utf8 means bad text here. The check runs over the complete content, so
  // a character split between two reads does no harm; a read error passes through unchanged.
  if (bytes && check_utf8(*bytes)) {
    return std::unexpected(IoError::invalid_input("stream did not contain valid UTF-8"));
  }
  return bytes;
}

}  // namespace

std::expected<std::string, IoError> read_text_file(FileOps& ops, const std::string& path) {
  return utf8_only(read_file(ops, path));
}

std::expected<std::string, IoError> read_regular_text_file(FileOps& ops, const std::string& path) {
  return utf8_only(read_regular_file(ops, path));
}

std::expected<std::string, IoError> read_text_to_end(FileOps& ops, int fd) {
  return utf8_only(read_to_end(ops, fd));
}

std::expected<void, IoError> create_dir_all(FileOps& ops, const std::string& path) {
  if (path.empty()) return {};
  // Tries the full path first, so a tree that is already there costs one mkdir and one stat. With
  // only "a" present, "a/b/c" is not found, the recursion makes "a/b", and the second mkdir makes
  // "a/b/c".
  auto made = ops.mkdir(path, 0777);
  if (made) return {};
  if (made.error().is_not_found()) {
    // The recursion ends because each parent is shorter: a bare relative name has the parent "",
    // which succeeds at once, and the root has none.
    if (auto parent = parent_dir(path); parent && *parent != path) {
      if (auto r = create_dir_all(ops, *parent); !r) return r;
    }
    made = ops.mkdir(path, 0777);
    if (made) return {};
  }
  // Another process may have created it meanwhile; only a directory will do.
  if (auto st = ops.stat(path); st && S_ISDIR(st->st_mode)) return {};
  // Gives the error of the last mkdir, not that of the stat.
  return made;
}

std::expected<void, IoError> create_parent_dirs(FileOps& ops, std::string_view path) {
  const auto parent = parent_dir(path);
  if (!parent || parent->empty()) return {};
  return create_dir_all(ops, *parent);
}

std::string parent_dirs_failure_text(FileOps& ops, std::string_view path, const IoError& err) {
  if (err.code() == EEXIST || err.code() == ENOTDIR) {
    // The nearest name above the file that is there: a directory has no part in the failure.
    for (auto dir = parent_dir(path); dir && !dir->empty(); dir = parent_dir(*dir)) {
      auto st = ops.stat(*dir);
      // A name below the obstacle cannot be looked up, so the search moves up. For "a/b/c.txt"
      // with "a" a regular file, "a/b" fails and "a" gives "a is a regular file, not a directory".
      if (!st) continue;
      if (S_ISDIR(st->st_mode)) break;
      return *dir + " is " + file_kind(st->st_mode) + ", not a directory";
    }
  }
  return err.to_string();
}

std::optional<std::string> parent_dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Works on the text alone, after trailing slashes are gone: "//" has become "/" and has no
  // parent, while "a//b/" has become "a//b" and gives "a".
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // The only slash was the leading one, as in "/x", so the parent is the root and not the empty
  // name of the current directory.
  if (dir.empty()) return std::string("/");
  return std::string(dir);
}

std::string dir_holding(std::string_view path) {
  const std::optional<std::string> parent = parent_dir(path);
  return parent && !parent->empty() ? *parent : std::string(".");
}

std::string path_with_links_resolved(const std::string& path) {
  namespace fs = std::filesystem;
  // The last component is followed link by link, since weakly_canonical() stops at a link whose
  // target does not exist; the kernel's own bound on a chain of links ends a loop.
  constexpr int kMaxLinks = 40;
  fs::path p = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    std::error_code ec;
    // Ends at the first name that is not a link, which includes a name that does not exist.
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) break;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative target counts from the directory of the link, not from the working directory:
    // "/d/l" pointing to "../x" goes on as "/d/../x".
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  std::error_code ec;
  // Made absolute first, since weakly_canonical() can leave a relative path relative when none of
  // it exists.
  const fs::path absolute = fs::absolute(p, ec);
  if (ec) return path;
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? path : resolved.string();
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  // A slash already at the end of dir is not doubled: "/" and "b" give "/b", "a/" and "b" give
  // "a/b".
  if (!dir.empty() && dir.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace qz4::core
