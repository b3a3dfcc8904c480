/*
 * Derives the coordinator's file names from the manifest-store root and the manifest hash, and
 * settles which of them a run uses. The root comes first, default_paths builds names beside it,
 * and job_paths then asks whether the state file and lease log are on and resolves the links of
 * the paths it keeps. The leader id is built separately, from the host name and the process id.
 * The functions share no state and take what they need as arguments.
 */
#include "app/startup_paths.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/file_ops.h"
#include "core/text.h"

namespace qz4::coordinator {

std::string choose_manifest_store_root(const std::optional<std::string>& option,
                                       const core::EnvLookup& getenv) {
  if (option) return *option;
  // A HOME that is set but empty still counts, and the root is then the relative ".qz4/manifests".
  if (auto home = core::read_env(getenv, "HOME")) return core::join_path(*home, ".qz4/manifests");
  return "/tmp/.qz4/manifests";
}

std::string store_root_parent(const std::string& root) {
  return core::parent_dir(root).value_or(root);
}

DefaultPaths default_paths(const std::string& root, const std::string& manifest_hash) {
  const std::string parent = store_root_parent(root);
  // With root "/data/q/manifests/" and hash "H", file("state", ".json") gives
  // "/data/q/state/H.json".
  auto file = [&](const char* dir, const char* suffix) {
    return core::join_path(core::join_path(parent, dir), manifest_hash + suffix);
  };
  DefaultPaths p;
  p.state_store = core::decode_utf8_lossy(file("state", ".json"));
  p.leader_lease = core::decode_utf8_lossy(file("ha", ".leader_lease"));
  const std::string log = file("lease_logs", ".log");
  // check_utf8 yields a fault for bad text, so a true result means the path is not UTF-8. The
  // empty string then makes lease_log_in_use report the log as off, unless an option names one.
  p.lease_log = core::check_utf8(log) ? std::string() : log;
  return p;
}

std::optional<std::string> state_store_in_use(const Args& args, const DefaultPaths& defaults) {
  if (!args.state_store_enable && !args.ha_enable) return std::nullopt;
  return args.state_store_path.value_or(defaults.state_store);
}

std::optional<std::string> lease_log_in_use(const Args& args, const DefaultPaths& defaults,
                                            const std::string& manifest_hash) {
  std::string path = args.lease_log_path.value_or(defaults.lease_log);
  // The word is compared exactly, so "NONE" is an ordinary file name. An option given as ""
  // switches the log off; it does not fall back to the default.
  if (path.empty() || path == "none" || manifest_hash == "dev") return std::nullopt;
  return path;
}

std::optional<std::string> resolve_job_path(const std::string& path) {
  if (path.empty()) return path;
  std::string resolved = core::path_with_links_resolved(path);
  std::error_code ec;
  // symlink_status looks at the link itself, so a plain name in a directory not made yet still
  // passes. The error-code overloads report a failed lookup as "not a link" or "not a directory"
  // without throwing.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)) &&
      !std::filesystem::is_directory(core::dir_holding(resolved), ec)) {
    return std::nullopt;
  }
  return resolved;
}

std::vector<std::string> JobPaths::shared() const {
  std::vector<std::string> files;
  if (state_store) files.push_back(*state_store);
  if (lease_log) files.push_back(*lease_log);
  return files;
}

std::expected<JobPaths, core::Error> job_paths(const Args& args, const DefaultPaths& defaults,
                                               const std::string& manifest_hash) {
  // `path` resolved; a link into a directory that does not exist fails, naming it as `what`.
  auto resolved = [](const std::string& path,
                     std::string_view what) -> std::expected<std::string, core::Error> {
    if (auto r = resolve_job_path(path)) return *r;
    return std::unexpected(core::Error(
        std::string(what) + " " + core::decode_utf8_lossy(path) + " is a symbolic link into " +
        core::decode_utf8_lossy(core::dir_holding(core::path_with_links_resolved(path))) +
        ", which does not exist"));
  };
  JobPaths paths;
  if (auto state = state_store_in_use(args, defaults)) {
    auto r = resolved(*state, "state file");
    if (!r) return std::unexpected(r.error());
    paths.state_store = std::move(*r);
  }
  if (auto log = lease_log_in_use(args, defaults, manifest_hash)) {
    paths.lease_log = resolve_job_path(*log).value_or(*log);
  }
  if (args.ha_enable) {
    auto r = resolved(args.ha_lease_path.value_or(defaults.leader_lease), "leader lease file");
    if (!r) return std::unexpected(r.error());
    paths.leader_lease = std::move(*r);
  }
  return paths;
}

std::optional<std::string> system_host_name() {
  // The buffer starts zeroed and its last byte is kept back from gethostname, so the name ends in
  // a null even when the system cuts it short.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

std::string default_leader_id(const core::EnvLookup& getenv, const HostNameLookup& host_name) {
  auto pick = [&]() -> std::string {
    for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
      auto v = core::read_env(getenv, name);
      // An empty variable is accepted here, unlike an empty system name below, and gives an id of
      // "-" and the process id. A value that is not UTF-8 moves on to the next source.
      if (v && !core::check_utf8(*v)) return *v;
    }
    // The shell sets HOSTNAME without exporting it, so services usually run without it. A
    // fallback shared by every host would let two hosts whose processes share a pid both lead.
    if (auto v = host_name(); v && !v->empty() && !core::check_utf8(*v)) return *v;
    return "unknown-host";
  };
  return pick() + "-" + std::to_string(getpid());
}

}  // namespace qz4::coordinator
