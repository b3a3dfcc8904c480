#include "app/startup_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

namespace qz4::coordinator {
namespace {

core::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(StartupPaths, RootAndDefaultFiles) {
  struct Case {
    std::optional<std::string> option;
    std::map<std::string, std::string> env;
    std::string root, state, ha, log;
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       {{"HOME", "/home/u"}},
       "/home/u/.qz4/manifests",
       "/home/u/.qz4/state/H.json",
       "/home/u/.qz4/ha/H.leader_lease",
       "/home/u/.qz4/lease_logs/H.log"},
      {std::nullopt,
       {},
       "/tmp/.qz4/manifests",
       "/tmp/.qz4/state/H.json",
       "/tmp/.qz4/ha/H.leader_lease",
       "/tmp/.qz4/lease_logs/H.log"},
      {std::nullopt,
       {{"HOME", ""}},
       ".qz4/manifests",
       ".qz4/state/H.json",
       ".qz4/ha/H.leader_lease",
       ".qz4/lease_logs/H.log"},
      {"manifests",
       {{"HOME", "/home/u"}},
       "manifests",
       "state/H.json",
       "ha/H.leader_lease",
       "lease_logs/H.log"},
      {"/", {}, "/", "/state/H.json", "/ha/H.leader_lease", "/lease_logs/H.log"},
      {"/data/q/manifests/",
       {},
       "/data/q/manifests/",
       "/data/q/state/H.json",
       "/data/q/ha/H.leader_lease",
       "/data/q/lease_logs/H.log"},
      {"/data", {}, "/data", "/state/H.json", "/ha/H.leader_lease", "/lease_logs/H.log"},
      {"", {}, "", "state/H.json", "ha/H.leader_lease", "lease_logs/H.log"},
  };
  for (const auto& c : cases) {
    const std::string root = choose_manifest_store_root(c.option, env_of(c.env));
    SCOPED_TRACE(root);
    EXPECT_EQ(root, c.root);
    const DefaultPaths p = default_paths(root, "H");
    EXPECT_EQ(p.state_store, c.state);
    EXPECT_EQ(p.leader_lease, c.ha);
    EXPECT_EQ(p.lease_log, c.log);
  }
}

TEST(StartupPaths, NonUtf8Root) {
  const DefaultPaths p = default_paths("/d\xff/x/manifests", "H");
  EXPECT_EQ(p.state_store, "/d\xEF\xBF\xBD/x/state/H.json");
  EXPECT_EQ(p.leader_lease, "/d\xEF\xBF\xBD/x/ha/H.leader_lease");
  EXPECT_EQ(p.lease_log, "");
}

TEST(StartupPaths, DefaultLeaderId) {
  const std::string pid = std::to_string(getpid());
  const HostNameLookup no_system_name = [] { return std::nullopt; };
  EXPECT_EQ(default_leader_id(env_of({{"COMPUTERNAME", "BOX"}}), no_system_name), "BOX-" + pid);
  EXPECT_EQ(default_leader_id(env_of({}), no_system_name), "unknown-host-" + pid);
  EXPECT_EQ(default_leader_id(env_of({{"HOSTNAME", ""}, {"COMPUTERNAME", "BOX"}}), no_system_name),
            "-" + pid);
  EXPECT_EQ(
      default_leader_id(env_of({{"HOSTNAME", "h\xff"}, {"COMPUTERNAME", "BOX"}}), no_system_name),
      "BOX-" + pid);
  EXPECT_EQ(default_leader_id(env_of({{"HOSTNAME", "node7"}}), no_system_name), "node7-" + pid);
}

// Without either variable the system's host name comes before the shared fallback.
TEST(StartupPaths, DefaultLeaderIdFromTheSystemsHostName) {
  const std::string pid = std::to_string(getpid());
  struct Case {
    std::optional<std::string> system_name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"rack4-node2", "rack4-node2-" + pid},
      {std::nullopt, "unknown-host-" + pid},
      {"", "unknown-host-" + pid},
      {"bad\xff", "unknown-host-" + pid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(default_leader_id(env_of({}), [&] { return c.system_name; }), c.want);
  }
  // An environment variable still wins over the system.
  EXPECT_EQ(default_leader_id(env_of({{"HOSTNAME", "node7"}}), [] { return "sys"; }),
            "node7-" + pid);
  // The default lookup asks the system.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  if (name[0] != '\0') {
    EXPECT_EQ(default_leader_id(env_of({})), std::string(name) + "-" + pid);
  }
}

}  // namespace
}  // namespace qz4::coordinator
