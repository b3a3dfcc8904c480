// The leader-lease file: one lease as the file holds it, its text format, and reading and
// writing it.
//
// The lease file holds "v=1\nterm={}\nleader_id={}\nexpires_unix_time_ms={}\n".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/file_ops.h"

namespace qz4::coordinator::leader_lease {

struct LeaderLeaseRecord {
  std::string leader_id;
  std::uint64_t term = 0;
  std::uint64_t expires_unix_time_ms = 0;

  bool operator==(const LeaderLeaseRecord&) const = default;
};

// The lease at `lease_path`: none when the path names nothing, else the parsed record, or a
// failure ("failed reading {path}" with the I/O cause, or a format text without a cause). A
// metadata failure other than a missing file or directory is a read failure, not "no lease". The
// file is read through core::open_regular(): anything but a regular file fails at once ("not a
// regular file: a FIFO" as the cause) rather than hold the caller and the locks it holds.
std::expected<std::optional<LeaderLeaseRecord>, core::Error> read_record(
    const std::string& lease_path, core::FileOps& ops = core::FileOps::posix());

// Writes `record` to "{lease_path}.tmp" (created or truncated, mode 0666 before the umask),
// syncs it, renames it over `lease_path` and syncs the directory, creating missing parent
// directories first. A failure is the bare I/O text, except where the temporary file is not a
// regular file (not_a_regular_lease_file() names it); one before the rename leaves the previous
// lease in place. The temporary file is opened through core::open_regular(): never waited on. A
// directory sync that the file system refuses is logged once and counts as done. A record whose
// leader id would not read back unchanged (a line feed, white space at either end, invalid UTF-8)
// is refused before anything is written: such a file would be misread by every coordinator.
// `renamed`, when given, learns whether the file now holds `record`, which a failure after the
// rename (of the directory sync) leaves so. Without `sync_dir` the directory is not synced: the
// caller calls sync_lease_dir() once it has let the lease's locks go.
std::expected<void, core::Error> write_record(const std::string& lease_path,
                                              const LeaderLeaseRecord& record,
                                              core::FileOps& ops = core::FileOps::posix(),
                                              bool* renamed = nullptr, bool sync_dir = true);

// "leader lease file {path} is not a regular file: {what it is}" when `path` (symbolic links
// followed) is there and is not a regular file (a FIFO, a directory, a device); nullopt when it is
// one, names nothing, or cannot be looked at. Looks without opening.
std::optional<core::Error> not_a_regular_lease_file(const std::string& path,
                                                    core::FileOps& ops = core::FileOps::posix());

// The first of the lease's files (the lease, "{lease_path}.tmp", "{lease_path}.lock",
// "{lease_path}.update_lock") that is there and is not a regular file, as
// not_a_regular_lease_file() says it; for a start-up, which refuses to serve beside one rather
// than fail every lease attempt.
std::expected<void, core::Error> check_lease_files(const std::string& lease_path,
                                                   core::FileOps& ops = core::FileOps::posix());

// Syncs the directory of the lease file, so that a rename of it survives a power failure; a
// refusal by the file system is logged once and counts as done, as in write_record.
std::expected<void, core::Error> sync_lease_dir(const std::string& lease_path,
                                                core::FileOps& ops = core::FileOps::posix());

}  // namespace qz4::coordinator::leader_lease
