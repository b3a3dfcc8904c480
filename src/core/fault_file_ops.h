// Test support: a FileOps that passes every call to another one, except the calls it is told to
// fail. Descriptor calls are matched by the path the descriptor was opened with.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/file_ops.h"

namespace qz4::core {

class FaultFileOps : public FileOps {
 public:
  enum class Op {
    kOpen,
    kRead,
    kPread,
    kWrite,
    kFsync,
    kClose,
    kFstat,
    kStat,
    kMkdir,
    kRename,
    kLink,
    kUnlink,
    kFlock
  };

  explicit FaultFileOps(FileOps& base = FileOps::posix()) : base_(base) {}

  // Makes calls of `op` whose path contains `path_part` fail with `err`: from the `nth` such call
  // on (1-based), `times` calls in a row (0: every later call). For rename and link the path is
  // the source and the target joined by " -> ".
  void fail(Op op, int err, std::string path_part = "", int nth = 1, int times = 0);
  // Like fail(), for calls whose path is `path` itself (a directory, not the files below it).
  void fail_exactly(Op op, int err, std::string path, int nth = 1, int times = 0);
  // Makes calls of `op` whose path contains `path_part` take `delay` longer before they run, as
  // on a slow disk.
  void slow(Op op, std::chrono::milliseconds delay, std::string path_part = "");
  // Lets one write() transfer at most `n` bytes.
  void limit_writes(std::size_t n);
  // Forgets every rule.
  void clear();
  // How many calls of `op` were made, failed ones included.
  int calls(Op op) const;
  // The calls of `op` so far, in order, each as its path (as matched by fail()).
  std::vector<std::string> paths(Op op) const;
  // The fsync and rename calls so far, in order, as "fsync <path>" and "rename <from> -> <to>":
  // the order in which a replacement makes its data durable.
  std::vector<std::string> sync_order() const;

  std::expected<int, IoError> open(const std::string& path, int flags, mode_t mode) override;
  std::expected<std::size_t, IoError> read(int fd, char* buf, std::size_t len) override;
  std::expected<std::size_t, IoError> pread(int fd, char* buf, std::size_t len,
                                            std::uint64_t offset) override;
  std::expected<std::size_t, IoError> write(int fd, const char* buf, std::size_t len) override;
  std::expected<void, IoError> fsync(int fd) override;
  std::expected<void, IoError> close(int fd) override;
  std::expected<struct stat, IoError> fstat(int fd) override;
  std::expected<struct stat, IoError> stat(const std::string& path) override;
  std::expected<void, IoError> mkdir(const std::string& path, mode_t mode) override;
  std::expected<void, IoError> rename(const std::string& from, const std::string& to) override;
  std::expected<void, IoError> link(const std::string& from, const std::string& to) override;
  std::expected<void, IoError> unlink(const std::string& path) override;
  std::expected<void, IoError> flock(int fd, int operation) override;
  std::expected<void, IoError> set_blocking(int fd) override;

 private:
  struct Rule {
    Op op;
    int err;
    std::string path_part;
    bool whole;  // the path must be `path_part` itself
    int nth;
    int times;
    int seen = 0;
    std::chrono::milliseconds delay{0};  // a slow call's, with `err` 0
  };

  // Counts the call, waits as long as the slow rules that match it say, and returns the errno to
  // fail it with, or 0.
  int check(Op op, const std::string& path);
  std::string path_of(int fd) const;

  FileOps& base_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::map<int, std::string> fd_paths_;
  std::map<Op, int> calls_;
  std::vector<std::pair<Op, std::string>> history_;
  std::size_t write_limit_ = 0;
};

}  // namespace qz4::core
