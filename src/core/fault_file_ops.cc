/*
 * Wraps another FileOps and puts one step, check(), in front of its calls: check() counts the
 * call, records its path, waits if a slow rule matches and returns an errno when the call has to
 * fail. A call failed this way never reaches the wrapped object, except close, which is carried
 * out regardless. Calls that carry only a descriptor get their path from a map that open() fills
 * and close() empties. One mutex guards rules, map, counters and history; it is released before
 * sleeping and before the wrapped call.
 */
#include "core/fault_file_ops.h"

#include <algorithm>
#include <thread>

namespace qz4::core {
namespace {

std::unexpected<IoError> fail_with(int err) { return std::unexpected(IoError::from_errno(err)); }

}  // namespace

// An empty path_part is found in every path, so the rule then covers all calls of op. Rules are
// kept in the order they were added, which check() relies on.
void FaultFileOps::fail(Op op, int err, std::string path_part, int nth, int times) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{op, err, std::move(path_part), false, nth, times});
}

void FaultFileOps::fail_exactly(Op op, int err, std::string path, int nth, int times) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{op, err, std::move(path), true, nth, times});
}

void FaultFileOps::slow(Op op, std::chrono::milliseconds delay, std::string path_part) {
  std::lock_guard lock(mu_);
  // An err of 0 is what marks a slow rule for check(), which then ignores nth and times.
  rules_.push_back(Rule{op, 0, std::move(path_part), false, 1, 0, 0, delay});
}

void FaultFileOps::limit_writes(std::size_t n) {
  std::lock_guard lock(mu_);
  // Zero means no limit, which is also the initial state and what clear() restores.
  write_limit_ = n;
}

void FaultFileOps::clear() {
  std::lock_guard lock(mu_);
  // The counters, the history and the descriptor paths stay, so descriptors opened before still
  // match rules added afterwards.
  rules_.clear();
  write_limit_ = 0;
}

int FaultFileOps::calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<std::string> FaultFileOps::paths(Op op) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [seen, path] : history_) {
    if (seen == op) out.push_back(path);
  }
  return out;
}

std::vector<std::string> FaultFileOps::sync_order() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [op, path] : history_) {
    // The history is written before the rules are looked at, so syncs and renames that were made
    // to fail are listed too.
    if (op == Op::kFsync) out.push_back("fsync " + path);
    if (op == Op::kRename) out.push_back("rename " + path);
  }
  return out;
}

int FaultFileOps::check(Op op, const std::string& path) {
  std::chrono::milliseconds delay{0};
  int err = 0;
  {
    std::lock_guard lock(mu_);
    ++calls_[op];
    history_.emplace_back(op, path);
    for (auto& rule : rules_) {
      if (rule.op != op) continue;
      // A whole rule compares for equality: "/d" then matches "/d" but not "/d/f", which a
      // substring rule would match as well.
      if (rule.whole ? path != rule.path_part : path.find(rule.path_part) == std::string::npos) {
        continue;
      }
      if (rule.err == 0) {
        delay += rule.delay;
        continue;
      }
      // Each rule counts its own matches. With nth 2 and times 1, match 1 passes, match 2 fails (2
      // < 2 + 1) and match 3 passes.
      const int index = ++rule.seen;
      if (index >= rule.nth && (rule.times == 0 || index < rule.nth + rule.times)) {
        err = rule.err;
        // The first failing rule ends the search: rules after it neither count this call nor add
        // their delay, while slow rules before it still hold up the failing call.
        break;
      }
    }
  }
  // Outside the lock: other calls go on meanwhile.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return err;
}

std::string FaultFileOps::path_of(int fd) const {
  std::lock_guard lock(mu_);
  auto it = fd_paths_.find(fd);
  return it == fd_paths_.end() ? std::string() : it->second;
}

std::expected<int, IoError> FaultFileOps::open(const std::string& path, int flags, mode_t mode) {
  if (int err = check(Op::kOpen, path)) return fail_with(err);
  auto fd = base_.open(path, flags, mode);
  if (fd) {
    std::lock_guard lock(mu_);
    // The kernel hands out closed numbers again, so this overwrites whatever path the number had
    // before.
    fd_paths_[*fd] = path;
  }
  return fd;
}

std::expected<std::size_t, IoError> FaultFileOps::read(int fd, char* buf, std::size_t len) {
  if (int err = check(Op::kRead, path_of(fd))) return fail_with(err);
  return base_.read(fd, buf, len);
}

std::expected<std::size_t, IoError> FaultFileOps::pread(int fd, char* buf, std::size_t len,
                                                        std::uint64_t offset) {
  if (int err = check(Op::kPread, path_of(fd))) return fail_with(err);
  return base_.pread(fd, buf, len, offset);
}

std::expected<std::size_t, IoError> FaultFileOps::write(int fd, const char* buf, std::size_t len) {
  if (int err = check(Op::kWrite, path_of(fd))) return fail_with(err);
  std::size_t limit;
  {
    std::lock_guard lock(mu_);
    limit = write_limit_;
  }
  // A shortened write makes callers prove their loop: with a limit of 3, write_all() of 8 bytes
  // asks for 8, 5 and 2 and gets 3, 3 and 2.
  if (limit != 0) len = std::min(len, limit);
  return base_.write(fd, buf, len);
}

std::expected<void, IoError> FaultFileOps::fsync(int fd) {
  if (int err = check(Op::kFsync, path_of(fd))) return fail_with(err);
  return base_.fsync(fd);
}

std::expected<void, IoError> FaultFileOps::close(int fd) {
  const std::string path = path_of(fd);
  {
    std::lock_guard lock(mu_);
    // Erased before the real close: once the number is free, another thread may open a file under
    // it, and a later erase would remove that file's entry.
    fd_paths_.erase(fd);
  }
  // A slow close is slow before the descriptor goes, with its locks still held, as an unlock on a
  // network file system is.
  const int err = check(Op::kClose, path);
  auto closed = base_.close(fd);
  // An injected close failure still releases the descriptor, as close(2) does.
  if (err != 0) return fail_with(err);
  return closed;
}

std::expected<struct stat, IoError> FaultFileOps::fstat(int fd) {
  if (int err = check(Op::kFstat, path_of(fd))) return fail_with(err);
  return base_.fstat(fd);
}

std::expected<struct stat, IoError> FaultFileOps::stat(const std::string& path) {
  if (int err = check(Op::kStat, path)) return fail_with(err);
  return base_.stat(path);
}

std::expected<void, IoError> FaultFileOps::mkdir(const std::string& path, mode_t mode) {
  if (int err = check(Op::kMkdir, path)) return fail_with(err);
  return base_.mkdir(path, mode);
}

std::expected<void, IoError> FaultFileOps::rename(const std::string& from, const std::string& to) {
  // Descriptors already open keep the path they were opened with, so a later fsync is still
  // matched by the old name.
  if (int err = check(Op::kRename, from + " -> " + to)) return fail_with(err);
  return base_.rename(from, to);
}

std::expected<void, IoError> FaultFileOps::link(const std::string& from, const std::string& to) {
  if (int err = check(Op::kLink, from + " -> " + to)) return fail_with(err);
  return base_.link(from, to);
}

std::expected<void, IoError> FaultFileOps::unlink(const std::string& path) {
  if (int err = check(Op::kUnlink, path)) return fail_with(err);
  return base_.unlink(path);
}

std::expected<void, IoError> FaultFileOps::flock(int fd, int operation) {
  if (int err = check(Op::kFlock, path_of(fd))) return fail_with(err);
  return base_.flock(fd, operation);
}

// Has no Op of its own, so it is neither counted nor open to a rule.
std::expected<void, IoError> FaultFileOps::set_blocking(int fd) { return base_.set_blocking(fd); }

}  // namespace qz4::core
