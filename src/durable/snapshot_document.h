// The durable snapshot document: the JSON form of the whole job state that the state store writes
// after every change and reads back on start-up and on a leader change.
//
// The document carries everything in CoordinatorState except each node's `stats` and the
// `elastic_view`; a rebuild leaves nodes without statistics and the view at its default.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/coordinator_metrics.h"
#include "state/state.h"

namespace qz4::coordinator {

struct DurableWorkRange {
  std::uint64_t start_id = 0;
  std::uint64_t end_id = 0;
  std::uint32_t epoch = 0;
  std::uint64_t seed = 0;

  bool operator==(const DurableWorkRange&) const = default;
};

struct DurableNodeCaps {
  std::uint32_t max_fetch_concurrency = 0;
  std::uint32_t max_decode_concurrency = 0;
  std::uint64_t max_inflight_bytes = 0;
  std::uint64_t max_ram_bytes = 0;

  bool operator==(const DurableNodeCaps&) const = default;
};

// One registered node, departed nodes included.
struct DurableNodeEntry {
  std::string node_id;
  std::optional<DurableNodeCaps> caps;
  std::optional<std::uint64_t> last_heartbeat_unix_time_ms;

  bool operator==(const DurableNodeEntry&) const = default;
};

// One live lease.
struct DurableLease {
  std::string lease_id;
  std::string node_id;
  DurableWorkRange range;
  std::uint64_t cursor = 0;
  std::uint64_t expires_unix_time_ms = 0;

  bool operator==(const DurableLease&) const = default;
};

// The last cursor accepted for one lease from one node.
struct DurableProgress {
  std::string node_id;
  std::string lease_id;
  std::uint64_t cursor = 0;

  bool operator==(const DurableProgress&) const = default;
};

// One completed range, identified by its bounds alone.
struct DurableRangeKey {
  std::uint64_t start_id = 0;
  std::uint64_t end_id = 0;

  auto operator<=>(const DurableRangeKey&) const = default;
};

// The twelve metric values in report order (QZ4_COORDINATOR_METRICS); the last two are the
// gauges.
struct DurableCoordinatorMetrics {
#define QZ4_METRIC_VALUE(name) std::uint64_t name = 0;
  QZ4_COORDINATOR_METRICS(QZ4_METRIC_VALUE)
#undef QZ4_METRIC_VALUE

  bool operator==(const DurableCoordinatorMetrics&) const = default;
};

// The whole document. Field order is key order: the writer emits the keys in this order and the
// positional form of the reader takes the values in this order.
struct DurableCoordinatorSnapshot {
  std::uint32_t schema_version = 1;
  std::string manifest_hash;
  std::uint32_t epoch = 0;
  std::uint64_t write_term = 0;
  std::uint64_t updated_unix_time_ms = 0;
  std::vector<DurableNodeEntry> nodes;
  std::vector<DurableWorkRange> available_ranges;
  std::optional<std::vector<std::vector<DurableWorkRange>>> rank_ranges;
  std::optional<std::vector<std::string>> frozen_membership;
  std::vector<std::string> departed_nodes;
  std::vector<DurableLease> leases;
  std::vector<DurableProgress> progress;
  std::vector<DurableRangeKey> completed_ranges;
  std::optional<std::uint64_t> resume_checkpoint_fingerprint;
  std::uint64_t next_lease_id = 0;
  bool drained_emitted = false;
  DurableCoordinatorMetrics metrics;

  bool operator==(const DurableCoordinatorSnapshot&) const = default;
};

// Copies `state` and the twelve metric values into a new document. The caller holds the state
// lock for reading for the whole call, so the tables agree with each other; each metric value is
// read once, after the tables. Linear in the state's size: every table is copied in its own order.
DurableCoordinatorSnapshot build_durable_snapshot(const CoordinatorState& state,
                                                  const CoordinatorMetrics& metrics,
                                                  std::string manifest_hash, std::uint32_t epoch,
                                                  std::uint64_t write_term,
                                                  std::uint64_t updated_unix_time_ms);

// The compact JSON of `doc`: keys in record order, every key written (null for an absent
// value), no whitespace outside strings and no line end. Equal documents give equal bytes.
std::string encode_durable_snapshot_json(const DurableCoordinatorSnapshot& doc);

// Reads one document strictly: unknown keys are skipped whatever their value, a repeated key, a
// missing required key, a null outside an optional key, a number with a sign, fraction or
// exponent or beyond its type, and anything but whitespace after the document are errors. Each
// record may also be given as an array of its values in key order. The error text ends with
// "at line L column C": the 1-based line and byte column where the fault was found (the end of
// the input counts as the column after its last byte).
std::expected<DurableCoordinatorSnapshot, std::string> decode_durable_snapshot_json(
    std::string_view json);

// Checks what the types of a decoded document cannot say, and refuses what would lose or strand
// work once applied, or what no save writes and the job would trip over: a queued or leased range
// that does not end after it starts, or ends beyond `total_samples` (0: the count is not known,
// and bounds nothing); two queued or leased ranges that share a sample; a lease cursor outside its
// range, two leases with one id; ranges queued for a rank that the frozen membership does not
// have, or a frozen membership without a queue for each rank; a frozen membership that repeats a
// node, names one not among the nodes or leaves one out, and a departed node that is not a member;
// a `next_lease_id` that would grant the id of a live lease (or of a progress entry) again, or
// that wraps at the next grant; and a stored cursor of a lease's owner outside the lease's range.
// Lease ids not of the counter's form "lease-N" (decimal, no leading zero) can never be granted
// again and pass. Completed ranges are not checked: the lease log's replay records any pair it
// reads, and a job that starts from the lease log queues again what the log lacks, over what it
// holds. The error names the first contradiction with its field and values. One pass over the
// document and one sort of the queued and leased ranges' bounds; the lease ids and the members
// are indexed as views into `doc`.
std::expected<void, std::string> check_durable_snapshot(const DurableCoordinatorSnapshot& doc,
                                                        std::uint64_t total_samples);

// A complete new job state and the twelve metric values rebuilt from a document.
struct RebuiltState {
  CoordinatorState state;
  DurableCoordinatorMetrics metrics;
};

// Rebuilds every state field from `doc`: later entries win over earlier ones with the same key,
// repeated set members collapse, every node is left without statistics and `elastic_view` is the
// default. Adds no consistency tests of its own.
RebuiltState rebuild_from_durable_snapshot(const DurableCoordinatorSnapshot& doc);

// Stores the twelve values into `metrics` one at a time in report order, gauges included.
void store_metric_values(const DurableCoordinatorMetrics& values, CoordinatorMetrics& metrics);

}  // namespace qz4::coordinator
