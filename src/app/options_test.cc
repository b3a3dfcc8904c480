/*
 * Checks how the coordinator's options are resolved from a command line and a set of variables,
 * and what help and error texts come out. Most tests go through run(), which puts an in-memory map
 * in place of the process environment, so a case depends on nothing but its own inputs. Accepted
 * input is judged by applying a small edit to a default Args and comparing whole records, so a
 * stray change to another field fails as well. The mappings() table drives the per-option checks
 * and also names the variables to unset before the death test. That last test calls Args::parse
 * itself, which reads the real environment and can end the process.
 */
#include "app/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qz4::coordinator {

// Readable failure messages for whole records.
void PrintTo(const Args& a, std::ostream* os) {
  // Quotes keep three states apart in a failure message: an absent value prints as none, an empty
  // one as '' and the literal text none as 'none'. The tests depend on absent and empty being
  // different.
  auto opt = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "none"; };
  *os << "{addr=" << a.addr.to_string() << " world_size=" << a.world_size
      << " heartbeat_interval_ms=" << a.heartbeat_interval_ms << " lease_ttl_ms=" << a.lease_ttl_ms
      << " dataset_link=" << opt(a.dataset_link)
      << " manifest_store_root=" << opt(a.manifest_store_root)
      << " dev_manifest_path=" << opt(a.dev_manifest_path)
      << " snapshot_lock_stale_ms=" << a.snapshot_lock_stale_ms
      << " snapshot_wait_timeout_ms=" << a.snapshot_wait_timeout_ms << " manifest_hash='"
      << a.manifest_hash << "' dev_total_samples=" << a.dev_total_samples
      << " dev_block_size=" << a.dev_block_size << " shuffle=" << a.shuffle << " seed=" << a.seed
      << " epoch=" << a.epoch << " lease_log_path=" << opt(a.lease_log_path)
      << " min_world_size=" << a.min_world_size
      << " metrics_snapshot_interval_ms=" << a.metrics_snapshot_interval_ms
      << " grpc_max_message_bytes=" << a.grpc_max_message_bytes << " ha_enable=" << a.ha_enable
      << " ha_lease_path=" << opt(a.ha_lease_path) << " ha_leader_id=" << opt(a.ha_leader_id)
      << " ha_lease_ttl_ms=" << a.ha_lease_ttl_ms
      << " ha_renew_interval_ms=" << a.ha_renew_interval_ms
      << " state_store_enable=" << a.state_store_enable
      << " state_store_path=" << opt(a.state_store_path) << "}";
}

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Env = std::map<std::string, std::string>;
using Argv = std::vector<std::string>;

// The lambda borrows env by reference, which is enough because it is used during the call and the
// returned outcome holds its own strings. Passing a non-empty function matters: with an empty one,
// parse_args would read the process environment and the result would depend on the machine.
ParseOutcome run(const Argv& argv, const Env& env = {}) {
  return parse_args(argv, [&env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    // A missing key must come back as nullopt rather than as an empty string. An empty value
    // counts as given, so returning "" here would turn unset numbers and yes/no words into usage
    // errors.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Turns whichever alternative the outcome holds into text for assertion messages, so that a test
// expecting one kind shows the error or help it got instead. Successful arguments are reduced to
// one word.
std::string describe(const ParseOutcome& outcome) {
  if (const auto* help = std::get_if<HelpRequest>(&outcome)) return "help:\n" + help->text;
  if (const auto* error = std::get_if<UsageError>(&outcome)) return "usage error:\n" + error->text;
  return "args";
}

// Returns the help by value, since the outcome it comes from dies with this function.
std::string help_text(const Argv& argv, const Env& env = {}) {
  const ParseOutcome outcome = run(argv, env);
  const auto* help = std::get_if<HelpRequest>(&outcome);
  // EXPECT is used because the fatal ASSERT form needs a function returning void. The failure is
  // recorded and the caller carries on with an empty text.
  EXPECT_NE(help, nullptr) << describe(outcome);
  return help != nullptr ? help->text : "";
}

// The values are spelled out instead of being compared with Args{}. The table tests start from a
// default Args on both sides and so would not notice a changed default; this test does.
TEST(ParseArgs, NothingGivenYieldsTheDefaults) {
  const ParseOutcome outcome = run({});
  const auto* args = std::get_if<Args>(&outcome);
  // ASSERT leaves the test here when the outcome is not Args, which keeps the dereferences below
  // from going through a null pointer.
  ASSERT_NE(args, nullptr) << describe(outcome);
  EXPECT_EQ(args->addr.to_string(), "0.0.0.0:50051");
  EXPECT_FALSE(args->addr.ipv6);
  EXPECT_EQ(args->world_size, 1u);
  EXPECT_EQ(args->heartbeat_interval_ms, 1000u);
  EXPECT_EQ(args->lease_ttl_ms, 10000u);
  EXPECT_EQ(args->dataset_link, std::nullopt);
  EXPECT_EQ(args->manifest_store_root, std::nullopt);
  EXPECT_EQ(args->dev_manifest_path, std::nullopt);
  EXPECT_EQ(args->snapshot_lock_stale_ms, 60000u);
  EXPECT_EQ(args->snapshot_wait_timeout_ms, 30000u);
  EXPECT_EQ(args->manifest_hash, "dev");
  EXPECT_EQ(args->dev_total_samples, 0u);
  EXPECT_EQ(args->dev_block_size, 65536u);
  EXPECT_FALSE(args->shuffle);
  EXPECT_EQ(args->seed, 0u);
  EXPECT_EQ(args->epoch, 0u);
  EXPECT_EQ(args->lease_log_path, std::nullopt);
  EXPECT_EQ(args->min_world_size, 0u);
  EXPECT_EQ(args->metrics_snapshot_interval_ms, 0u);
  EXPECT_EQ(args->grpc_max_message_bytes, 67108864u);
  EXPECT_TRUE(args->ha_enable);
  EXPECT_EQ(args->ha_lease_path, std::nullopt);
  EXPECT_EQ(args->ha_leader_id, std::nullopt);
  EXPECT_EQ(args->ha_lease_ttl_ms, 5000u);
  EXPECT_EQ(args->ha_renew_interval_ms, 1000u);
  EXPECT_TRUE(args->state_store_enable);
  EXPECT_EQ(args->state_store_path, std::nullopt);
}

// One input that must parse. An expect function with an empty body means that the result must
// equal the defaults, as in the case where --ha-enable overrides a variable set to Off.
struct Accepted {
  const char* name;
  Argv argv;
  Env env;
  std::function<void(Args&)> expect;  // applied to the defaults
};

// The cases cover precedence, the forms a value may take and the edges of each type. Precedence
// also decides what gets converted: with --seed 4 given, the text junk in QZ4_SEED causes no
// error.
TEST(ParseArgs, AcceptedInputs) {
  const std::vector<Accepted> cases = {
      {"flag wins over variable",
       {"--world-size", "2"},
       {{"QZ4_WORLD_SIZE", "8"}},
       [](Args& a) { a.world_size = 2; }},
      {"variable wins over default",
       {},
       {{"QZ4_WORLD_SIZE", "8"}},
       [](Args& a) { a.world_size = 8; }},
      {"flag with equals sign", {"--world-size=3"}, {}, [](Args& a) { a.world_size = 3; }},
      {"true-default flag switched off by its variable",
       {},
       {{"QZ4_COORD_HA_ENABLE", "Off"}},
       [](Args& a) { a.ha_enable = false; }},
      {"command-line flag wins over a false variable",
       {"--ha-enable"},
       {{"QZ4_COORD_HA_ENABLE", "Off"}},
       [](Args&) {}},
      {"yes/no words in any letter case",
       {},
       {{"QZ4_SHUFFLE", "TrUe"}, {"QZ4_COORD_STATE_STORE_ENABLE", "NO"}},
       [](Args& a) {
         a.shuffle = true;
         a.state_store_enable = false;
       }},
      {"single-letter and digit words",
       {},
       {{"QZ4_SHUFFLE", "Y"}, {"QZ4_COORD_HA_ENABLE", "0"}},
       [](Args& a) {
         a.shuffle = true;
         a.ha_enable = false;
       }},
      {"ipv6 in brackets",
       {"--addr", "[::1]:7000"},
       {},
       [](Args& a) {
         // The brackets belong to the written form and are not stored: [::1]:7000 becomes host
         // ::1, the ipv6 mark and port 7000. Equality compares the three fields, so a host kept
         // with its brackets would fail.
         a.addr = SocketAddr{"::1", true, 7000};
       }},
      {"ipv6 is kept in its canonical form",
       {"--addr=[0:0:0:0:0:0:0:1]:80"},
       {},
       [](Args& a) {
         // The address is rewritten in its shortest form, not copied: 0:0:0:0:0:0:0:1 is stored as
         // ::1. Two spellings of one address therefore compare equal.
         a.addr = SocketAddr{"::1", true, 80};
       }},
      {"ipv4 address from the variable",
       {},
       {{"QZ4_COORD_BIND_ADDR", "127.0.0.1:0"}},
       [](Args& a) {
         // Port 0 is accepted, so the lower end of the port range is not an error.
         a.addr = SocketAddr{"127.0.0.1", false, 0};
       }},
      {"empty lease-log path as the next argument",
       {"--lease-log-path", ""},
       {},
       [](Args& a) { a.lease_log_path = ""; }},
      {"empty lease-log path after equals",
       {"--lease-log-path="},
       {},
       [](Args& a) { a.lease_log_path = ""; }},
      {"empty lease-log path from the variable",
       {},
       {{"QZ4_LEASE_LOG_PATH", ""}},
       [](Args& a) { a.lease_log_path = ""; }},
      {"empty leader identity is not the default identity",
       {},
       {{"QZ4_COORD_HA_LEADER_ID", ""}},
       [](Args& a) { a.ha_leader_id = ""; }},
      {"empty manifest hash",
       {},
       {{"QZ4_MANIFEST_HASH", ""}},
       [](Args& a) { a.manifest_hash = ""; }},
      {"equals takes a value that starts with a dash",
       {"--manifest-hash=--shuffle"},
       {},
       [](Args& a) { a.manifest_hash = "--shuffle"; }},
      {"a lone dash is a value",
       {"--dev-manifest-path", "-"},
       {},
       [](Args& a) { a.dev_manifest_path = "-"; }},
      {"only the first equals splits",
       {"--dataset-link=a=b"},
       {},
       [](Args& a) { a.dataset_link = "a=b"; }},
      {"utf-8 text",
       {"--ha-leader-id",
        "n\xC3\xB6"
        "de-\xE2\x82\xAC"},
       {},
       [](Args& a) {
         // The literal is split because a hex escape takes in every hex digit that follows it.
         // Written in one piece, \xB6 would run on into the d and e of "de" and no longer be a
         // single byte.
         a.ha_leader_id =
             "n\xC3\xB6"
             "de-\xE2\x82\xAC";
       }},
      {"a leading plus sign", {"--seed", "+5"}, {}, [](Args& a) { a.seed = 5; }},
      {"leading zeros", {"--epoch", "007"}, {}, [](Args& a) { a.epoch = 7; }},
      {"largest values",
       {"--world-size", "4294967295", "--seed", "18446744073709551615", "--grpc-max-message-bytes",
        "18446744073709551615"},
       {},
       [](Args& a) {
         // These are the upper bounds of the field types, passed as decimal text. One more is
         // refused in the usage-error table: 4294967295 fits world_size, while 4294967296 does
         // not.
         a.world_size = UINT32_MAX;
         a.seed = UINT64_MAX;
         // SIZE_MAX equals the 18446744073709551615 given above where size_t has 64 bits, which
         // this case takes for granted.
         a.grpc_max_message_bytes = SIZE_MAX;
       }},
      {"a bad variable is never converted when its flag is given",
       {"--seed", "4"},
       {{"QZ4_SEED", "junk"}},
       [](Args& a) { a.seed = 4; }},
  };
  for (const Accepted& c : cases) {
    // Adds the case name to any failure inside the loop body, since the line number is the same
    // for every case.
    SCOPED_TRACE(c.name);
    const ParseOutcome outcome = run(c.argv, c.env);
    const auto* args = std::get_if<Args>(&outcome);
    // A failure here ends the whole test, so the cases after the failing one are not run.
    ASSERT_NE(args, nullptr) << describe(outcome);
    Args expected;
    c.expect(expected);
    // Compares every field through the defaulted operator==. On a mismatch GoogleTest prints both
    // records with PrintTo above.
    EXPECT_EQ(*args, expected);
  }
}

// One input that must be refused. The message is matched as a substring, so a case can pin the
// full wording or just the part that names the culprit, such as the variable the bad value came
// from.
struct Refused {
  const char* name;
  Argv argv;
  Env env;
  std::string message;  // part of the error line
};

// Both sources must be refused with a message that tells them apart. Positions in messages count
// bytes from zero: in "ab\xFF" the first two bytes are plain ASCII, so the bad one is reported at
// index 2. A number after a space is an unsupplied value, as in --seed -1, but after an equals
// sign it is converted and fails on its range.
TEST(ParseArgs, UsageErrors) {
  const std::vector<Refused> cases = {
      {"flag variable holding no yes/no word",
       {},
       {{"QZ4_SHUFFLE", "maybe"}},
       "invalid value 'maybe' in environment variable QZ4_SHUFFLE for '--shuffle'"},
      {"flag variable holding the empty value",
       {},
       {{"QZ4_SHUFFLE", ""}},
       "environment variable QZ4_SHUFFLE"},
      {"flag variable with blanks",
       {},
       {{"QZ4_COORD_HA_ENABLE", " true"}},
       "environment variable QZ4_COORD_HA_ENABLE"},
      {"value given to a flag",
       {"--shuffle=true"},
       {},
       "unexpected value 'true' for '--shuffle' found"},
      {"empty value given to a flag", {"--ha-enable="}, {}, "for '--ha-enable' found"},
      {"value given to help", {"--help=x"}, {}, "for '--help' found"},
      {"separate value after a flag",
       {"--shuffle", "true"},
       {},
       "unexpected argument 'true' found"},
      {"u32 out of range",
       {"--world-size", "4294967296"},
       {},
       "'--world-size <WORLD_SIZE>': 4294967296 is not in 0..=4294967295"},
      {"u64 out of range", {"--seed=18446744073709551616"}, {}, "is not in 0..="},
      {"negative number after equals", {"--seed=-1"}, {}, "-1 is not in 0..="},
      {"negative number as next argument",
       {"--seed", "-1"},
       {},
       "a value is required for '--seed <SEED>' but none was supplied"},
      {"sign without digits", {"--seed=+"}, {}, "invalid digit"},
      {"two signs", {"--seed=++1"}, {}, "invalid digit"},
      {"fraction", {"--lease-ttl-ms", "1.5"}, {}, "invalid digit"},
      {"empty number from the variable",
       {},
       {{"QZ4_WORLD_SIZE", ""}},
       "environment variable QZ4_WORLD_SIZE"},
      {"number with blanks from the variable",
       {},
       {{"QZ4_SEED", " 5"}},
       "environment variable QZ4_SEED"},
      {"size out of range from the variable",
       {},
       {{"QZ4_GRPC_MAX_MESSAGE_BYTES", "18446744073709551616"}},
       "QZ4_GRPC_MAX_MESSAGE_BYTES"},
      {"host name", {"--addr", "localhost:50051"}, {}, "invalid socket address syntax"},
      {"address without port", {"--addr", "127.0.0.1"}, {}, "invalid socket address syntax"},
      {"ipv6 without brackets", {"--addr", "::1:80"}, {}, "invalid socket address syntax"},
      {"ipv4 in brackets", {"--addr", "[127.0.0.1]:80"}, {}, "invalid socket address syntax"},
      {"port out of range", {"--addr", "127.0.0.1:65536"}, {}, "invalid socket address syntax"},
      {"signed port", {"--addr", "127.0.0.1:+80"}, {}, "invalid socket address syntax"},
      {"empty address from the variable",
       {},
       {{"QZ4_COORD_BIND_ADDR", ""}},
       "environment variable QZ4_COORD_BIND_ADDR"},
      {"empty dev manifest path",
       {"--dev-manifest-path", ""},
       {},
       "'--dev-manifest-path <DEV_MANIFEST_PATH>': the path must not be empty"},
      {"empty dev manifest path after equals",
       {"--dev-manifest-path="},
       {},
       "the path must not be empty"},
      {"empty dev manifest path from the variable",
       {},
       {{"QZ4_DEV_MANIFEST_PATH", ""}},
       "environment variable QZ4_DEV_MANIFEST_PATH"},
      {"text that is not utf-8",
       {"--manifest-hash", "ab\xFF"},
       {},
       "invalid utf-8 sequence of 1 bytes from index 2"},
      {"variable text that is not utf-8",
       {},
       {{"QZ4_DATASET_LINK", "x\xC3"}},
       "environment variable QZ4_DATASET_LINK"},
      {"option given twice",
       {"--addr", "1.2.3.4:5", "--addr=1.2.3.4:6"},
       {},
       "the argument '--addr <ADDR>' cannot be used multiple times"},
      {"flag given twice",
       {"--ha-enable", "--ha-enable"},
       {},
       "the argument '--ha-enable' cannot be used multiple times"},
      {"unknown long flag", {"--bogus"}, {}, "unexpected argument '--bogus' found"},
      {"unknown short flag", {"-x"}, {}, "unexpected argument '-x' found"},
      {"field name instead of flag",
       {"--world_size", "2"},
       {},
       "unexpected argument '--world_size' found"},
      {"positional argument", {"serve"}, {}, "unexpected argument 'serve' found"},
      {"argument separator", {"--"}, {}, "unexpected argument '--' found"},
      {"missing value at the end",
       {"--world-size"},
       {},
       "a value is required for '--world-size <WORLD_SIZE>' but none was supplied"},
      {"flag where the value should be",
       {"--manifest-hash", "--shuffle"},
       {},
       "a value is required for '--manifest-hash <MANIFEST_HASH>'"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseOutcome outcome = run(c.argv, c.env);
    const auto* error = std::get_if<UsageError>(&outcome);
    ASSERT_NE(error, nullptr) << describe(outcome);
    // Every refusal shares one frame: the error prefix, then the specific message, then the usage
    // line and the hint after blank lines. The start and end are checked separately so that a tip
    // may stand between the message and the usage line.
    EXPECT_THAT(error->text, StartsWith("error: "));
    EXPECT_THAT(error->text, HasSubstr(c.message));
    EXPECT_THAT(error->text, EndsWith("\n\nUsage: qz4-coordinator [OPTIONS]\n\n"
                                      "For more information, try '--help'.\n"));
  }
}

// A separate argument that starts with a dash is not taken as a value, though a lone dash is. The
// error therefore offers the joined spelling, built from the flag and the argument that followed
// it: --seed and -1 give --seed=-1.
TEST(ParseArgs, DashValueErrorSuggestsTheEqualsForm) {
  const ParseOutcome outcome = run({"--seed", "-1"});
  const auto* error = std::get_if<UsageError>(&outcome);
  ASSERT_NE(error, nullptr) << describe(outcome);
  EXPECT_THAT(error->text, HasSubstr("tip: to pass '-1' as a value, use '--seed=-1'"));
}

// Each option's flag, variable, a value and its effect on the defaults.
struct Mapping {
  // Written without the leading dashes, which the users of the table add themselves.
  const char* flag;
  const char* var;
  const char* value;  // for a flag option: the variable's word; the command line gives "true"
  // For a yes/no option this describes the effect of the variable's word, not of the bare flag.
  // For ha-enable the word off gives false, while the flag gives true.
  std::function<void(Args&)> expect;
};

// Built once, on the first call, and then shared by reference. An option added to the parser needs
// a row here, or ReadsEachVariableOnce fails on the unlisted variable. The numbers run from 11 to
// 24 without repeats and differ from the defaults, so a value that lands in the wrong field shows
// up.
const std::vector<Mapping>& mappings() {
  static const std::vector<Mapping> table = {
      {"addr", "QZ4_COORD_BIND_ADDR", "10.0.0.1:9",
       [](Args& a) {
         a.addr = SocketAddr{"10.0.0.1", false, 9};
       }},
      {"world-size", "QZ4_WORLD_SIZE", "11", [](Args& a) { a.world_size = 11; }},
      {"heartbeat-interval-ms", "QZ4_HEARTBEAT_INTERVAL_MS", "12",
       [](Args& a) { a.heartbeat_interval_ms = 12; }},
      {"lease-ttl-ms", "QZ4_LEASE_TTL_MS", "13", [](Args& a) { a.lease_ttl_ms = 13; }},
      {"dataset-link", "QZ4_DATASET_LINK", "link", [](Args& a) { a.dataset_link = "link"; }},
      {"manifest-store-root", "QZ4_MANIFEST_STORE_ROOT", "/root",
       [](Args& a) { a.manifest_store_root = "/root"; }},
      {"dev-manifest-path", "QZ4_DEV_MANIFEST_PATH", "m.tsv",
       [](Args& a) { a.dev_manifest_path = "m.tsv"; }},
      {"snapshot-lock-stale-ms", "QZ4_SNAPSHOT_LOCK_STALE_MS", "14",
       [](Args& a) { a.snapshot_lock_stale_ms = 14; }},
      {"snapshot-wait-timeout-ms", "QZ4_SNAPSHOT_WAIT_TIMEOUT_MS", "15",
       [](Args& a) { a.snapshot_wait_timeout_ms = 15; }},
      {"manifest-hash", "QZ4_MANIFEST_HASH", "abc", [](Args& a) { a.manifest_hash = "abc"; }},
      {"dev-total-samples", "QZ4_DEV_TOTAL_SAMPLES", "16",
       [](Args& a) { a.dev_total_samples = 16; }},
      {"dev-block-size", "QZ4_DEV_BLOCK_SIZE", "17", [](Args& a) { a.dev_block_size = 17; }},
      {"shuffle", "QZ4_SHUFFLE", "yes", [](Args& a) { a.shuffle = true; }},
      {"seed", "QZ4_SEED", "18", [](Args& a) { a.seed = 18; }},
      {"epoch", "QZ4_EPOCH", "19", [](Args& a) { a.epoch = 19; }},
      {"lease-log-path", "QZ4_LEASE_LOG_PATH", "l.log",
       [](Args& a) { a.lease_log_path = "l.log"; }},
      {"min-world-size", "QZ4_MIN_WORLD_SIZE", "20", [](Args& a) { a.min_world_size = 20; }},
      {"metrics-snapshot-interval-ms", "QZ4_METRICS_SNAPSHOT_INTERVAL_MS", "21",
       [](Args& a) { a.metrics_snapshot_interval_ms = 21; }},
      {"grpc-max-message-bytes", "QZ4_GRPC_MAX_MESSAGE_BYTES", "22",
       [](Args& a) { a.grpc_max_message_bytes = 22; }},
      {"ha-enable", "QZ4_COORD_HA_ENABLE", "off", [](Args& a) { a.ha_enable = false; }},
      {"ha-lease-path", "QZ4_COORD_HA_LEASE_PATH", "lease",
       [](Args& a) { a.ha_lease_path = "lease"; }},
      {"ha-leader-id", "QZ4_COORD_HA_LEADER_ID", "me", [](Args& a) { a.ha_leader_id = "me"; }},
      {"ha-lease-ttl-ms", "QZ4_COORD_HA_LEASE_TTL_MS", "23",
       [](Args& a) { a.ha_lease_ttl_ms = 23; }},
      {"ha-renew-interval-ms", "QZ4_COORD_HA_RENEW_INTERVAL_MS", "24",
       [](Args& a) { a.ha_renew_interval_ms = 24; }},
      {"state-store-enable", "QZ4_COORD_STATE_STORE_ENABLE", "false",
       [](Args& a) { a.state_store_enable = false; }},
      {"state-store-path", "QZ4_COORD_STATE_STORE_PATH", "s.json",
       [](Args& a) { a.state_store_path = "s.json"; }},
  };
  return table;
}

// Takes each row through three checks: the variable alone, the command line alone, and the entry
// in the long help. A row whose flag, variable and field do not belong together fails at least one
// of them.
TEST(ParseArgs, EachVariableAndFlagReachesItsField) {
  const std::string long_help = help_text({"--help"});
  for (const Mapping& m : mappings()) {
    SCOPED_TRACE(m.var);
    Args expected;
    m.expect(expected);

    const ParseOutcome from_env = run({}, {{m.var, m.value}});
    const auto* args = std::get_if<Args>(&from_env);
    ASSERT_NE(args, nullptr) << describe(from_env);
    EXPECT_EQ(*args, expected);

    const std::string_view flag(m.flag);
    // This list has to be extended when another yes/no option joins the table. Otherwise the test
    // would pass the row's word as a separate argument, and a bare flag refuses that as
    // unexpected.
    const bool is_flag = flag == "shuffle" || flag == "ha-enable" || flag == "state-store-enable";
    const Argv argv =
        is_flag ? Argv{std::string("--") + m.flag} : Argv{std::string("--") + m.flag, m.value};
    const ParseOutcome from_line = run(argv);
    // Points the same variable at the second outcome; from here on it no longer refers to the
    // result obtained from the variable.
    args = std::get_if<Args>(&from_line);
    ASSERT_NE(args, nullptr) << describe(from_line);
    // The command line can only switch a flag on: for the flags on by default that gives the
    // defaults.
    EXPECT_EQ(*args, is_flag && flag != "shuffle" ? Args{} : expected);

    // The help names the same variable under the flag.
    const std::size_t entry = long_help.find(std::string("      --") + m.flag + "\n");
    // A flag that takes a value is followed by a space and its placeholder, a yes/no flag by a
    // line end. Requiring one of the two makes the search match the whole flag name, not just the
    // start of a longer one.
    const std::size_t entry_with_value = long_help.find(std::string("      --") + m.flag + " <");
    // npos is the largest size_t, so the minimum picks whichever search succeeded. If both failed
    // the result is still npos, which the next line catches.
    const std::size_t at = std::min(entry, entry_with_value);
    ASSERT_NE(at, std::string::npos);
    // The first variable tag after the flag must sit exactly where this option's own tag is found.
    // If another option's tag came first, the two positions would differ. The equals sign ends the
    // name, so a longer variable name with the same start does not match.
    EXPECT_EQ(long_help.find("[env: ", at),
              long_help.find(std::string("[env: ") + m.var + "=", at));
  }
}

// The variable of an option already given on the command line is still looked up, so
// QZ4_WORLD_SIZE is expected once here too. Comparing the whole map catches a second read, a
// skipped variable and a lookup of a name absent from mappings().
TEST(ParseArgs, ReadsEachVariableOnce) {
  std::map<std::string, int> reads;
  parse_args({"--world-size", "2"}, [&reads](const char* name) -> std::optional<std::string> {
    ++reads[name];
    return std::nullopt;
  });
  std::map<std::string, int> expected;
  for (const Mapping& m : mappings()) expected[m.var] = 1;
  EXPECT_EQ(reads, expected);
}

// The help texts beside each flag, and the paragraph of the long help where there is one.
struct HelpEntry {
  // Written without a closing full stop, because the two help forms differ there: the long form
  // adds one when a paragraph follows.
  const char* help;
  const char* paragraph;  // nullptr when the option has no long help
};

// The rows follow the order of mappings(), but each is searched for on its own, so the tests do
// not depend on that order. Adjacent literals join into one string, and a paragraph is therefore
// expected on a single unwrapped line.
const std::vector<HelpEntry> kHelpEntries = {
    {"Address to bind the coordinator gRPC server", nullptr},
    {"Expected number of nodes in this job (membership barrier)", nullptr},
    {"Heartbeat interval returned to agents", nullptr},
    {"Lease TTL returned to agents", nullptr},
    {"Dataset link (plain / @refresh / @sha256:...)",
     "If set, the coordinator resolves a pinned snapshot using the manifest store."},
    {"Root directory for the FS manifest_store. Defaults to `~/.qz4/manifests` when not set",
     nullptr},
    {"Development-only: path to a TSV manifest used to create a snapshot when needed",
     "Format: sample_id<TAB>location[<TAB>byte_offset<TAB>byte_length[<TAB>decode_hint]]"},
    {"How long a stale intent lock is tolerated before reaping (FS store)", nullptr},
    {"Max time to wait for another indexer to publish the current snapshot pointer", nullptr},
    {"Legacy: pinned manifest hash for this job",
     "Prefer `--dataset-link`; this is kept for compatibility during M3 integration."},
    {"Development-only: total number of samples to serve as contiguous WorkRanges",
     "If this is 0, the coordinator will try to derive N from the pinned manifest bytes "
     "(canonical TSV v0) and issue ranges over `[0..N)`."},
    {"Development-only: block size (samples) for lease WorkRanges", nullptr},
    {"Shuffle block order deterministically for this run", nullptr},
    {"Shuffle seed for deterministic block order", nullptr},
    {"Epoch for deterministic block order (changes the permutation)", nullptr},
    {"Path for the lease write-ahead log (crash recovery)",
     "On restart the coordinator replays this file to skip already-completed ranges. Defaults "
     "to `<manifest_store_root>/../lease_logs/<manifest_hash>.log`. Set to an empty string or "
     "`none` to disable."},
    {"Minimum number of nodes required before the job starts issuing leases",
     "Defaults to `world_size` (all nodes must register before work begins). Set lower to allow "
     "the job to start under a partial cluster and accept replacement nodes for any that later "
     "depart."},
    {"Optional: periodically emit a metrics snapshot to logs", nullptr},
    {"gRPC max message size (both decode/encode) for manifest proxying and future APIs", nullptr},
    {"Enable lease-based leader election + term fencing for mutating RPCs", nullptr},
    {"Leader lease file path used for election/fencing when HA is enabled", nullptr},
    {"Coordinator leader identity used in lease records", "Defaults to `<hostname>-<pid>`."},
    {"Leader lease TTL in milliseconds", nullptr},
    {"Leader lease renew interval in milliseconds", nullptr},
    {"Enable durable shared coordinator state snapshots",
     "This is automatically enabled when `--ha-enable` is set."},
    {"Durable shared coordinator state snapshot path",
     "Defaults to `<manifest_store_root>/../state/<manifest_hash>.json`."},
};

TEST(Help, LongFormCarriesEveryHelpTextAndParagraph) {
  const std::string help = help_text({"--help"});
  EXPECT_THAT(help, StartsWith("Usage: qz4-coordinator [OPTIONS]\n"));
  for (const HelpEntry& e : kHelpEntries) {
    SCOPED_TRACE(e.help);
    const std::string indent = "          ";
    if (e.paragraph != nullptr) {
      // Text and paragraph are separated by a line that holds nothing but the ten spaces of
      // indent. Help output with a truly empty line there would not match.
      EXPECT_THAT(help, HasSubstr("\n" + indent + e.help + ".\n" + indent + "\n" + indent +
                                  e.paragraph + "\n"));
    } else {
      // Without a paragraph the text ends the line as it stands, with no full stop added.
      EXPECT_THAT(help, HasSubstr("\n" + indent + e.help + "\n"));
    }
  }
  // Pins one complete entry: placeholder, text, indented blank line, then the variable and the
  // default on lines of their own. The equals sign with nothing after it is how an unset variable
  // appears.
  EXPECT_THAT(help, HasSubstr("      --world-size <WORLD_SIZE>\n"
                              "          Expected number of nodes in this job (membership "
                              "barrier)\n"
                              "          \n"
                              "          [env: QZ4_WORLD_SIZE=]\n"
                              "          [default: 1]\n"));
  // The line ends right after the flag, so a yes/no option shows no value placeholder.
  EXPECT_THAT(help, HasSubstr("      --shuffle\n"));
  EXPECT_THAT(help, HasSubstr("[default: 0.0.0.0:50051]"));
  EXPECT_THAT(help, HasSubstr("[default: 67108864]"));
}

TEST(Help, ShortFormHasHelpTextsButNoParagraphs) {
  const std::string help = help_text({"-h"});
  EXPECT_THAT(help, StartsWith("Usage: qz4-coordinator [OPTIONS]\n"));
  for (const HelpEntry& e : kHelpEntries) {
    SCOPED_TRACE(e.help);
    // In the short form the variable tag follows the text on the same line, with no full stop
    // between them, even for options whose long form adds one.
    EXPECT_THAT(help, HasSubstr(std::string("          ") + e.help + " [env: "));
    if (e.paragraph != nullptr) {
      EXPECT_THAT(help, Not(HasSubstr(e.paragraph)));
    }
  }
  EXPECT_THAT(help, HasSubstr("      --lease-ttl-ms <LEASE_TTL_MS>\n"
                              "          Lease TTL returned to agents [env: QZ4_LEASE_TTL_MS=] "
                              "[default: 10000]\n"));
  EXPECT_THAT(help, HasSubstr("[env: QZ4_DATASET_LINK=]\n"));  // optional: no default
}

// The help is filled in from the same lookup as the parsing, so a variable that is set appears
// with its value after the equals sign.
TEST(Help, ShowsTheVariablesCurrentValue) {
  EXPECT_THAT(help_text({"-h"}, {{"QZ4_WORLD_SIZE", "8"}}), HasSubstr("[env: QZ4_WORLD_SIZE=8]"));
}

// A request for help outranks a bad variable, an unknown flag before it and a flag lacking its
// value after it. When both forms are given the first decides: after -h, the paragraph about the
// leader identity, which belongs to the long form, must be missing.
TEST(Help, WinsOverBadInputAndTheFirstFormCounts) {
  EXPECT_THAT(help_text({"--help"}, {{"QZ4_SHUFFLE", "maybe"}}), HasSubstr("Defaults to"));
  EXPECT_THAT(help_text({"--bogus", "--help", "--seed"}), HasSubstr("Defaults to"));
  EXPECT_THAT(help_text({"-h", "--help"}), Not(HasSubstr("Defaults to `<hostname>")));
}

TEST(SocketAddrText, UsualForms) {
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
  // the commas inside SocketAddr{...} would otherwise split the macro's arguments.
  EXPECT_EQ((SocketAddr{"1.2.3.4", false, 5}).to_string(), "1.2.3.4:5");
  EXPECT_EQ((SocketAddr{"::1", true, 5}).to_string(), "[::1]:5");
  auto mapped = SocketAddr::parse("[::FFFF:1.2.3.4]:65535");
  // The streamed error() is evaluated only if the assertion fails, which is the one situation in
  // which the expected object holds an error to read.
  ASSERT_TRUE(mapped.has_value()) << mapped.error();
  EXPECT_EQ(mapped->to_string(), "[::ffff:1.2.3.4]:65535");
}

// Args::parse reads the real process environment; keep ours out of its way.
void clear_option_variables() {
  // Changes the environment of the whole test process and does not restore it. Unsetting a
  // variable that does not exist is harmless.
  for (const Mapping& m : mappings()) unsetenv(m.var);
}

// Args::parse ends the process on help and on usage errors, so those calls run in a child process
// under EXPECT_EXIT. The DeathTest suffix makes GoogleTest run this suite ahead of the ordinary
// ones.
TEST(ArgsParseDeathTest, ExitStatuses) {
  // Has to come first: the child processes inherit this environment, and the last check expects
  // pure defaults.
  clear_option_variables();
  // Named strings supply the writable char* that argv requires, and they must outlive the arrays
  // that point into them.
  std::string program = "qz4-coordinator";
  std::string bogus = "--bogus";
  std::string help = "--help";
  // The closing null follows the convention for argv and is not counted, hence the argument count
  // of 2.
  char* usage_argv[] = {program.data(), bogus.data(), nullptr};
  char* help_argv[] = {program.data(), help.data(), nullptr};
  EXPECT_EXIT(Args::parse(2, usage_argv), ::testing::ExitedWithCode(2),
              "error: unexpected argument '--bogus' found");
  // The help goes to standard output, whereas EXPECT_EXIT matches its pattern against standard
  // error, so the exit status is what this check is about.
  EXPECT_EXIT(Args::parse(2, help_argv), ::testing::ExitedWithCode(0), "");
  char* plain_argv[] = {program.data(), nullptr};
  // With nothing to report, parse returns normally, so this call can run in the test process
  // itself.
  EXPECT_EQ(Args::parse(1, plain_argv), Args{});
}

}  // namespace
}  // namespace qz4::coordinator
