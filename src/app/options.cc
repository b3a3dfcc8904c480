/*
 * Turns the command line and the environment into an Args, or into help text or a usage error. The
 * table kOptions drives the work: the scan, the CLI11 set-up, the help and the setters read it,
 * and the arrays of environment values and command-line values are indexed by a row's position in
 * it. parse_args reads the environment, has scan_arguments put the arguments into a plain form,
 * has parse_command_line match them to rows, and then runs the setters row by row. A value on the
 * command line wins over the environment, which wins over the defaults in Args. Args::parse wraps
 * this for a process and exits instead of returning when there is no Args to return.
 */
#include "app/options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/text.h"

namespace qz4::coordinator {

namespace {

constexpr std::string_view kCommand = "qz4-coordinator";

// ---- value conversions ----------------------------------------------------------------------

// A decimal integer in [0, max(T)]. One leading "+" is accepted; a leading "-" never is.
template <class T>
std::expected<T, std::string> parse_unsigned(std::string_view text) {
  static_assert(std::is_unsigned_v<T>);
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  // The sign is noted and taken off before the digits are checked, so that "-5" is reported as out
  // of range while "-x" and "--5" are reported as bad digits. A plus has to go as well, because
  // std::from_chars does not accept one.
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || negative) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected("invalid digit found in string");
  }
  // Quotes the text as given, sign included: "70000" for a 16-bit field gives "70000 is not in
  // 0..=65535". "-0" ends here too, since a minus is refused whatever follows it.
  const std::string out_of_range =
      std::string(text) + " is not in 0..=" + std::to_string(std::numeric_limits<T>::max());
  if (negative) return std::unexpected(out_of_range);
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected(out_of_range);
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::unexpected("invalid digit found in string");
  }
  return value;
}

// Returns no value for text outside the two lists, the empty text and words with spaces around
// them included, so the caller decides how to report it.
std::optional<bool> parse_yes_no(std::string_view text) {
  const std::string lower = core::ascii_lower(text);
  for (std::string_view yes : {"y", "yes", "t", "true", "on", "1"}) {
    if (lower == yes) return true;
  }
  for (std::string_view no : {"n", "no", "f", "false", "off", "0"}) {
    if (lower == no) return false;
  }
  return std::nullopt;
}

std::optional<std::string> check_utf8(std::string_view text) {
  // The core:: is needed: without it the name would mean this function itself.
  if (auto fault = core::check_utf8(text)) return fault->to_string();
  return std::nullopt;
}

// Converts `raw` by the field's type and stores it; returns the reason on failure.
template <auto Member>
std::optional<std::string> set_value(Args& args, std::string_view raw) {
  // Member is a template argument, so each instantiation is a plain function without captures and
  // fits the Setter pointer in the table. The field's own type picks the conversion, and the field
  // is written only once the conversion has succeeded.
  auto& field = args.*Member;
  using T = std::remove_cvref_t<decltype(field)>;
  if constexpr (std::is_same_v<T, SocketAddr>) {
    auto addr = SocketAddr::parse(raw);
    if (!addr) return addr.error();
    field = std::move(*addr);
  } else if constexpr (std::is_same_v<T, bool>) {
    // This branch has to stand before the unsigned one, because std::is_unsigned_v<bool> is true
    // and a bool would otherwise be parsed as a number.
    const auto word = parse_yes_no(raw);
    if (!word) {
      return "expected one of y, yes, t, true, on, 1, n, no, f, false, off, 0 (any letter case)";
    }
    field = *word;
  } else if constexpr (std::is_unsigned_v<T>) {
    // The width of the field sets the accepted range, so changing the field's type in Args also
    // changes which values are refused.
    auto number = parse_unsigned<T>(raw);
    if (!number) return number.error();
    field = *number;
  } else {
    // A field of a type without a branch here stops the build instead of being treated as text.
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>);
    if (auto fault = check_utf8(raw)) return fault;
    // An optional field is filled even by an empty value, so "given as empty" stays distinct from
    // "not given".
    field = std::string(raw);
  }
  return std::nullopt;
}

// A path: any bytes, but not the empty value.
template <auto Member>
std::optional<std::string> set_path(Args& args, std::string_view raw) {
  // Skips the UTF-8 check that set_value makes for text. In the table only dev-manifest-path is
  // set this way; the other path options go through set_value and must be valid UTF-8.
  if (raw.empty()) return "the path must not be empty";
  args.*Member = std::string(raw);
  return std::nullopt;
}

// ---- the option table -----------------------------------------------------------------------

using Setter = std::optional<std::string> (*)(Args&, std::string_view);

// One row per option. A new option needs its row, a matching field in Args and a higher
// kOptionCount. default_text is only printed in the help; the value that takes effect is the one
// Args starts with, so the two have to be changed together.
struct OptionSpec {
  std::string_view name;          // the long flag without "--"
  const char* env;                // its environment variable
  std::string_view value_name;    // empty for a flag
  std::string_view default_text;  // empty when the option is optional
  std::string_view help;
  std::string_view long_help;  // the paragraph after the help text; empty when there is none
  Setter set;

  // An empty value_name is what makes a row a flag, so a value option must have one even though it
  // serves only for display.
  bool is_flag() const { return value_name.empty(); }
};

// Must equal the number of rows. With too many rows the table does not compile, but with too few
// it does, and the rows left over would have a null environment name and a null setter.
constexpr std::size_t kOptionCount = 26;

// clang-format off
constexpr std::array<OptionSpec, kOptionCount> kOptions{{
    {"addr", "QZ4_COORD_BIND_ADDR", "ADDR", "0.0.0.0:50051",
     "Address to bind the coordinator gRPC server", "",
     &set_value<&Args::addr>},
    {"world-size", "QZ4_WORLD_SIZE", "WORLD_SIZE", "1",
     "Expected number of nodes in this job (membership barrier)", "",
     &set_value<&Args::world_size>},
    {"heartbeat-interval-ms", "QZ4_HEARTBEAT_INTERVAL_MS", "HEARTBEAT_INTERVAL_MS", "1000",
     "Heartbeat interval returned to agents", "",
     &set_value<&Args::heartbeat_interval_ms>},
    {"lease-ttl-ms", "QZ4_LEASE_TTL_MS", "LEASE_TTL_MS", "10000",
     "Lease TTL returned to agents", "",
     &set_value<&Args::lease_ttl_ms>},
    {"dataset-link", "QZ4_DATASET_LINK", "DATASET_LINK", "",
     "Dataset link (plain / @refresh / @sha256:...)",
     "If set, the coordinator resolves a pinned snapshot using the manifest store.",
     &set_value<&Args::dataset_link>},
    {"manifest-store-root", "QZ4_MANIFEST_STORE_ROOT", "MANIFEST_STORE_ROOT", "",
     "Root directory for the FS manifest_store. Defaults to `~/.qz4/manifests` when not set", "",
     &set_value<&Args::manifest_store_root>},
    {"dev-manifest-path", "QZ4_DEV_MANIFEST_PATH", "DEV_MANIFEST_PATH", "",
     "Development-only: path to a TSV manifest used to create a snapshot when needed",
     "Format: sample_id<TAB>location[<TAB>byte_offset<TAB>byte_length[<TAB>decode_hint]]",
     &set_path<&Args::dev_manifest_path>},
    {"snapshot-lock-stale-ms", "QZ4_SNAPSHOT_LOCK_STALE_MS", "SNAPSHOT_LOCK_STALE_MS", "60000",
     "How long a stale intent lock is tolerated before reaping (FS store)", "",
     &set_value<&Args::snapshot_lock_stale_ms>},
    {"snapshot-wait-timeout-ms", "QZ4_SNAPSHOT_WAIT_TIMEOUT_MS", "SNAPSHOT_WAIT_TIMEOUT_MS",
     "30000",
     "Max time to wait for another indexer to publish the current snapshot pointer", "",
     &set_value<&Args::snapshot_wait_timeout_ms>},
    {"manifest-hash", "QZ4_MANIFEST_HASH", "MANIFEST_HASH", "dev",
     "Legacy: pinned manifest hash for this job",
     "Prefer `--dataset-link`; this is kept for compatibility during M3 integration.",
     &set_value<&Args::manifest_hash>},
    {"dev-total-samples", "QZ4_DEV_TOTAL_SAMPLES", "DEV_TOTAL_SAMPLES", "0",
     "Development-only: total number of samples to serve as contiguous WorkRanges",
     "If this is 0, the coordinator will try to derive N from the pinned manifest bytes "
     "(canonical TSV v0) and issue ranges over `[0..N)`.",
     &set_value<&Args::dev_total_samples>},
    {"dev-block-size", "QZ4_DEV_BLOCK_SIZE", "DEV_BLOCK_SIZE", "65536",
     "Development-only: block size (samples) for lease WorkRanges", "",
     &set_value<&Args::dev_block_size>},
    {"shuffle", "QZ4_SHUFFLE", "", "false",
     "Shuffle block order deterministically for this run", "",
     &set_value<&Args::shuffle>},
    {"seed", "QZ4_SEED", "SEED", "0",
     "Shuffle seed for deterministic block order", "",
     &set_value<&Args::seed>},
    {"epoch", "QZ4_EPOCH", "EPOCH", "0",
     "Epoch for deterministic block order (changes the permutation)", "",
     &set_value<&Args::epoch>},
    {"lease-log-path", "QZ4_LEASE_LOG_PATH", "LEASE_LOG_PATH", "",
     "Path for the lease write-ahead log (crash recovery)",
     "On restart the coordinator replays this file to skip already-completed ranges. Defaults "
     "to `<manifest_store_root>/../lease_logs/<manifest_hash>.log`. Set to an empty string or "
     "`none` to disable.",
     &set_value<&Args::lease_log_path>},
    {"min-world-size", "QZ4_MIN_WORLD_SIZE", "MIN_WORLD_SIZE", "0",
     "Minimum number of nodes required before the job starts issuing leases",
     "Defaults to `world_size` (all nodes must register before work begins). Set lower to "
     "allow the job to start under a partial cluster and accept replacement nodes for any that "
     "later depart.",
     &set_value<&Args::min_world_size>},
    {"metrics-snapshot-interval-ms", "QZ4_METRICS_SNAPSHOT_INTERVAL_MS",
     "METRICS_SNAPSHOT_INTERVAL_MS", "0",
     "Optional: periodically emit a metrics snapshot to logs", "",
     &set_value<&Args::metrics_snapshot_interval_ms>},
    {"grpc-max-message-bytes", "QZ4_GRPC_MAX_MESSAGE_BYTES", "GRPC_MAX_MESSAGE_BYTES",
     "67108864",
     "gRPC max message size (both decode/encode) for manifest proxying and future APIs", "",
     &set_value<&Args::grpc_max_message_bytes>},
    {"ha-enable", "QZ4_COORD_HA_ENABLE", "", "true",
     "Enable lease-based leader election + term fencing for mutating RPCs", "",
     &set_value<&Args::ha_enable>},
    {"ha-lease-path", "QZ4_COORD_HA_LEASE_PATH", "HA_LEASE_PATH", "",
     "Leader lease file path used for election/fencing when HA is enabled", "",
     &set_value<&Args::ha_lease_path>},
    {"ha-leader-id", "QZ4_COORD_HA_LEADER_ID", "HA_LEADER_ID", "",
     "Coordinator leader identity used in lease records",
     "Defaults to `<hostname>-<pid>`.",
     &set_value<&Args::ha_leader_id>},
    {"ha-lease-ttl-ms", "QZ4_COORD_HA_LEASE_TTL_MS", "HA_LEASE_TTL_MS", "5000",
     "Leader lease TTL in milliseconds", "",
     &set_value<&Args::ha_lease_ttl_ms>},
    {"ha-renew-interval-ms", "QZ4_COORD_HA_RENEW_INTERVAL_MS", "HA_RENEW_INTERVAL_MS", "1000",
     "Leader lease renew interval in milliseconds", "",
     &set_value<&Args::ha_renew_interval_ms>},
    {"state-store-enable", "QZ4_COORD_STATE_STORE_ENABLE", "", "true",
     "Enable durable shared coordinator state snapshots",
     "This is automatically enabled when `--ha-enable` is set.",
     &set_value<&Args::state_store_enable>},
    {"state-store-path", "QZ4_COORD_STATE_STORE_PATH", "STATE_STORE_PATH", "",
     "Durable shared coordinator state snapshot path",
     "Defaults to `<manifest_store_root>/../state/<manifest_hash>.json`.",
     &set_value<&Args::state_store_path>},
}};
// clang-format on

using EnvValues = std::array<std::optional<std::string>, kOptionCount>;

// Matches the whole name only, so "--world" does not stand for "--world-size". The pointer leads
// into the constant table and stays valid for the whole run.
const OptionSpec* find_option(std::string_view name) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// "--world-size <WORLD_SIZE>" or "--shuffle".
std::string display_name(const OptionSpec& spec) {
  std::string out = "--" + std::string(spec.name);
  if (!spec.is_flag()) out += " <" + std::string(spec.value_name) + ">";
  return out;
}

// ---- help and errors ------------------------------------------------------------------------

constexpr std::string_view kUsageLine = "Usage: qz4-coordinator [OPTIONS]";

// Renders the rows in table order. The short form keeps help text, environment note and default on
// one line; the long form gives each its own paragraph and adds long_help.
std::string render_help(bool long_form, const EnvValues& env) {
  constexpr std::string_view kIndent = "          ";
  std::string out;
  out.reserve(long_form ? 8192 : 4096);
  out += kUsageLine;
  out += "\n\nOptions:\n";
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    const OptionSpec& spec = kOptions[i];
    // Shows the value as the environment holds it now, before any check. An unset variable and an
    // empty one look the same, for instance "[env: QZ4_SEED=]".
    const std::string env_note = "[env: " + std::string(spec.env) + "=" + env[i].value_or("") + "]";
    const std::string default_note =
        spec.default_text.empty() ? "" : "[default: " + std::string(spec.default_text) + "]";
    out += "      " + display_name(spec) + "\n";
    out += kIndent;
    out += spec.help;
    if (long_form) {
      if (!spec.long_help.empty()) {
        // The help texts in the table carry no final full stop; it is added here only when a
        // further paragraph follows.
        out += ".\n";
        out += kIndent;
        out += "\n";
        out += kIndent;
        out += spec.long_help;
      }
      out += "\n";
      out += kIndent;
      out += "\n";
      out += kIndent;
      out += env_note;
      out += "\n";
      if (!default_note.empty()) {
        out += kIndent;
        out += default_note;
        out += "\n";
      }
      out += "\n";
    } else {
      out += " " + env_note;
      if (!default_note.empty()) out += " " + default_note;
      out += "\n";
    }
  }
  out += "  -h, --help\n";
  out += kIndent;
  out += long_form ? "Print help (see a summary with '-h')\n"
                   : "Print help (see more with '--help')\n";
  return out;
}

// Builds the complete text, last newline included, so callers pass it on and print it without
// adding anything.
std::string usage_error(std::string_view what, std::string_view tip = {}) {
  std::string out = "error: ";
  out += what;
  out += "\n\n";
  if (!tip.empty()) {
    out += "  tip: ";
    out += tip;
    out += "\n\n";
  }
  out += kUsageLine;
  out += "\n\nFor more information, try '--help'.\n";
  return out;
}

// ---- the command line -----------------------------------------------------------------------

// What a first walk over the arguments found. CLI11 takes the argument after a value option
// whatever it looks like, reads "--opt=" as "take the next argument" and lets "--flag=value"
// override a flag; the walk settles those cases so that CLI11 sees only "--opt value" pairs,
// bare flags and unknown arguments.
struct Scan {
  std::vector<std::string> tokens;
  std::optional<bool> help_long;  // the first of -h (false) or --help (true)
  // The first fault found, as finished usage text. The walk goes on after it, because a help flag
  // further along still wins: "--shuffle=1 --help" prints the help.
  std::optional<std::string> error;
};

// Walks the arguments once, left to right. Values are not converted here; only the shape of the
// arguments is settled.
Scan scan_arguments(const std::vector<std::string>& argv) {
  Scan scan;
  scan.tokens.reserve(argv.size() + 1);
  auto fail = [&scan](std::string message) {
    if (!scan.error) scan.error = std::move(message);
  };
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      if (!scan.help_long) scan.help_long = (arg == "--help");
      continue;
    }
    // Plain words, single-dash arguments and a bare "--" cannot name a row of the table, so they
    // are passed on for CLI11 to sort out.
    if (!arg.starts_with("--") || arg.size() == 2) {
      scan.tokens.push_back(arg);
      continue;
    }
    // Only the first "=" separates, so a value may contain more of them: "--ha-leader-id=a=b"
    // gives the name "ha-leader-id" and the value "a=b".
    const std::size_t eq = arg.find('=');
    const std::string_view name =
        std::string_view(arg).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const std::string_view value =
        eq == std::string::npos ? std::string_view{} : std::string_view(arg).substr(eq + 1);
    const OptionSpec* spec = find_option(name);
    // A bare "--help" was dealt with above, so the name "help" gets here only with a value
    // attached, as in "--help=x".
    if (name == "help" || (spec != nullptr && spec->is_flag())) {
      if (eq != std::string::npos) {
        fail(usage_error("unexpected value '" + std::string(value) + "' for '--" +
                         std::string(name) + "' found; no more were expected"));
      } else {
        scan.tokens.push_back(arg);
      }
      continue;
    }
    // Left as it is, so that parse_command_line can report it by its full text.
    if (spec == nullptr) {
      scan.tokens.push_back(arg);
      continue;
    }
    // Splitting keeps an explicitly empty value: "--seed=" becomes "--seed" and an empty token. It
    // is also the way to pass a value that starts with a dash, since "--seed=-5" becomes "--seed"
    // and "-5".
    if (eq != std::string::npos) {
      scan.tokens.push_back("--" + std::string(name));
      scan.tokens.emplace_back(value);
      continue;
    }
    const bool has_next = i + 1 < argv.size();
    const std::string* next = has_next ? &argv[i + 1] : nullptr;
    // A following argument counts as the value if it is empty, a lone "-" or does not start with a
    // dash. The test for empty comes first because front() must not be called on an empty string.
    if (next != nullptr && (next->empty() || *next == "-" || next->front() != '-')) {
      scan.tokens.push_back(arg);
      scan.tokens.push_back(*next);
      // Steps over the value, so that it is not examined as an argument of its own.
      ++i;
      continue;
    }
    const std::string what =
        "a value is required for '" + display_name(*spec) + "' but none was supplied";
    // The following argument is not consumed, only quoted: "--seed -5" gives the tip to use
    // '--seed=-5'. It is then examined in its turn, so "--seed --help" still prints the help.
    if (next != nullptr) {
      fail(usage_error(what, "to pass '" + *next + "' as a value, use '--" + std::string(name) +
                                 "=" + *next + "'"));
    } else {
      fail(usage_error(what));
    }
  }
  return scan;
}

// An entry without a value means the option was not on the command line, and only then does
// parse_args turn to the environment. An empty text counts as given.
struct CommandLine {
  // For each option: its value when given once (flags: the empty text).
  std::array<std::optional<std::string>, kOptionCount> values;
};

// Uses CLI11 only to match tokens to options and to count them; converting the values is left to
// the setters. The tokens are taken by value because they are reversed in place.
std::expected<CommandLine, std::string> parse_command_line(std::vector<std::string> tokens) {
  CLI::App app{"", std::string(kCommand)};
  app.set_help_flag();  // help was settled by the scan
  // Unknown arguments are collected instead of thrown as an error, so that the message below can
  // name the first one in the same style as the other usage errors.
  app.allow_extras(true);
  std::array<CLI::Option*, kOptionCount> options{};
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    const std::string flag = "--" + std::string(kOptions[i].name);
    CLI::Option* option = kOptions[i].is_flag() ? app.add_flag(flag) : app.add_option(flag);
    if (!kOptions[i].is_flag()) option->expected(1);
    // Repeats are refused below with our own message.
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    options[i] = option;
  }
  std::reverse(tokens.begin(), tokens.end());  // CLI11 takes the arguments last-first
  try {
    app.parse(tokens);
  } catch (const CLI::Error& e) {
    return std::unexpected(usage_error(e.what()));
  }
  // Comes before the check for repeats, so a command line with both faults reports the unknown
  // argument.
  if (const std::vector<std::string> extras = app.remaining(); !extras.empty()) {
    return std::unexpected(usage_error("unexpected argument '" + extras.front() + "' found"));
  }
  CommandLine line;
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    const CLI::Option& option = *options[i];
    // A repeat is refused even when both values agree, and for flags as well: neither the first
    // nor the last one wins silently.
    if (option.count() > 1) {
      return std::unexpected(usage_error("the argument '" + display_name(kOptions[i]) +
                                         "' cannot be used multiple times"));
    }
    if (option.count() == 1) {
      // For a flag its presence is the whole message, so the text stays empty and parse_args
      // supplies "true".
      line.values[i] = kOptions[i].is_flag() ? std::string() : option.results().front();
    }
  }
  return line;
}

}  // namespace

// ---- SocketAddr -----------------------------------------------------------------------------

std::string SocketAddr::to_string() const {
  const std::string port_text = std::to_string(port);
  // The brackets keep the colons of an IPv6 host apart from the one before the port, as in
  // "[::1]:50051", which parse() reads back.
  return ipv6 ? "[" + host + "]:" + port_text : host + ":" + port_text;
}

// Accepts numeric addresses only and looks up no names, so "localhost:50051" is refused. Brackets
// select IPv6, their absence IPv4, and the port is required in both forms.
std::expected<SocketAddr, std::string> SocketAddr::parse(std::string_view text) {
  const std::unexpected<std::string> invalid("invalid socket address syntax");
  std::string host;
  std::string_view port_text;
  SocketAddr addr;
  if (text.starts_with('[')) {
    // For "[::1]:50051" the "]:" is found at index 4, so the host is the three characters from
    // index 1 and the port starts at index 6.
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return invalid;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    addr.ipv6 = true;
  } else {
    // Splits at the last colon. An IPv6 address without brackets, such as "::1:80", leaves the
    // host "::1", which inet_pton then refuses as IPv4.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // parse_unsigned would accept a leading plus, so the digits are checked here first. Five
  // characters are enough for 65535; "65536" passes this test and is refused by the 16-bit
  // conversion below.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return invalid;
  }
  const auto port = parse_unsigned<std::uint16_t>(port_text);
  if (!port) return invalid;
  addr.port = *port;

  const int family = addr.ipv6 ? AF_INET6 : AF_INET;
  // Sized for the larger IPv6 form, and an IPv4 address fits as well.
  unsigned char binary[sizeof(in6_addr)];
  if (inet_pton(family, host.c_str(), binary) != 1) return invalid;
  char canonical[INET6_ADDRSTRLEN];
  // Writing the address back from its binary form gives one spelling per address:
  // "0:0:0:0:0:0:0:1" is stored as "::1".
  if (inet_ntop(family, binary, canonical, sizeof canonical) == nullptr) return invalid;
  addr.host = canonical;
  return addr;
}

// ---- parsing --------------------------------------------------------------------------------

ParseOutcome parse_args(const std::vector<std::string>& argv_after_program_name,
                        const core::EnvLookup& getenv) {
  EnvValues env;
  // Read before the arguments are looked at, because the help text shows these values too.
  for (std::size_t i = 0; i < kOptionCount; ++i) env[i] = core::read_env(getenv, kOptions[i].env);

  Scan scan = scan_arguments(argv_after_program_name);
  // Help is answered ahead of the scan's error and before any value is converted, so it can be
  // printed even when the rest of the command line or the environment is wrong.
  if (scan.help_long) return HelpRequest{render_help(*scan.help_long, env)};
  if (scan.error) return UsageError{std::move(*scan.error)};

  auto line = parse_command_line(std::move(scan.tokens));
  if (!line) return UsageError{std::move(line.error())};

  Args args;
  // Values are checked in table order, not in the order typed: "--seed x --world-size y" reports
  // world-size first, and only the first bad value is reported.
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    const OptionSpec& spec = kOptions[i];
    const std::optional<std::string>& given = line->values[i];
    if (given) {
      if (spec.is_flag()) {
        // Given on the command line, a flag can only switch on, and "true" always converts, so the
        // result is not looked at. Switching off a flag that starts as true, such as ha-enable,
        // takes its environment variable.
        spec.set(args, "true");
        continue;
      }
      if (auto reason = spec.set(args, *given)) {
        return UsageError{usage_error("invalid value '" + *given + "' for '" + display_name(spec) +
                                      "': " + *reason)};
      }
    } else if (env[i]) {
      // Reached only when the command line left the option out, so a bad QZ4_SEED does no harm
      // beside "--seed 7". Flags pass through the same setter here, which is why their variables
      // accept words such as "off".
      if (auto reason = spec.set(args, *env[i])) {
        return UsageError{usage_error("invalid value '" + *env[i] + "' in environment variable " +
                                      spec.env + " for '" + display_name(spec) + "': " + *reason)};
      }
    }
  }
  return args;
}

// Returns only with a usable Args. Help goes to standard output and a usage error to standard
// error, each followed by an exit with its own status, so this belongs at the start of a process
// and callers that need the outcome use parse_args.
Args Args::parse(int argc, char** argv) {
  std::vector<std::string> arguments;
  // The guard also covers an argc of 0, where argv + 1 would lie beyond the end of the arguments.
  if (argc > 1) arguments.assign(argv + 1, argv + argc);
  ParseOutcome outcome = parse_args(arguments, {});
  if (auto* args = std::get_if<Args>(&outcome)) return std::move(*args);
  if (const auto* help = std::get_if<HelpRequest>(&outcome)) {
    std::fwrite(help->text.data(), 1, help->text.size(), stdout);
    std::fflush(stdout);
    std::exit(kHelpExitStatus);
  }
  const auto& error = std::get<UsageError>(outcome);
  std::fwrite(error.text.data(), 1, error.text.size(), stderr);
  std::fflush(stderr);
  std::exit(kUsageExitStatus);
}

}  // namespace qz4::coordinator
