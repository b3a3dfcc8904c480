#include "durable/lease_log_file.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/text.h"
#include "observe/dir_sync_warning.h"

namespace qz4::coordinator {
namespace {

constexpr std::string_view kHeaderPrefix = "H v1 ";

std::string header_line(std::string_view manifest_hash) {
  std::string line(kHeaderPrefix);
  line.append(manifest_hash);
  line.push_back('\n');
  return line;
}

// Splits `s` at runs of white space into at most `N` + 1 parts; returns how many it found
// (N + 1 meaning "more than N").
template <std::size_t N>
std::size_t split_white_space(std::string_view s, std::array<std::string_view, N>& parts) {
  std::size_t count = 0;
  while (auto token = core::next_token(s)) {
    if (count == N) return N + 1;
    parts[count++] = *token;
  }
  return count;
}

void replay_progress(std::string_view rest, LeaseProgressMap& progress) {
  std::array<std::string_view, 3> parts;
  if (split_white_space(rest, parts) != 3) return;
  const auto s = core::parse_u64(parts[0]);
  const auto e = core::parse_u64(parts[1]);
  const auto c = core::parse_u64(parts[2]);
  if (!s || !e || !c) return;
  if (!(*s < *e && *s <= *c && *c <= *e)) return;
  auto [it, inserted] = progress.try_emplace(*e, *c);
  if (!inserted && it->second < *c) it->second = *c;
}

void replay_completion(std::string_view rest, CompletedSet& completed) {
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return;
  const auto s = core::parse_u64(core::trim(rest.substr(0, space)));
  const auto e = core::parse_u64(core::trim(rest.substr(space + 1)));
  if (!s || !e) return;
  completed.insert({*s, *e});
}

// Reads the log's text back (see FileLeaseLog::replay).
std::expected<ReplayState, std::string> replay_text(std::string_view text) {
  ReplayState state;
  state.content_empty = core::is_blank(text);
  state.unterminated = !text.empty() && text.back() != '\n';

  core::Lines lines(text);
  while (const auto next = lines.next()) {
    const std::string_view line = *next;

    if (line.starts_with(kHeaderPrefix)) {
      const std::string_view value = core::trim(line.substr(kHeaderPrefix.size()));
      if (!state.header) {
        state.header = std::string(value);
      } else if (*state.header != value) {
        return std::unexpected("lease log contains conflicting headers: '" + *state.header +
                               "' vs '" + std::string(value) + "'");
      }
    } else if (line.starts_with("P ")) {
      replay_progress(line.substr(2), state.progress);
    } else if (line.starts_with("C ")) {
      replay_completion(line.substr(2), state.completed);
    }
  }
  return state;
}

// How many times the opening looks at the path again after it found a name that names nothing:
// a file removed between two looks is created again at the next one, so this only bounds a race
// that goes on and on.
constexpr int kOpenRounds = 8;

// Opens the log at `path` for reading and appending, creating it when it names nothing;
// `created` tells whether this call created it (where that cannot be told, it counts as created:
// its directory is then synced once more than needed).
//
// The name may exist without a file behind it: a symbolic link to a file that does not exist
// yet, the usual way to put the log on another disk before the first run. The exclusive create
// then finds the link (EEXIST) and the plain open finds no target (ENOENT); a create that follows
// the link makes its target. A loop of links ends with ELOOP, a target in a directory that does
// not exist with ENOENT, after a bounded number of rounds. Every open is made through
// core::open_regular: a FIFO found there would otherwise hold start-up for ever.
std::expected<int, core::IoError> open_or_create(core::FileOps& ops, const std::string& path,
                                                 bool& created) {
  std::expected<int, core::IoError> fd = std::unexpected(core::IoError::from_errno(ENOENT));
  for (int round = 0; round < kOpenRounds; ++round) {
    fd = core::open_regular(ops, path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0666);
    if (fd || !fd.error().is_already_exists()) {
      created = fd.has_value();
      return fd;
    }
    fd = core::open_regular(ops, path, O_RDWR | O_APPEND, 0666);
    if (fd || !fd.error().is_not_found()) {
      created = false;
      return fd;
    }
    fd = core::open_regular(ops, path, O_RDWR | O_APPEND | O_CREAT, 0666);
    if (fd || !fd.error().is_not_found()) {
      created = fd.has_value();
      return fd;
    }
  }
  return fd;
}

// The path of the file open as `fd`, symbolic links resolved: the directory whose entry names it
// is the one whose sync makes a created file's name durable. `path` when it cannot be told.
std::string real_path_of_open_file(int fd, const std::string& path) {
  std::error_code ec;
  const std::filesystem::path real =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !real.is_absolute()) return path;
  return real.string();
}

}  // namespace

struct FileLeaseLog::Writer {
  Writer(std::string_view b, std::uint64_t l) : bytes(b), load(l) {}
  std::string_view bytes;
  std::uint64_t load;
  AppendResult result;
  bool done = false;
  std::condition_variable cv;
};

FileLeaseLog::FileLeaseLog(std::string path, core::FileOps& ops, core::ScopedFd file,
                           bool needs_newline)
    : path_(std::move(path)), ops_(ops), file_(std::move(file)), needs_newline_(needs_newline) {}

std::expected<ReplayState, std::string> FileLeaseLog::replay(const std::string& path,
                                                             core::FileOps& ops) {
  ReplayState state;
  if (auto st = ops.stat(path); !st) {
    // Only a path that names nothing means "no log". Any other failure (a stale handle, an I/O
    // error) taken for absence would start the job over and hand out completed ranges again.
    const int code = st.error().code();
    if (code == ENOENT || code == ENOTDIR) return state;
    return std::unexpected(st.error().to_string());
  }
  auto read = core::read_regular_text_file(ops, path);
  if (!read) return std::unexpected(read.error().to_string());
  return replay_text(*read);
}

std::expected<OpenedLeaseLog, std::string> FileLeaseLog::open(const std::string& path,
                                                              const std::string& manifest_hash,
                                                              core::FileOps& ops) {
  if (auto made = core::create_parent_dirs(ops, path); !made) {
    return std::unexpected(made.error().to_string());
  }
  // One look at the file decides: what this descriptor reads is what the header is written
  // after. Coordinators that start together may each find the file new or empty and each write
  // the header; a header repeated with the same hash replays as one.
  bool is_new = false;
  auto fd = open_or_create(ops, path, is_new);
  if (!fd) return std::unexpected(fd.error().to_string());
  core::ScopedFd file(ops, *fd);
  auto read = core::read_text_to_end(ops, file.get());
  if (!read) return std::unexpected(read.error().to_string());
  auto replayed = replay_text(*read);
  if (!replayed) return std::unexpected(std::move(replayed.error()));

  const bool write_header = replayed->content_empty;
  if (!write_header) {
    if (!replayed->header) {
      return std::unexpected(
          std::string("lease log is missing required header line: H v1 <manifest_hash>"));
    }
    if (*replayed->header != manifest_hash) {
      return std::unexpected("lease log header hash mismatch: expected '" + manifest_hash +
                             "', found '" + *replayed->header + "'");
    }
  }

  OpenedLeaseLog opened;
  opened.log = std::shared_ptr<FileLeaseLog>(
      new FileLeaseLog(path, ops, std::move(file), replayed->unterminated));
  if (write_header) {
    // Written like any record, so that blank content without a line end gets one first instead
    // of sharing the header's line and hiding it from the next replay.
    if (auto w = opened.log->write_raw(header_line(manifest_hash)); !w) {
      return std::unexpected(std::move(w.error().text));
    }
  }
  // A new file's name is in its directory only once the directory is synced: without it a power
  // failure could lose the whole log, records synced into it included.
  if (is_new) {
    auto synced = core::sync_parent_dir(ops, real_path_of_open_file(opened.log->file_.get(), path));
    if (!synced) return std::unexpected(synced.error().to_string());
    if (synced->refused) observe::warn_dir_sync_refused(synced->dir, synced->refused->to_string());
  }
  opened.recovered.completed = std::move(replayed->completed);
  opened.recovered.progress = std::move(replayed->progress);
  return opened;
}

AppendResult FileLeaseLog::write_raw(std::string_view bytes, std::uint64_t made_on_load) {
  Writer self(bytes, made_on_load);
  std::unique_lock lock(mu_);
  writers_.push_back(&self);
  self.cv.wait(lock, [&] { return self.done || writers_.front() == &self; });
  if (self.done) return std::move(self.result);

  // This caller is at the front: it writes every record queued so far, in queue order, and one
  // sync makes them all durable. Later arrivals queue up behind and form the next group.
  const std::size_t group = writers_.size();
  std::vector<Writer*> members(writers_.begin(), writers_.begin() + group);
  lock.unlock();

  // Checked here, by the writing caller, so that each check is the last step before the write.
  // A refused record is left out of the batch and its caller learns why.
  batch_.clear();
  if (needs_newline_) batch_.push_back('\n');
  std::size_t admitted = 0;
  for (Writer* w : members) {
    if (append_fence_) {
      if (AppendResult fenced = append_fence_(w->load); !fenced) {
        w->result = std::move(fenced);
        continue;
      }
    }
    batch_.append(w->bytes);
    ++admitted;
  }

  AppendResult written;
  bool write_failed = false;
  if (admitted == 0) {
    // Nothing to write, nor to sync.
  } else if (auto w = core::write_all(ops_, file_.get(), batch_); !w) {
    write_failed = true;
    written = std::unexpected(AppendError{AppendError::Kind::kDisk, w.error().to_string()});
  } else if (auto s = ops_.fsync(file_.get()); !s) {
    written = std::unexpected(AppendError{AppendError::Kind::kDisk, s.error().to_string()});
  }

  lock.lock();
  // A failed write may have left part of a line behind; a group that wrote nothing left the file
  // as it was.
  if (admitted != 0) needs_newline_ = write_failed;
  AppendResult mine = written;
  for (Writer* w : members) {
    writers_.pop_front();
    const bool refused = !w->result;
    if (w == &self) {
      if (refused) mine = std::move(w->result);
      continue;
    }
    if (!refused) w->result = written;
    w->done = true;
    w->cv.notify_one();
  }
  if (!writers_.empty()) writers_.front()->cv.notify_one();
  return mine;
}

AppendResult FileLeaseLog::append_completed(std::uint64_t start_id, std::uint64_t end_id,
                                            std::uint64_t made_on_load) {
  std::string record = "C ";
  core::append_u64(record, start_id);
  record.push_back(' ');
  core::append_u64(record, end_id);
  record.push_back('\n');
  return write_raw(record, made_on_load);
}

AppendResult FileLeaseLog::append_progress(std::uint64_t start_id, std::uint64_t end_id,
                                           std::uint64_t cursor, std::uint64_t made_on_load) {
  std::string record = "P ";
  core::append_u64(record, start_id);
  record.push_back(' ');
  core::append_u64(record, end_id);
  record.push_back(' ');
  core::append_u64(record, cursor);
  record.push_back('\n');
  return write_raw(record, made_on_load);
}

}  // namespace qz4::coordinator
