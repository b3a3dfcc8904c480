#include "leader_lease/lease_record.h"

#include <fcntl.h>

#include <cerrno>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/replace_file.h"
#include "core/text.h"
#include "observe/dir_sync_warning.h"

namespace qz4::coordinator::leader_lease {
namespace {

using core::Error;

// A decimal field value; `what` names the field in the failure text.
template <typename T>
std::expected<T, Error> parse_field(std::string_view value, std::string_view what) {
  std::optional<T> parsed;
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    parsed = core::parse_u32(value);
  } else {
    parsed = core::parse_u64(value);
  }
  if (!parsed) return std::unexpected(Error("invalid leader lease " + std::string(what)));
  return *parsed;
}

std::expected<LeaderLeaseRecord, Error> parse_record(std::string_view text) {
  std::optional<std::uint32_t> version;
  std::optional<std::uint64_t> term;
  std::optional<std::string> leader_id;
  std::optional<std::uint64_t> expires;

  core::Lines lines(text);
  while (const auto next = lines.next()) {
    // Trimming also drops any further carriage returns.
    const std::string_view line = core::trim(*next);
    if (line.empty()) continue;

    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(Error("invalid leader lease line: " + std::string(line)));
    }
    const std::string_view key = core::trim(line.substr(0, eq));
    const std::string_view value = core::trim(line.substr(eq + 1));
    if (key == "v") {
      auto v = parse_field<std::uint32_t>(value, "version");
      if (!v) return std::unexpected(v.error());
      version = *v;
    } else if (key == "term") {
      auto v = parse_field<std::uint64_t>(value, "term");
      if (!v) return std::unexpected(v.error());
      term = *v;
    } else if (key == "leader_id") {
      leader_id = std::string(value);
    } else if (key == "expires_unix_time_ms") {
      auto v = parse_field<std::uint64_t>(value, "expires_unix_time_ms");
      if (!v) return std::unexpected(v.error());
      expires = *v;
    } else {
      return std::unexpected(Error("unknown leader lease field: " + std::string(key)));
    }
  }

  if (version != 1u) return std::unexpected(Error("unsupported leader lease version"));
  if (!term) return std::unexpected(Error("missing leader lease term"));
  if (!leader_id) return std::unexpected(Error("missing leader lease leader_id"));
  if (!expires) return std::unexpected(Error("missing leader lease expires_unix_time_ms"));
  return LeaderLeaseRecord{std::move(*leader_id), *term, *expires};
}

std::string format_record(const LeaderLeaseRecord& record) {
  std::string out;
  out.reserve(64 + record.leader_id.size());
  out += "v=1\nterm=";
  out += std::to_string(record.term);
  out += "\nleader_id=";
  out += record.leader_id;
  out += "\nexpires_unix_time_ms=";
  out += std::to_string(record.expires_unix_time_ms);
  out += '\n';
  return out;
}

// The reader splits at line feeds, trims every value and rejects invalid UTF-8, so only an id
// free of all three reads back byte for byte.
bool survives_round_trip(std::string_view leader_id) {
  return leader_id.find('\n') == std::string_view::npos && core::trim(leader_id) == leader_id &&
         !core::check_utf8(leader_id).has_value();
}

Error io_failure(const core::IoError& err) { return Error(err.to_string()); }

std::expected<void, Error> create_parent_dirs(core::FileOps& ops, const std::string& path) {
  if (auto made = core::create_parent_dirs(ops, path); !made) {
    return std::unexpected(io_failure(made.error()));
  }
  return {};
}

}  // namespace

std::expected<std::optional<LeaderLeaseRecord>, Error> read_record(const std::string& lease_path,
                                                                   core::FileOps& ops) {
  auto read_failure = [&](std::string cause) {
    return std::unexpected(
        Error("failed reading " + core::decode_utf8_lossy(lease_path), {std::move(cause)}));
  };
  if (auto st = ops.stat(lease_path); !st) {
    // Only a path that names nothing means "no lease". Any other failure (a stale handle or an
    // I/O error on a network file system) says nothing about the holder; taking it for absence
    // would overwrite a live lease with term 1 and make a second leader.
    const int code = st.error().code();
    if (code == ENOENT || code == ENOTDIR) return std::nullopt;
    return read_failure(st.error().to_string());
  }
  // Never waits, also under the lease's locks: a FIFO here would hold them, and with them every
  // coordinator whose lease lies in the same directory.
  auto bytes = core::read_regular_text_file(ops, lease_path);
  if (!bytes) return read_failure(bytes.error().to_string());
  auto record = parse_record(*bytes);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::move(*record);
}

std::expected<void, Error> write_record(const std::string& lease_path,
                                        const LeaderLeaseRecord& record, core::FileOps& ops,
                                        bool* renamed, bool sync_dir) {
  if (renamed != nullptr) *renamed = false;
  if (!survives_round_trip(record.leader_id)) {
    return std::unexpected(Error("leader id " +
                                 core::escape_quoted(core::decode_utf8_lossy(record.leader_id)) +
                                 " cannot be stored in the leader lease file"));
  }
  if (auto made = create_parent_dirs(ops, lease_path); !made) return made;

  // Synced like the state file, although every renewal rewrites it: a rename that reaches the
  // disk before the file's bytes leaves an empty lease after a power failure, which fences every
  // coordinator of the job until someone removes it.
  core::ReplaceSteps steps;
  steps.sync_dir = sync_dir;
  const std::string tmp = lease_path + ".tmp";
  auto written = core::replace_file_durably(ops, tmp, lease_path, format_record(record),
                                            O_CREAT | O_TRUNC, steps);
  if (renamed != nullptr) *renamed = written || written.error().renamed;
  if (!written) {
    // The bare error would not say which file is in the way.
    if (!written.error().renamed) {
      if (auto in_the_way = not_a_regular_lease_file(tmp, ops)) return std::unexpected(*in_the_way);
    }
    return std::unexpected(io_failure(written.error().io_error()));
  }
  if (written->refused) observe::warn_dir_sync_refused(written->dir, written->refused->to_string());
  return {};
}

std::optional<Error> not_a_regular_lease_file(const std::string& path, core::FileOps& ops) {
  auto kind = core::irregular_file_kind(ops, path);
  if (!kind) return std::nullopt;
  return Error("leader lease file " + core::decode_utf8_lossy(path) +
               " is not a regular file: " + *kind);
}

std::expected<void, Error> check_lease_files(const std::string& lease_path, core::FileOps& ops) {
  for (const char* suffix : {"", ".tmp", ".lock", ".update_lock"}) {
    if (auto in_the_way = not_a_regular_lease_file(lease_path + suffix, ops)) {
      return std::unexpected(std::move(*in_the_way));
    }
  }
  return {};
}

std::expected<void, Error> sync_lease_dir(const std::string& lease_path, core::FileOps& ops) {
  auto synced = core::sync_parent_dir(ops, lease_path);
  if (!synced) return std::unexpected(io_failure(synced.error()));
  if (synced->refused) observe::warn_dir_sync_refused(synced->dir, synced->refused->to_string());
  return {};
}

}  // namespace qz4::coordinator::leader_lease
