// The coordinator's command-line options: one long flag and one environment variable each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env.h"

namespace qz4::coordinator {

// An IP socket address. IPv4 is a dotted quad; IPv6 is written in square brackets. Host names
// are never accepted.
struct SocketAddr {
  std::string host;  // canonical text of the address, without brackets
  bool ipv6 = false;
  std::uint16_t port = 0;

  // "1.2.3.4:5" or "[::1]:5".
  std::string to_string() const;

  // Accepts "1.2.3.4:5" and "[::1]:5"; on failure returns the reason.
  static std::expected<SocketAddr, std::string> parse(std::string_view text);

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// The parsed options. Optional fields stay absent unless given.
struct Args {
  SocketAddr addr{"0.0.0.0", false, 50051};
  std::uint32_t world_size = 1;
  std::uint32_t heartbeat_interval_ms = 1000;
  std::uint32_t lease_ttl_ms = 10000;
  std::optional<std::string> dataset_link;
  std::optional<std::string> manifest_store_root;
  std::optional<std::string> dev_manifest_path;
  std::uint64_t snapshot_lock_stale_ms = 60000;
  std::uint64_t snapshot_wait_timeout_ms = 30000;
  std::string manifest_hash = "dev";
  std::uint64_t dev_total_samples = 0;
  std::uint64_t dev_block_size = 65536;
  bool shuffle = false;
  std::uint64_t seed = 0;
  std::uint32_t epoch = 0;
  std::optional<std::string> lease_log_path;
  std::uint32_t min_world_size = 0;
  std::uint64_t metrics_snapshot_interval_ms = 0;
  std::size_t grpc_max_message_bytes = 67108864;
  bool ha_enable = true;
  std::optional<std::string> ha_lease_path;
  std::optional<std::string> ha_leader_id;
  std::uint64_t ha_lease_ttl_ms = 5000;
  std::uint64_t ha_renew_interval_ms = 1000;
  bool state_store_enable = true;
  std::optional<std::string> state_store_path;

  // Parses the process's arguments (after the program name) and environment. Prints the help on
  // standard output and exits with 0 on -h/--help; prints the error on standard error and exits
  // with 2 on a usage error. Nothing else has been touched when it exits.
  static Args parse(int argc, char** argv);

  friend bool operator==(const Args&, const Args&) = default;
};

inline constexpr int kHelpExitStatus = 0;
inline constexpr int kUsageExitStatus = 2;

// -h or --help: `text` goes to standard output and the process ends with kHelpExitStatus.
struct HelpRequest {
  std::string text;
};

// `text` (error, usage line, hint) goes to standard error; the process ends with
// kUsageExitStatus.
struct UsageError {
  std::string text;
};

using ParseOutcome = std::variant<Args, HelpRequest, UsageError>;

// Resolves every option: the command line wins over the variable, the variable over the
// default. `getenv` reads the variables (an empty value is a value); an empty function reads the
// process environment. Never exits and never throws on bad input.
ParseOutcome parse_args(const std::vector<std::string>& argv_after_program_name,
                        const core::EnvLookup& getenv);

}  // namespace qz4::coordinator
