// Where start-up puts the coordinator's own files, and which of them are on: the parent of the
// manifest-store root holds state/, ha/ and lease_logs/, each file named after the job's manifest
// hash.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/options.h"
#include "core/env.h"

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

// The host's name as the system gives it (gethostname), nullopt when it cannot.
using HostNameLookup = std::function<std::optional<std::string>()>;
std::optional<std::string> system_host_name();

// The host name from HOSTNAME, else COMPUTERNAME (each when set and valid UTF-8, empty
// included), else the system's host name (when not empty and valid UTF-8), else
// "unknown-host"; then "-" and the process id.
std::string default_leader_id(const core::EnvLookup& getenv = {},
                              const HostNameLookup& host_name = system_host_name);

}  // namespace qz4::coordinator
