/*
 * Exercises the path of a coordinator snapshot: build_durable_snapshot copies live state and
 * metrics into a document, the encoder turns it into JSON, the decoder reads that back, and
 * rebuild_from_durable_snapshot makes live state again. check_durable_snapshot stands beside this
 * path and judges whether a document contradicts itself, which neither reading nor rebuilding
 * does. One fixture state, full_state, feeds the writer, rebuild and check tests, and its expected
 * text kFullJson is also the raw material for the damage test. Reader tests splice a fragment into
 * an otherwise valid document so that the refusal text and its column can be compared exactly.
 */
#include "durable/snapshot_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qz4::coordinator {
namespace {

// The largest 64-bit value stands in several fields because a double cannot hold it exactly. A
// writer or reader that passed integers through floating point would change it.
constexpr std::uint64_t kMax64 = UINT64_MAX;

// The first nine counters get distinct values, so two of them swapped in the writer or the rebuild
// would show. The last two are 2 because full_state holds two leases and two nodes.
void set_metrics(CoordinatorMetrics& m) {
  m.register_total.set(1);
  m.heartbeat_total.set(2);
  m.request_lease_total.set(3);
  m.leases_granted_total.set(4);
  m.leases_expired_total.set(5);
  m.ranges_requeued_total.set(6);
  m.progress_total.set(7);
  m.resume_checkpoint_applied_total.set(8);
  m.resume_checkpoint_rejected_total.set(9);
  m.resume_ranges_applied_total.set(kMax64);
  m.active_leases.set(2);
  m.registered_nodes.set(2);
}

// A state that fills every table, with `reverse` choosing the opposite insertion order for every
// map and set.
CoordinatorState full_state(bool reverse = false) {
  CoordinatorState st;
  NodeEntry a;
  // The last cap is 2^31, one more than a signed 32-bit integer holds, so a narrowed field would
  // show up in the expected text.
  a.caps = NodeCaps{4, 2, 1048576, 2147483648ULL};
  a.last_heartbeat_unix_time_ms = 1700000000123ULL;
  // Stats have no place in the document: kFullJson lacks them, and the rebuild test expects them
  // to be unset afterwards.
  a.stats = NodeStats{.inflight_bytes = 99, .fetch_queue_depth = 3};
  NodeEntry b;  // registered without caps or heartbeat time
  std::vector<std::pair<std::string, NodeEntry>> nodes = {{"node-a", a}, {"node-b", b}};
  // The ids are picked so that text order differs from number order. "lease-10" sorts before
  // "lease-2" because '1' comes before '2', and kFullJson lists them that way.
  std::vector<Lease> leases = {
      {"lease-10", "node-a", {20, 30, 1, 7}, 25, 1700000030000ULL},
      {"lease-2", "node-b", {10, 20, 1, 7}, 10, 1700000031000ULL},
  };
  // Two pairs share start 0, so a sort by start alone would leave their order open. The expected
  // order is (0,3), (0,5), (30,40), then the pair at the top of the 64-bit range.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> completed = {
      {30, 40}, {0, 5}, {kMax64 - 1, kMax64}, {0, 3}};
  // Only the tables that are written in sorted order are reversed. The queues and the frozen
  // membership set below keep one order in both variants, since their order is part of the state.
  if (reverse) {
    std::reverse(nodes.begin(), nodes.end());
    std::reverse(leases.begin(), leases.end());
    std::reverse(completed.begin(), completed.end());
  }
  for (auto& [id, e] : nodes) st.nodes.emplace(id, e);
  for (const Lease& l : leases) {
    st.leases.emplace(l.lease_id, l);
    // Progress is keyed by node and lease together and starts at the lease's own cursor. The check
    // later compares the owner's entry with the lease's range, so the two have to agree here.
    st.progress.emplace(std::make_pair(l.node_id, l.lease_id), l.cursor);
  }
  for (const auto& c : completed) st.completed_ranges.insert(c);
  st.available_ranges = {{40, 50, 1, 7}};
  // Rank 0 has one queued range and rank 1 has an empty queue. The empty queue must still be
  // written as [], because a queue's position tells which rank it belongs to.
  st.rank_ranges = std::vector<std::deque<WorkRange>>{{{0, 10, 1, 7}}, {}};
  // Left unsorted on purpose of the fixture: the index of a name is its rank, so node-b is rank 0
  // and node-a rank 1. Sorting this list on the way out would hand the rank 0 queue to the other
  // node.
  st.frozen_membership = std::vector<std::string>{"node-b", "node-a"};
  st.departed_nodes = {"node-b"};
  st.resume_checkpoint_fingerprint = kMax64;
  // One above the highest lease number in use, lease-10. The check refuses a counter that is not
  // above the live ids, so a lease added here with a higher number needs a higher counter too.
  st.next_lease_id = 11;
  st.drained_emitted = true;
  // The view is given values unlike its defaults so that the rebuild test can tell that it was
  // dropped and reset, not carried over.
  st.elastic_view.kind = "node_added";
  st.elastic_view.transition_seq = 3;
  st.elastic_view.pending = true;
  return st;
}

// Expected bytes of full_doc(), without whitespace and with members in a fixed order. Adding,
// renaming or reordering a field in the writer, or changing full_state or set_metrics, means
// changing this text as well.
constexpr std::string_view kFullJson =
    R"({"schema_version":1,"manifest_hash":"abc123","epoch":1,"write_term":9,)"
    R"("updated_unix_time_ms":1700000000999,"nodes":[{"node_id":"node-a","caps":)"
    R"({"max_fetch_concurrency":4,"max_decode_concurrency":2,"max_inflight_bytes":1048576,)"
    R"("max_ram_bytes":2147483648},"last_heartbeat_unix_time_ms":1700000000123},)"
    R"({"node_id":"node-b","caps":null,"last_heartbeat_unix_time_ms":null}],)"
    R"("available_ranges":[{"start_id":40,"end_id":50,"epoch":1,"seed":7}],)"
    R"("rank_ranges":[[{"start_id":0,"end_id":10,"epoch":1,"seed":7}],[]],)"
    R"("frozen_membership":["node-b","node-a"],"departed_nodes":["node-b"],)"
    R"("leases":[{"lease_id":"lease-10","node_id":"node-a","range":{"start_id":20,"end_id":30,)"
    R"("epoch":1,"seed":7},"cursor":25,"expires_unix_time_ms":1700000030000},)"
    R"({"lease_id":"lease-2","node_id":"node-b","range":{"start_id":10,"end_id":20,"epoch":1,)"
    R"("seed":7},"cursor":10,"expires_unix_time_ms":1700000031000}],)"
    R"("progress":[{"node_id":"node-a","lease_id":"lease-10","cursor":25},)"
    R"({"node_id":"node-b","lease_id":"lease-2","cursor":10}],)"
    R"("completed_ranges":[{"start_id":0,"end_id":3},{"start_id":0,"end_id":5},)"
    R"({"start_id":30,"end_id":40},)"
    R"({"start_id":18446744073709551614,"end_id":18446744073709551615}],)"
    R"("resume_checkpoint_fingerprint":18446744073709551615,"next_lease_id":11,)"
    R"("drained_emitted":true,"metrics":{"register_total":1,"heartbeat_total":2,)"
    R"("request_lease_total":3,"leases_granted_total":4,"leases_expired_total":5,)"
    R"("ranges_requeued_total":6,"progress_total":7,"resume_checkpoint_applied_total":8,)"
    R"("resume_checkpoint_rejected_total":9,"resume_ranges_applied_total":18446744073709551615,)"
    R"("active_leases":2,"registered_nodes":2}})";

// The trailing numbers are epoch 1, write term 9 and the update time, in that order. The check
// tests start from this document and edit a copy, so it must itself pass the check with 100
// samples.
DurableCoordinatorSnapshot full_doc(bool reverse = false) {
  CoordinatorMetrics m;
  set_metrics(m);
  return build_durable_snapshot(full_state(reverse), m, "abc123", 1, 9, 1700000000999ULL);
}

// Compares text and not parsed values, so it also pins key order, number form, explicit nulls and
// the absence of whitespace.
TEST(DurableSnapshotWrite, FullStateExactBytes) {
  EXPECT_EQ(encode_durable_snapshot_json(full_doc()), kFullJson);
}

TEST(DurableSnapshotWrite, EqualStatesInAnyInsertionOrderGiveEqualBytes) {
  CoordinatorState forward = full_state(false);
  CoordinatorState backward = full_state(true);
  // Adds 300 ranges, ascending in one state and descending in the other. For i = 3 the pair (30,
  // 40) is already present from full_state and collapses in both, so the two sets stay equal.
  for (std::uint64_t i = 0; i < 300; ++i) {
    forward.completed_ranges.emplace(i * 10, i * 10 + 10);
    backward.completed_ranges.emplace((299 - i) * 10, (299 - i) * 10 + 10);
  }
  CoordinatorMetrics m;
  const auto a = encode_durable_snapshot_json(build_durable_snapshot(forward, m, "h", 1, 2, 3));
  const auto b = encode_durable_snapshot_json(build_durable_snapshot(backward, m, "h", 1, 2, 3));
  EXPECT_EQ(a, b);
  const auto doc = build_durable_snapshot(backward, m, "h", 1, 2, 3);
  // Equal bytes alone would also result if both containers happened to iterate alike. Testing the
  // order itself shows that the builder sorts.
  EXPECT_TRUE(std::is_sorted(doc.completed_ranges.begin(), doc.completed_ranges.end()));
}

// Pins the difference between empty and absent: tables without entries become [], while the
// optional rank queues, membership and fingerprint become null.
TEST(DurableSnapshotWrite, FreshStateWritesEmptyTablesAndNulls) {
  CoordinatorState st;
  st.available_ranges = {{0, 10, 3, 42}, {10, 20, 3, 42}};
  CoordinatorMetrics m;
  const auto doc = build_durable_snapshot(st, m, "abc", 3, 7, 1700000000000ULL);
  EXPECT_EQ(
      encode_durable_snapshot_json(doc),
      R"({"schema_version":1,"manifest_hash":"abc","epoch":3,"write_term":7,)"
      R"("updated_unix_time_ms":1700000000000,"nodes":[],"available_ranges":[)"
      R"({"start_id":0,"end_id":10,"epoch":3,"seed":42},{"start_id":10,"end_id":20,"epoch":3,)"
      R"("seed":42}],"rank_ranges":null,"frozen_membership":null,"departed_nodes":[],"leases":[],)"
      R"("progress":[],"completed_ranges":[],"resume_checkpoint_fingerprint":null,)"
      R"("next_lease_id":0,"drained_emitted":false,"metrics":{"register_total":0,)"
      R"("heartbeat_total":0,"request_lease_total":0,"leases_granted_total":0,)"
      R"("leases_expired_total":0,"ranges_requeued_total":0,"progress_total":0,)"
      R"("resume_checkpoint_applied_total":0,"resume_checkpoint_rejected_total":0,)"
      R"("resume_ranges_applied_total":0,"active_leases":0,"registered_nodes":0}})");
}

TEST(DurableSnapshotWrite, StringEscapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    DurableCoordinatorSnapshot doc;
    doc.manifest_hash = c.text;
    const std::string json = encode_durable_snapshot_json(doc);
    // The search text runs from the comma before the key to the start of the next key, so surplus
    // characters on either side of the encoded string would make it fail.
    EXPECT_NE(json.find(",\"manifest_hash\":" + c.json + ",\"epoch\":"), std::string::npos) << json;
    const auto back = decode_durable_snapshot_json(json);
    // GoogleTest evaluates the streamed part only when the assertion fails, so error() is not
    // called on a result that holds a document.
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->manifest_hash, c.text);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

constexpr std::string_view kZeroMetrics =
    R"({"register_total":0,"heartbeat_total":0,"request_lease_total":0,)"
    R"("leases_granted_total":0,"leases_expired_total":0,"ranges_requeued_total":0,)"
    R"("progress_total":0,"resume_checkpoint_applied_total":0,)"
    R"("resume_checkpoint_rejected_total":0,"resume_ranges_applied_total":0,"active_leases":0,)"
    R"("registered_nodes":0})";

// One valid value for each top-level key, in the order the writer uses. doc_with copies the
// entries, and the missing-key test walks them, so a new required key in the document has to be
// added here or documents built from this list stop decoding.
const std::vector<std::pair<std::string, std::string>>& minimal_members() {
  static const std::vector<std::pair<std::string, std::string>> members = {
      {"schema_version", "1"},
      {"manifest_hash", "\"m\""},
      {"epoch", "0"},
      {"write_term", "0"},
      {"updated_unix_time_ms", "0"},
      {"nodes", "[]"},
      {"available_ranges", "[]"},
      {"rank_ranges", "null"},
      {"frozen_membership", "null"},
      {"departed_nodes", "[]"},
      {"leases", "[]"},
      {"progress", "[]"},
      {"completed_ranges", "[]"},
      {"resume_checkpoint_fingerprint", "null"},
      {"next_lease_id", "0"},
      {"drained_emitted", "false"},
      {"metrics", std::string(kZeroMetrics)},
  };
  return members;
}

// A valid document whose members begin with the raw text `lead`, followed by every other member
// whose key is not in `drop`. Faults placed in `lead` get small, countable columns.
std::string doc_with(std::string_view lead, const std::vector<std::string>& drop = {}) {
  std::string out = "{";
  out += lead;
  for (const auto& [key, value] : minimal_members()) {
    if (std::find(drop.begin(), drop.end(), key) != drop.end()) continue;
    // A size above 1 means something follows the opening brace. An empty lead, or a dropped first
    // member, therefore leaves no stray comma at the start.
    if (out.size() > 1) out += ',';
    out += '"' + key + "\":" + value;
  }
  return out + "}";
}

// Positions count from 1. A wrong value is reported at its first character: in {"epoch":4294967296
// the brace is column 1, the key takes 2 to 8, the colon 9, and the value starts at 10. A missing
// field or a short positional record is reported at the closing bracket, and a repeated key at its
// opening quote.
TEST(DurableSnapshotRead, RefusesWithExactErrors) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  // Out-of-range cases sit one past the limit: 4294967296 is 2^32 and 18446744073709551616 is
  // 2^64. 1e3 and 1.0 are whole in value but refused for their form. Two nulls under one key still
  // count as a repeat, so the reader must remember that a key was seen and not just that a value
  // was set. At the end of input the column is one past the last character: a line holding one
  // space gives column 2.
  const std::vector<Case> cases = {
      // Numbers.
      {"u32 past range", doc_with(R"("epoch":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"negative", doc_with(R"("next_lease_id":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {"exponent", doc_with(R"("write_term":1e3)"),
       "invalid type: floating point `1e3`, expected u64 at line 1 column 15"},
      {"u64 past range", doc_with(R"("resume_checkpoint_fingerprint":18446744073709551616)"),
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 34"},
      {"fraction in a lease", doc_with(R"("leases":[{"cursor":1.0}])"),
       "invalid type: floating point `1.0`, expected u64 at line 1 column 22"},
      {"leading zero", doc_with(R"("epoch":01)"), "invalid number at line 1 column 11"},
      {"plus sign", doc_with(R"("epoch":+1)"), "expected value at line 1 column 10"},
      {"string for a number", doc_with(R"("epoch":"x")"),
       "invalid type: string \"x\", expected u32 at line 1 column 10"},
      // Nulls where none is allowed.
      {"null next_lease_id", doc_with(R"("next_lease_id":null)"),
       "invalid type: null, expected u64 at line 1 column 18"},
      {"null drained_emitted", doc_with(R"("drained_emitted":null)"),
       "invalid type: null, expected a boolean at line 1 column 20"},
      {"null metrics", doc_with(R"("metrics":null)"),
       "invalid type: null, expected struct DurableCoordinatorMetrics at line 1 column 12"},
      {"null lease range", doc_with(R"("leases":[{"range":null}])"),
       "invalid type: null, expected struct DurableWorkRange at line 1 column 21"},
      {"null array element", doc_with(R"("departed_nodes":[null])"),
       "invalid type: null, expected a string at line 1 column 20"},
      {"null rank queue", doc_with(R"("rank_ranges":[null])"),
       "invalid type: null, expected a sequence at line 1 column 17"},
      {"object for an array", doc_with(R"("nodes":{})"),
       "invalid type: map, expected a sequence at line 1 column 10"},
      // Repeated and missing keys.
      {"repeated key", doc_with(R"("epoch":0,"epoch":0)"),
       "duplicate field `epoch` at line 1 column 12"},
      {"repeated key both null", doc_with(R"("rank_ranges":null,"rank_ranges":null)"),
       "duplicate field `rank_ranges` at line 1 column 21"},
      {"repeated nested key", doc_with(R"("metrics":{"heartbeat_total":1,"heartbeat_total":2})"),
       "duplicate field `heartbeat_total` at line 1 column 33"},
      {"missing nested key", doc_with(R"("leases":[{"lease_id":"a"}])"),
       "missing field `node_id` at line 1 column 27"},
      {"empty object", "{}", "missing field `schema_version` at line 1 column 2"},
      {"first missing named", R"({"epoch":0,"metrics":[0,0,0,0,0,0,0,0,0,0,0,0]})",
       "missing field `schema_version` at line 1 column 47"},
      // Positional forms with too few or too many values.
      {"snapshot positional short", "[]",
       "invalid length 0, expected struct DurableCoordinatorSnapshot with 17 elements at line 1 "
       "column 2"},
      {"node positional short", doc_with(R"("nodes":[[]])"),
       "invalid length 0, expected struct DurableNodeEntry with 3 elements at line 1 column 12"},
      {"caps positional short", doc_with(R"("nodes":[["n",[1,2,3]]])"),
       "invalid length 3, expected struct DurableNodeCaps with 4 elements at line 1 column 22"},
      {"lease positional short", doc_with(R"("leases":[["a","n"]])"),
       "invalid length 2, expected struct DurableLease with 5 elements at line 1 column 20"},
      {"range positional short", doc_with(R"("available_ranges":[[1,2,3]])"),
       "invalid length 3, expected struct DurableWorkRange with 4 elements at line 1 column 28"},
      {"progress positional short", doc_with(R"("progress":[["n","l"]])"),
       "invalid length 2, expected struct DurableProgress with 3 elements at line 1 column 22"},
      {"range key positional short", doc_with(R"("completed_ranges":[[1]])"),
       "invalid length 1, expected struct DurableRangeKey with 2 elements at line 1 column 24"},
      {"metrics positional short", doc_with(R"("metrics":[0,0,0,0,0,0,0,0,0,0,0])"),
       "invalid length 11, expected struct DurableCoordinatorMetrics with 12 elements at line 1 "
       "column 34"},
      {"range positional long", doc_with(R"("available_ranges":[[1,2,3,4,5]])"),
       "trailing characters at line 1 column 31"},
      {"positional trailing comma", doc_with(R"("available_ranges":[[1,2,3,4,]])"),
       "trailing comma at line 1 column 31"},
      // Other values where a record is expected.
      {"snapshot as string", R"("x")",
       "invalid type: string \"x\", expected struct DurableCoordinatorSnapshot at line 1 column 1"},
      {"node as integer", doc_with(R"("nodes":[5])"),
       "invalid type: integer `5`, expected struct DurableNodeEntry at line 1 column 11"},
      {"caps as float", doc_with(R"("nodes":[{"caps":1.5}])"),
       "invalid type: floating point `1.5`, expected struct DurableNodeCaps at line 1 column 19"},
      {"lease as integer", doc_with(R"("leases":[7])"),
       "invalid type: integer `7`, expected struct DurableLease at line 1 column 12"},
      {"range as boolean", doc_with(R"("available_ranges":[false])"),
       "invalid type: boolean `false`, expected struct DurableWorkRange at line 1 column 22"},
      {"progress as boolean", doc_with(R"("progress":[true])"),
       "invalid type: boolean `true`, expected struct DurableProgress at line 1 column 14"},
      {"range key as string", doc_with(R"("completed_ranges":["a"])"),
       "invalid type: string \"a\", expected struct DurableRangeKey at line 1 column 22"},
      {"metrics as string", doc_with(R"("metrics":"m")"),
       "invalid type: string \"m\", expected struct DurableCoordinatorMetrics at line 1 "
       "column 12"},
      // Syntax, also inside skipped values.
      {"skipped trailing comma", doc_with(R"("extra":[1,])"), "trailing comma at line 1 column 13"},
      {"skipped bad literal", doc_with(R"("extra":tru)"), "invalid literal at line 1 column 13"},
      {"skipped unclosed", R"({"extra":[{"a":1})", "EOF while parsing a list at line 1 column 18"},
      {"missing colon", R"({"epoch" 1})", "expected `:` at line 1 column 10"},
      {"missing comma", R"({"epoch":1 "x":2})", "expected `,` or `}` at line 1 column 12"},
      {"key not a string", R"({5:1})", "key must be a string at line 1 column 2"},
      {"control character", "{\"manifest_hash\":\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20"},
      {"bad escape", R"({"manifest_hash":"\q"})", "invalid escape at line 1 column 20"},
      {"lone leading surrogate", R"({"manifest_hash":"\ud800x"})",
       "lone leading surrogate in hex escape at line 1 column 19"},
      {"lone trailing surrogate", R"({"manifest_hash":"\udc00"})",
       "lone trailing surrogate in hex escape at line 1 column 19"},
      {"invalid UTF-8", "{\"manifest_hash\":\"\xff\"}",
       "invalid unicode code point at line 1 column 19"},
      {"unterminated string", R"({"manifest_hash":"ab)",
       "EOF while parsing a string at line 1 column 21"},
      // The input as a whole.
      {"empty input", "", "EOF while parsing a value at line 1 column 1"},
      {"only whitespace", "  \n ", "EOF while parsing a value at line 2 column 2"},
      {"fault on a later line", "{\n  \"schema_version\": 1,\n  \"epoch\": -3\n}",
       "invalid value: integer `-3`, expected u32 at line 3 column 12"},
      {"character after the document", doc_with("") + "\n}",
       "trailing characters at line 2 column 1"},
      {"second document", doc_with("") + " {}",
       "trailing characters at line 1 column " + std::to_string(doc_with("").size() + 2)},
  };
  // An input that is accepted ends the test, since there is no error to read. A differing message
  // is noted and the remaining cases still run.
  for (const Case& c : cases) {
    const auto got = decode_durable_snapshot_json(c.input);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

// Drops one key at a time from a valid document, so the key named in the error can only be the
// dropped one.
TEST(DurableSnapshotRead, MissingRequiredKeyIsNamed) {
  for (const auto& [key, value] : minimal_members()) {
    const std::string input = doc_with("", {key});
    const auto got = decode_durable_snapshot_json(input);
    // These three may be left out and then count as unset. A fourth optional field would have to
    // be added here, or this test would demand a refusal for it.
    const bool optional = key == "rank_ranges" || key == "frozen_membership" ||
                          key == "resume_checkpoint_fingerprint";
    if (optional) {
      EXPECT_TRUE(got.has_value()) << key;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << key;
    // The document is a single line, and the reader knows that a key is missing only at the
    // closing brace. That brace is the last character, so its column equals the length of the
    // input.
    EXPECT_EQ(got.error(),
              "missing field `" + key + "` at line 1 column " + std::to_string(input.size()));
  }
}

TEST(DurableSnapshotRead, AcceptsWhatTheWriterNeverWrites) {
  // Unknown keys with any value (one of them twice), optional keys left out, escaped key names,
  // positional records, leading and trailing whitespace.
  const std::string input =
      " \r\n\t{\"extra\":{\"a\":[1,-2.5e-3,{\"b\":null},[]],\"c\":\"\\u00e9\",\"d\":{}},"
      "\"schema_\\u0076ersion\":7,\"manifest_hash\":\"\\u00e9\\ud83d\\ude00\\/\\\"\","
      "\"epoch\":4294967295,\"write_term\":18446744073709551615,\"updated_unix_time_ms\":5,"
      "\"nodes\":[{\"node_id\":\"a\",\"stats\":{\"x\":1}},[\"b\",[1,2,3,4],null],"
      "[\"c\",{\"max_fetch_concurrency\":1,\"max_decode_concurrency\":2,"
      "\"max_inflight_bytes\":3,\"max_ram_bytes\":4,\"Extra\":true},9]],"
      "\"available_ranges\":[[1,2,3,4],{\"seed\":8,\"epoch\":7,\"end_id\":6,\"start_id\":5}],"
      "\"Rank_ranges\":[[1]],\"zzz\":[],"
      "\"departed_nodes\":[],\"leases\":[[\"lease-1\",\"a\",[1,2,3,4],1,2]],"
      "\"progress\":[[\"a\",\"lease-1\",1]],\"completed_ranges\":[[9,10]],"
      "\"next_lease_id\":2,\"drained_emitted\":true,"
      "\"metrics\":[1,2,3,4,5,6,7,8,9,10,11,12],\"zzz\":null} \n\t\r ";
  const auto got = decode_durable_snapshot_json(input);
  ASSERT_TRUE(got.has_value()) << got.error();
  const DurableCoordinatorSnapshot& d = *got;
  // A version other than the 1 that the writer emits is read without complaint, so decoding does
  // not decide whether a version is supported.
  EXPECT_EQ(d.schema_version, 7u);
  EXPECT_EQ(d.manifest_hash, "\xc3\xa9\xf0\x9f\x98\x80/\"");
  EXPECT_EQ(d.epoch, 4294967295u);
  EXPECT_EQ(d.write_term, kMax64);
  // Node a leaves out both optional members, b gives null in the last position, and c mixes a
  // positional entry with caps written as an object. Absent and null both end as nullopt.
  const std::vector<DurableNodeEntry> nodes = {
      {"a", std::nullopt, std::nullopt},
      {"b", DurableNodeCaps{1, 2, 3, 4}, std::nullopt},
      {"c", DurableNodeCaps{1, 2, 3, 4}, 9},
  };
  EXPECT_EQ(d.nodes, nodes);
  // The second range is written as an object with its keys reversed, from seed 8 down to start_id
  // 5, and still lands in declaration order as {5, 6, 7, 8}.
  const std::vector<DurableWorkRange> ranges = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  EXPECT_EQ(d.available_ranges, ranges);
  EXPECT_FALSE(d.rank_ranges.has_value());
  EXPECT_FALSE(d.frozen_membership.has_value());
  EXPECT_FALSE(d.resume_checkpoint_fingerprint.has_value());
  EXPECT_EQ(d.leases, (std::vector<DurableLease>{{"lease-1", "a", {1, 2, 3, 4}, 1, 2}}));
  EXPECT_EQ(d.progress, (std::vector<DurableProgress>{{"a", "lease-1", 1}}));
  EXPECT_EQ(d.completed_ranges, (std::vector<DurableRangeKey>{{9, 10}}));
  EXPECT_EQ(d.next_lease_id, 2u);
  EXPECT_TRUE(d.drained_emitted);
  EXPECT_EQ(d.metrics, (DurableCoordinatorMetrics{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// A record may also be an array of its fields in declaration order. Reordering the fields of such
// a struct therefore changes what a positional document means.
TEST(DurableSnapshotRead, WholeSnapshotInPositionalForm) {
  const auto got = decode_durable_snapshot_json(
      R"([1,"m",2,3,4,[],[],[[]],["a"],["a"],[],[],[],18446744073709551615,5,false,)"
      R"([0,0,0,0,0,0,0,0,0,0,0,0]])");
  ASSERT_TRUE(got.has_value()) << got.error();
  // [[]] is one rank with an empty queue, which must stay distinct from null and from a list
  // without ranks.
  EXPECT_EQ(got->rank_ranges, (std::vector<std::vector<DurableWorkRange>>{{}}));
  EXPECT_EQ(got->frozen_membership, (std::vector<std::string>{"a"}));
  EXPECT_EQ(got->resume_checkpoint_fingerprint, kMax64);

  // Seventeen values fill the snapshot and an eighteenth follows. The error points at that value
  // in column 81, not at the comma before it in column 80.
  const auto extra =
      decode_durable_snapshot_json(R"([1,"m",2,3,4,[],[],null,null,[],[],[],[],null,5,false,)"
                                   R"([0,0,0,0,0,0,0,0,0,0,0,0],1])");
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error(), "trailing characters at line 1 column 81");
}

// With 200000 levels, a skipper that used one call frame per level would be likely to exhaust the
// stack, so nesting in unknown values has to be tracked without recursion.
TEST(DurableSnapshotRead, DeeplyNestedUnknownValueIsSkipped) {
  constexpr int kDepth = 200000;
  const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
  const auto closed = decode_durable_snapshot_json(doc_with("\"deep\":" + nested));
  EXPECT_TRUE(closed.has_value()) << closed.error();
  // In {"deep":{{ the unknown value opens at column 9. The next brace, at column 10, stands where
  // a key has to be, and the error names that one.
  const auto open = decode_durable_snapshot_json("{\"deep\":" + std::string(kDepth, '{'));
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error(), "key must be a string at line 1 column 10");
}

// The comparison is between documents and not states, so it covers the header fields, nulls and
// 64-bit limits of full_doc without involving the rebuild.
TEST(DurableSnapshotRead, EncodeDecodeIsIdentity) {
  const DurableCoordinatorSnapshot doc = full_doc();
  const auto back = decode_durable_snapshot_json(encode_durable_snapshot_json(doc));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, doc);
}

// True when `error` is a description followed by " at line L column C".
bool names_position(const std::string& error) {
  // Searches from the end because the description may quote text from the input that contains the
  // same words. A match at 0 means that nothing describes the fault.
  const std::size_t at = error.rfind(" at line ");
  if (at == std::string::npos || at == 0) return false;
  const std::string rest = error.substr(at + 9);
  const std::size_t col = rest.find(" column ");
  if (col == std::string::npos || col == 0) return false;
  const std::string line = rest.substr(0, col);
  const std::string column = rest.substr(col + 8);
  // Requires at least one character, so a message that ends right after " column " does not pass.
  auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  return digits(line) && digits(column);
}

// Truncations, bit flips and splices of a valid document never crash the reader; every refusal
// names its position, and whatever is accepted encodes and decodes again.
TEST(DurableSnapshotRead, DamagedDocumentsNeverCrash) {
  const std::string good(kFullJson);
  // Damage may leave a valid document, so either outcome is fine. Flipping the lowest bit of the 9
  // in "write_term":9 gives 8, which reads normally. The lambda demands a position from a refusal
  // and a stable round trip from an acceptance.
  auto check = [&](const std::string& input) {
    const auto got = decode_durable_snapshot_json(input);
    if (!got) {
      EXPECT_TRUE(names_position(got.error())) << got.error();
      return;
    }
    const auto again = decode_durable_snapshot_json(encode_durable_snapshot_json(*got));
    // An ASSERT inside the lambda returns from the lambda alone, so the surrounding loops carry on
    // with the next damaged input.
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *got);
  };
  // The closing brace is the last character, so no shorter prefix is complete and each one must be
  // refused. Length 0 covers empty input.
  for (std::size_t n = 0; n < good.size(); ++n) {
    const auto got = decode_durable_snapshot_json(good.substr(0, n));
    ASSERT_FALSE(got.has_value()) << n;
    EXPECT_TRUE(names_position(got.error())) << got.error();
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = good;
      // The exclusive-or works on int after promotion, hence the cast back to char. Bit 7 turns an
      // ASCII character into a byte above 0x7f, which also tests the UTF-8 handling.
      damaged[i] = static_cast<char>(damaged[i] ^ (1 << bit));
      check(damaged);
    }
  }
  // A fixed seed makes a failing round come back on the next run of the same build.
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = good;
    const std::size_t from = rng() % good.size();
    const std::size_t len = rng() % 40;
    const std::size_t to = rng() % good.size();
    // Copies up to 39 bytes from one place in the document to another, then removes up to 7. Both
    // substr and erase stop at the end of the string, so lengths need no clamping. Either length
    // may be 0, and a round can leave the text unchanged.
    damaged.insert(to, good.substr(from, len));
    damaged.erase(rng() % damaged.size(), rng() % 8);
    check(damaged);
  }
}

// ---------------------------------------------------------------------------------------------
// Rebuilding

TEST(DurableSnapshotRebuild, RoundTripGivesBackTheStateWithoutStatsOrView) {
  // Goes through the JSON text and not just the document, so a field lost at any of the four steps
  // shows up in the comparison below.
  const CoordinatorState original = full_state();
  CoordinatorMetrics metrics;
  set_metrics(metrics);
  const auto json =
      encode_durable_snapshot_json(build_durable_snapshot(original, metrics, "h", 1, 2, 3));
  const auto doc = decode_durable_snapshot_json(json);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const RebuiltState rebuilt = rebuild_from_durable_snapshot(*doc);
  const CoordinatorState& st = rebuilt.state;

  ASSERT_EQ(st.nodes.size(), original.nodes.size());
  // Nodes are compared field by field because whole entries would differ: node-a had stats before
  // and must have none after.
  for (const auto& [id, entry] : original.nodes) {
    const NodeEntry& got = st.nodes.at(id);
    EXPECT_EQ(got.caps, entry.caps) << id;
    EXPECT_EQ(got.last_heartbeat_unix_time_ms, entry.last_heartbeat_unix_time_ms) << id;
    EXPECT_FALSE(got.stats.has_value()) << id;
  }
  EXPECT_EQ(st.available_ranges, original.available_ranges);
  EXPECT_EQ(st.rank_ranges, original.rank_ranges);
  EXPECT_EQ(st.frozen_membership, original.frozen_membership);
  EXPECT_EQ(st.departed_nodes, original.departed_nodes);
  EXPECT_EQ(st.leases, original.leases);
  EXPECT_EQ(st.progress, original.progress);
  EXPECT_EQ(st.completed_ranges, original.completed_ranges);
  EXPECT_EQ(st.resume_checkpoint_fingerprint, kMax64);
  EXPECT_EQ(st.next_lease_id, original.next_lease_id);
  EXPECT_EQ(st.drained_emitted, original.drained_emitted);
  // The original view was "node_added", 3 and pending. These are the values of a view that has
  // seen no transition, so a restart does not bring back a pending one.
  EXPECT_EQ(st.elastic_view.kind, "none");
  EXPECT_EQ(st.elastic_view.transition_seq, 0u);
  EXPECT_FALSE(st.elastic_view.pending);

  CoordinatorMetrics restored;
  // The rebuild returns metrics as plain values, and this separate call writes them into a metrics
  // object that the caller owns. A caller that skips it keeps whatever that object held.
  store_metric_values(rebuilt.metrics, restored);
  // Building a snapshot from each side turns the live counters into a comparable value. Both sides
  // pass through the same builder, so the direct reads below guard against a loss that it would
  // hide on both.
  EXPECT_EQ(build_durable_snapshot(st, restored, "h", 1, 2, 3).metrics,
            build_durable_snapshot(original, metrics, "h", 1, 2, 3).metrics);
  EXPECT_EQ(restored.resume_ranges_applied_total.get(), kMax64);
  EXPECT_EQ(restored.active_leases.get(), 2u);
  EXPECT_EQ(restored.registered_nodes.get(), 2u);
}

TEST(DurableSnapshotRebuild, LaterEntriesWinAndRepeatsCollapse) {
  DurableCoordinatorSnapshot doc;
  // The second entry for "a" has no caps. It must replace the first entry whole: merging the two
  // would keep the old caps next to the new heartbeat time.
  doc.nodes = {{"a", DurableNodeCaps{1, 1, 1, 1}, 5},
               {"b", std::nullopt, std::nullopt},
               {"a", std::nullopt, 9}};
  // The repeated lease changes owner, range, cursor and expiry together, which shows that no part
  // of the earlier entry survives.
  doc.leases = {{"lease-1", "a", {0, 10, 0, 0}, 0, 100}, {"lease-1", "b", {10, 20, 0, 0}, 12, 200}};
  doc.progress = {{"a", "lease-1", 3}, {"a", "lease-1", 4}};
  doc.completed_ranges = {{0, 10}, {0, 10}, {10, 20}};
  doc.departed_nodes = {"b", "a", "b"};
  // No consistency tests: a frozen membership without rank queues stays as it is.
  doc.frozen_membership = std::vector<std::string>{"zz"};

  const CoordinatorState st = rebuild_from_durable_snapshot(doc).state;
  ASSERT_EQ(st.nodes.size(), 2u);
  // Keeping the last of several entries is the rule of the rebuild alone. The check refuses a
  // document that has two leases with one id.
  EXPECT_FALSE(st.nodes.at("a").caps.has_value());
  EXPECT_EQ(st.nodes.at("a").last_heartbeat_unix_time_ms, 9u);
  ASSERT_EQ(st.leases.size(), 1u);
  EXPECT_EQ(st.leases.at("lease-1"), (Lease{"lease-1", "b", {10, 20, 0, 0}, 12, 200}));
  ASSERT_EQ(st.progress.size(), 1u);
  EXPECT_EQ(st.progress.begin()->second, 4u);
  EXPECT_EQ(st.completed_ranges.size(), 2u);
  EXPECT_EQ(st.departed_nodes, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(st.frozen_membership, (std::vector<std::string>{"zz"}));
  EXPECT_FALSE(st.rank_ranges.has_value());
}

TEST(DurableSnapshotRebuild, MillionCompletedRangesRoundTrip) {
  CoordinatorState st;
  constexpr std::uint64_t kCount = 1'000'000;
  // Counts down without underflow: the test compares before the decrement, so the body sees 999999
  // down to 0. Inserting in descending order leaves the sorting to the builder.
  for (std::uint64_t i = kCount; i-- > 0;) st.completed_ranges.emplace(i * 16, i * 16 + 16);
  CoordinatorMetrics m;
  const auto json = encode_durable_snapshot_json(build_durable_snapshot(st, m, "h", 0, 0, 0));
  const auto doc = decode_durable_snapshot_json(json);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->completed_ranges.size(), kCount);
  // The ranges touch, such as [0, 16) and [16, 32), and must not be merged. The count stays at a
  // million, and the last pair is 15999984 to 16000000.
  EXPECT_EQ(doc->completed_ranges.back(), (DurableRangeKey{(kCount - 1) * 16, kCount * 16}));
  EXPECT_EQ(rebuild_from_durable_snapshot(*doc).state.completed_ranges, st.completed_ranges);
}

// ---------------------------------------------------------------------------------------------
// Checking

// The full document holds lease-10 (node-a, [20, 30), cursor 25) and lease-2 (node-b, [10, 20),
// cursor 10), their owners' progress, the queues [40, 50) shared and [0, 10) for rank 0 of two
// ranks (node-b, which departed, and node-a), and next_lease_id 11. The job has 100 samples.
constexpr std::uint64_t kTotal = 100;

// Messages give the field's path with its index and the offending value. The check stops at one
// error, so an edit that would break a second rule also has to adjust the fields behind that rule.
TEST(DurableSnapshotCheck, RefusesContradictionsNamingFieldAndValue) {
  using Edit = std::function<void(DurableCoordinatorSnapshot&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string error;
  };
  // Ranges are half-open, so a start equal to its end is empty and refused. In an overlap the
  // range that starts first is named first: [0, 21) reaches into both leases, and the message
  // pairs it with [10, 20), the earlier one.
  const std::vector<Case> cases = {
      {"shared range ends before it starts",
       [](auto& d) {
         d.available_ranges[0] = {50, 5, 1, 7};
       },
       "available_ranges[0]: end_id 5 is not after start_id 50"},
      {"empty shared range",
       [](auto& d) {
         // Appended after the fixture's own range, so the message must say index 1 and not 0.
         d.available_ranges.push_back({7, 7, 1, 7});
       },
       "available_ranges[1]: end_id 7 is not after start_id 7"},
      {"rank range ends before it starts",
       [](auto& d) {
         (*d.rank_ranges)[1] = {{60, 70, 1, 7}, {9, 3, 1, 7}};
       },
       "rank_ranges[1][1]: end_id 3 is not after start_id 9"},
      {"leased range ends before it starts",
       [](auto& d) {
         d.leases[1].range = {20, 10, 1, 7};
       },
       "leases[1].range: end_id 10 is not after start_id 20"},
      {"lease cursor past its range", [](auto& d) { d.leases[0].cursor = 31; },
       "leases[0].cursor 31 is not within start_id 20 and end_id 30"},
      {"lease cursor before its range", [](auto& d) { d.leases[1].cursor = 9; },
       "leases[1].cursor 9 is not within start_id 10 and end_id 20"},
      {"two leases with one id", [](auto& d) { d.leases[1].lease_id = "lease-10"; },
       "leases[1]: lease_id lease-10 repeats leases[0]"},
      {"counter at a live lease id", [](auto& d) { d.next_lease_id = 10; },
       "next_lease_id 10 is not above live lease id lease-10"},
      {"counter below every live lease id", [](auto& d) { d.next_lease_id = 0; },
       "next_lease_id 0 is not above live lease id lease-10"},
      {"lease id of the counter's last number",
       [](auto& d) {
         d.leases[0].lease_id = "lease-18446744073709551615";
         // Equal is not enough, since the counter's value is the number of the next lease. The
         // lease id is reported here, not the wrap at the top of the counter, which has its own
         // case further down where the ids are low.
         d.next_lease_id = kMax64;
       },
       "next_lease_id 18446744073709551615 is not above live lease id "
       "lease-18446744073709551615"},
      {"progress of a lease the counter grants later",
       [](auto& d) {
         // No live lease has this id. The entry is still refused, because the next grant would
         // create lease-11 and find a cursor already stored for it.
         d.progress.push_back({"node-a", "lease-11", 0});
       },
       "next_lease_id 11 is not above lease id lease-11 of progress[2]"},
      {"owner's stored cursor past the lease's end", [](auto& d) { d.progress[0].cursor = 31; },
       "progress[0].cursor 31 is not within start_id 20 and end_id 30"},
      {"rank queue before the freeze", [](auto& d) { d.frozen_membership.reset(); },
       "rank_ranges[0] holds queued ranges but frozen_membership is null"},
      {"rank queue of a rank that does not exist",
       [](auto& d) {
         // Two members give ranks 0 and 1, so this third queue has no node to take from it. An
         // empty third queue is accepted, as there is nothing in it to strand.
         d.rank_ranges->push_back({{60, 70, 1, 7}});
       },
       "rank_ranges[2] holds queued ranges but frozen_membership has 2 ranks"},
      {"ranks without queues", [](auto& d) { d.rank_ranges.reset(); },
       "rank_ranges is null but frozen_membership has 2 ranks"},
      {"a rank without its queue", [](auto& d) { d.rank_ranges->pop_back(); },
       "rank_ranges has 1 queues but frozen_membership has 2 ranks"},
      {"no queues for a membership without ranks",
       [](auto& d) {
         d.rank_ranges.reset();
         d.frozen_membership->clear();
         // The departed and registered nodes go as well. Each would otherwise be refused for not
         // being in the emptied membership, and the test is after the missing queues.
         d.departed_nodes.clear();
         d.nodes.clear();
       },
       "rank_ranges is null but frozen_membership has 0 ranks"},
      {"shared range past the sample count",
       [](auto& d) {
         d.available_ranges.push_back({95, 101, 1, 7});
       },
       "available_ranges[1]: end_id 101 is beyond total_samples 100"},
      {"leased range that never ends", [](auto& d) { d.leases[1].range.end_id = kMax64; },
       "leases[1].range: end_id 18446744073709551615 is beyond total_samples 100"},
      {"one range queued twice",
       [](auto& d) { (*d.rank_ranges)[1].push_back(d.available_ranges[0]); },
       "available_ranges[0] (start_id 40, end_id 50) overlaps rank_ranges[1][0] (start_id 40, "
       "end_id 50)"},
      {"queued range over a leased one",
       [](auto& d) {
         (*d.rank_ranges)[0][0] = {0, 21, 1, 7};
       },
       "rank_ranges[0][0] (start_id 0, end_id 21) overlaps leases[1].range (start_id 10, end_id "
       "20)"},
      {"queued range inside a leased one",
       [](auto& d) {
         // Lies before the lease's cursor of 25 and is refused all the same: the whole leased
         // range counts as taken, not just the part still ahead of the cursor.
         d.available_ranges.push_back({22, 23, 1, 7});
       },
       "available_ranges[1] (start_id 22, end_id 23) overlaps leases[0].range (start_id 20, "
       "end_id 30)"},
      {"one range leased twice",
       [](auto& d) {
         d.leases[0].range = d.leases[1].range;
         // Both cursors move to 10 because the old value 25 lies outside the new range [10, 20)
         // and would break the cursor rule.
         d.leases[0].cursor = 10;
         d.progress[0].cursor = 10;
       },
       "leases[0].range (start_id 10, end_id 20) overlaps leases[1].range (start_id 10, end_id "
       "20)"},
      {"member twice", [](auto& d) { (*d.frozen_membership)[1] = "node-b"; },
       "frozen_membership[1] node-b repeats frozen_membership[0]"},
      {"member that never registered", [](auto& d) { (*d.frozen_membership)[1] = "node-c"; },
       "frozen_membership[1] node-c is not in nodes"},
      {"node without a rank",
       [](auto& d) {
         // After the freeze a registered node needs a rank. Before the freeze it does not, as the
         // accepted cases without a membership show.
         d.nodes.push_back({"node-0", std::nullopt, std::nullopt});
       },
       "nodes[2] node-0 is not in frozen_membership"},
      {"departed node without a rank", [](auto& d) { d.departed_nodes.push_back("node-c"); },
       "departed_nodes[1] node-c is not in frozen_membership"},
      {"departed node before the freeze",
       [](auto& d) {
         d.frozen_membership.reset();
         // Without this reset, the queued range of rank 0 would contradict the missing membership
         // as well.
         d.rank_ranges.reset();
       },
       "departed_nodes[0] node-b is not in frozen_membership"},
      {"counter at its top", [](auto& d) { d.next_lease_id = kMax64; },
       "next_lease_id 18446744073709551615 wraps to 0 at the next grant"},
  };
  // The unedited document passes, so a refusal in the loop comes from the edit alone.
  ASSERT_TRUE(check_durable_snapshot(full_doc(), kTotal).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, because the edits change the document in place.
    DurableCoordinatorSnapshot doc = full_doc();
    c.edit(doc);
    const auto checked = check_durable_snapshot(doc, kTotal);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.error);
  }
}

// What a coordinator can write, and what cannot lose or strand work, passes.
TEST(DurableSnapshotCheck, AcceptsWhatNeitherLosesNorStrandsWork) {
  using Edit = std::function<void(DurableCoordinatorSnapshot&)>;
  const std::vector<std::pair<std::string, Edit>> cases = {
      {"as written", [](auto&) {}},
      // The lease log's replay records completions whatever their bounds.
      {"completed pairs that do not end after they start",
       [](auto& d) {
         // Covers a backwards pair and two empty ones. The same bounds are refused in a queue or a
         // lease.
         d.completed_ranges = {{9, 3}, {5, 5}, {0, 0}};
       }},
      {"cursors at the range's end",
       [](auto& d) {
         // A cursor equal to end_id means that the range is finished, so it is the last value
         // allowed. The refusing cases use 31 for the same lease.
         d.leases[0].cursor = 30;
         d.progress[0].cursor = 30;
       }},
      {"stored cursor of another node",
       [](auto& d) {
         // Node-a owns lease-10. A cursor stored for node-b under that lease is not held to the
         // lease's range, so 99 passes.
         d.progress.push_back({"node-b", "lease-10", 99});
       }},
      {"stored cursor of an ended lease",
       [](auto& d) {
         // Lease 5 is below the counter and not live, so it will not be granted again and its
         // leftover cursor does no harm, even for a node that is not registered.
         d.progress.push_back({"node-c", "lease-5", 99});
       }},
      {"empty rank queues beyond the ranks", [](auto& d) { d.rank_ranges->push_back({}); }},
      {"empty rank queues before the freeze",
       [](auto& d) {
         (*d.rank_ranges)[0].clear();
         d.frozen_membership.reset();
         // Needed with the reset above, since a departed node without a membership is refused.
         d.departed_nodes.clear();
       }},
      {"no queues and no membership before the freeze",
       [](auto& d) {
         (*d.rank_ranges)[0].clear();
         d.rank_ranges.reset();
         d.frozen_membership.reset();
         d.departed_nodes.clear();
       }},
      {"ranges that end at the sample count",
       [](auto& d) {
         // With half-open ranges, an end of 100 covers samples up to 99. An end of 101 is the
         // first that is refused.
         d.available_ranges.push_back({90, 100, 1, 7});
       }},
      {"ranges that touch",
       [](auto& d) {
         // [30, 40), [40, 45) and [45, 50) share borders but no sample. The first also touches the
         // leased [20, 30), so a test with <= in place of < would refuse this document.
         d.available_ranges = {{30, 40, 1, 7}, {40, 45, 1, 7}};
         (*d.rank_ranges)[1] = {{45, 50, 1, 7}};
       }},
      // A block resumed from a cursor or queued again after a requeue, and the remainders of a
      // lease that expired at a cursor, queued beside each other.
      {"remainders beside each other",
       [](auto& d) {
         // The later range comes first in the queue, so the overlap test must not rely on the
         // queue being sorted.
         d.available_ranges = {{45, 50, 1, 7}, {40, 45, 1, 7}};
       }},
      // A job that starts from the lease log queues again what the log lacks a record of, over
      // the completions it does hold; the block around a completed remainder is also recorded.
      {"completions under queued and leased ranges, and under each other",
       [](auto& d) {
         // (0, 10) covers the queue of rank 0 and contains (4, 10), (12, 20) lies in the range of
         // lease-2, (20, 40) covers lease-10, and (42, 50) lies in the shared range. Completed
         // pairs are left out of the overlap rule.
         d.completed_ranges = {{0, 10}, {4, 10}, {12, 20}, {20, 40}, {42, 50}};
       }},
      {"a member registered again after its departure", [](auto& d) { d.departed_nodes.clear(); }},
      {"a membership that departed whole",
       [](auto& d) {
         d.departed_nodes = {"node-a", "node-b"};
       }},
      {"no lease and a zero counter",
       [](auto& d) {
         d.leases.clear();
         // A zero counter passes only because no numbered id is left. The stored cursor of
         // lease-10 would contradict it just as the lease itself would.
         d.progress.clear();
         d.next_lease_id = 0;
       }},
  };
  for (const auto& [name, edit] : cases) {
    DurableCoordinatorSnapshot doc = full_doc();
    edit(doc);
    const auto checked = check_durable_snapshot(doc, kTotal);
    EXPECT_TRUE(checked.has_value()) << name << ": " << checked.error();
  }
}

// A job whose count is not known (0: start-up could not read the manifest) bounds no range.
TEST(DurableSnapshotCheck, AnUnknownSampleCountBoundsNothing) {
  DurableCoordinatorSnapshot doc = full_doc();
  doc.available_ranges.push_back({100, kMax64, 1, 7});
  // Shows first that the new range breaks the bound of 100, so that its acceptance with a count of
  // 0 means something.
  EXPECT_FALSE(check_durable_snapshot(doc, kTotal).has_value());
  const auto checked = check_durable_snapshot(doc, 0);
  EXPECT_TRUE(checked.has_value()) << checked.error();
}

// Only the counter's own form "lease-N" can be granted again; other ids never collide with it.
TEST(DurableSnapshotCheck, LeaseIdsTheCounterNeverWritesPassAnyCounter) {
  // These ids have a leading zero, a sign, a prefix, a suffix, no digits, another case, or a
  // number of 2^64, which does not fit the counter. Reading a number leniently would take
  // "lease-010" as 10 and refuse it against a counter of 3.
  for (const std::string id : {"lease-010", "lease-0x1", "lease-+3", "lease-", "lease-1 ",
                               "Lease-3", "x-lease-3", "lease-18446744073709551616", "node-a"}) {
    DurableCoordinatorSnapshot doc = full_doc();
    doc.leases[0].lease_id = id;
    doc.leases[1].lease_id = "lease-2";
    // Replaces the fixture's entries, because the one for lease-10 is in the counter's own form
    // and 10 is not below 3. The cursor 25 stays within the range of the renamed lease.
    doc.progress = {{"node-a", id, 25}};
    // Just above lease-2, the one id left here in the counter's form, and low enough that a
    // misread id is likely to reach it.
    doc.next_lease_id = 3;
    const auto checked = check_durable_snapshot(doc, kTotal);
    EXPECT_TRUE(checked.has_value()) << id << ": " << checked.error();
  }
}

}  // namespace
}  // namespace qz4::coordinator
