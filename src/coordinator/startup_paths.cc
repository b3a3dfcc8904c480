/*
 * Works out default file locations and the default leader id from the options, the environment and
 * the store root. The state, lease and log files go in sibling directories of the store root, so
 * moving the root moves them too.
 */
#include "coordinator/startup_paths.h"

#include <unistd.h>

#include <cstdlib>

#include "core/text.h"

namespace qz4::coordinator {

namespace {

// Joins by one "/" where needed; an empty base is the working directory.
std::string join(const std::string& base, const std::string& rest) {
  if (base.empty()) return rest;
  if (base.back() == '/') return base + rest;
  return base + "/" + rest;
}

}  // namespace

std::string choose_manifest_store_root(const std::optional<std::string>& option,
                                       const GetEnv& getenv) {
  if (option) return *option;
  // A HOME that is set but empty still counts and gives the relative path ".qz4/manifests"; "/tmp"
  // is used only when HOME is unset.
  if (auto home = core::read_env(getenv, "HOME")) return join(*home, ".qz4/manifests");
  return "/tmp/.qz4/manifests";
}

std::string store_root_parent(const std::string& root) {
  std::string trimmed = root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty() || trimmed == "/") return trimmed;
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  std::string parent = trimmed.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

DefaultPaths default_paths(const std::string& root, const std::string& manifest_hash) {
  const std::string parent = store_root_parent(root);
  DefaultPaths p;
  p.state_store = core::decode_utf8_lossy(join(join(parent, "state"), manifest_hash + ".json"));
  p.leader_lease =
      core::decode_utf8_lossy(join(join(parent, "ha"), manifest_hash + ".leader_lease"));
  const std::string log = join(join(parent, "lease_logs"), manifest_hash + ".log");
  // Unlike the two paths above, a log path that is not UTF-8 is left empty rather than altered by
  // lossy decoding.
  p.lease_log = core::check_utf8(log) ? std::string() : log;
  return p;
}

std::string default_leader_id(const GetEnv& getenv) {
  std::string host = "unknown-host";
  for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
    auto v = core::read_env(getenv, name);
    // A value that is not UTF-8 is passed over and the next name tried. The process id added below
    // tells apart processes on one host.
    if (v && !core::check_utf8(*v)) {
      host = *v;
      break;
    }
  }
  return host + "-" + std::to_string(getpid());
}

}  // namespace qz4::coordinator
