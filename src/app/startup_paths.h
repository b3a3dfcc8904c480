// Where start-up puts the coordinator's own files, and which of them are on: the parent of the
// manifest-store root holds state/, ha/ and lease_logs/, each file named after the job's manifest
// hash.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"
#include "core/env.h"
#include "core/error.h"

namespace qz4::coordinator {

// The option when given, else $HOME (whatever it holds) joined with ".qz4/manifests", else
// "/tmp/.qz4/manifests".
std::string choose_manifest_store_root(const std::optional<std::string>& option,
                                       const core::EnvLookup& getenv = {});

// The root without its last component (a trailing separator ignored); the root itself when it
// has none ("/" or ""). A one-component relative root gives "" (the working directory).
std::string store_root_parent(const std::string& root);

struct DefaultPaths {
  std::string state_store;   // P/state/<hash>.json, lossy UTF-8
  std::string leader_lease;  // P/ha/<hash>.leader_lease, lossy UTF-8
  std::string lease_log;     // P/lease_logs/<hash>.log, "" when not valid UTF-8
};
DefaultPaths default_paths(const std::string& root, const std::string& manifest_hash);

// The state file's path while the state store is on (leader election keeps it on): the option,
// else the default; nullopt when the store is off.
std::optional<std::string> state_store_in_use(const Args& args, const DefaultPaths& defaults);

// The lease log's path while the log is on: the option, else the default; nullopt when that is
// empty or "none", or when the manifest hash is "dev".
std::optional<std::string> lease_log_in_use(const Args& args, const DefaultPaths& defaults,
                                            const std::string& manifest_hash);

// A job file's path as start-up hands it to every step that uses the file: made absolute with
// every symbolic link resolved, the last component's too (core::path_with_links_resolved). A
// save's rename then replaces the file a link leads to rather than the link, the temporary and
// lock files lie beside that file, and every name of one file meets one lock. The empty path
// stays empty (it names no file). Nullopt when `path` is itself a symbolic link to a file in a
// directory that does not exist (a disk not mounted, a directory not made yet): nothing is made
// where such a link leads, and under its own name a save would replace the link.
std::optional<std::string> resolve_job_path(const std::string& path);

// The job's own files as every step of start-up and serving uses them, each resolved once
// (resolve_job_path): nothing follows a link again later, so a link changed under a running
// coordinator does not move its files.
struct JobPaths {
  std::optional<std::string> state_store;   // while the state store is on (state_store_in_use)
  std::optional<std::string> lease_log;     // while the lease log is on (lease_log_in_use)
  std::optional<std::string> leader_lease;  // with leader election: the option, else the default

  // The files that every coordinator of the job writes: the state file, then the lease log, each
  // while it is on.
  std::vector<std::string> shared() const;
};
// The paths of the files that are on. A state file or leader lease path that is a symbolic link
// into a directory that does not exist fails, naming the link and the directory; such a lease log
// path is kept as given, and its opening fails (naming it) instead.
std::expected<JobPaths, core::Error> job_paths(const Args& args, const DefaultPaths& defaults,
                                               const std::string& manifest_hash);

// The host's name as the system gives it (gethostname), nullopt when it cannot.
using HostNameLookup = std::function<std::optional<std::string>()>;
std::optional<std::string> system_host_name();

// The host name from HOSTNAME, else COMPUTERNAME (each when set and valid UTF-8, empty
// included), else the system's host name (when not empty and valid UTF-8), else
// "unknown-host"; then "-" and the process id.
std::string default_leader_id(const core::EnvLookup& getenv = {},
                              const HostNameLookup& host_name = system_host_name);

}  // namespace qz4::coordinator
