// Pieces of the snapshot document's JSON form shared by its writer and its reader: the keys of
// every record, the kinds of value a key can hold, and the escaping of JSON strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "durable/snapshot_document.h"

namespace qz4::coordinator {

// One key of a record: its text and the member that holds its value. The member's type says how
// the value is written and read: an unsigned integer, a bool, a text, an optional value (the key
// may be null, and missing on read), an array, or another record.
template <class Record, class Value>
struct DocumentKey {
  std::string_view name;
  Value Record::*member;
};

// The name of each record and its keys in key order: the one description from which the writer
// emits the keys and the reader matches them and takes the values of the positional form.
template <class T>
struct DocumentRecord;

template <>
struct DocumentRecord<DurableWorkRange> {
  using R = DurableWorkRange;
  static constexpr std::string_view kName = "DurableWorkRange";
  static constexpr std::tuple kKeys{
      DocumentKey{"start_id", &R::start_id},
      DocumentKey{"end_id", &R::end_id},
      DocumentKey{"epoch", &R::epoch},
      DocumentKey{"seed", &R::seed},
  };
};

template <>
struct DocumentRecord<DurableNodeCaps> {
  using R = DurableNodeCaps;
  static constexpr std::string_view kName = "DurableNodeCaps";
  static constexpr std::tuple kKeys{
      DocumentKey{"max_fetch_concurrency", &R::max_fetch_concurrency},
      DocumentKey{"max_decode_concurrency", &R::max_decode_concurrency},
      DocumentKey{"max_inflight_bytes", &R::max_inflight_bytes},
      DocumentKey{"max_ram_bytes", &R::max_ram_bytes},
  };
};

template <>
struct DocumentRecord<DurableNodeEntry> {
  using R = DurableNodeEntry;
  static constexpr std::string_view kName = "DurableNodeEntry";
  static constexpr std::tuple kKeys{
      DocumentKey{"node_id", &R::node_id},
      DocumentKey{"caps", &R::caps},
      DocumentKey{"last_heartbeat_unix_time_ms", &R::last_heartbeat_unix_time_ms},
  };
};

template <>
struct DocumentRecord<DurableLease> {
  using R = DurableLease;
  static constexpr std::string_view kName = "DurableLease";
  static constexpr std::tuple kKeys{
      DocumentKey{"lease_id", &R::lease_id},
      DocumentKey{"node_id", &R::node_id},
      DocumentKey{"range", &R::range},
      DocumentKey{"cursor", &R::cursor},
      DocumentKey{"expires_unix_time_ms", &R::expires_unix_time_ms},
  };
};

template <>
struct DocumentRecord<DurableProgress> {
  using R = DurableProgress;
  static constexpr std::string_view kName = "DurableProgress";
  static constexpr std::tuple kKeys{
      DocumentKey{"node_id", &R::node_id},
      DocumentKey{"lease_id", &R::lease_id},
      DocumentKey{"cursor", &R::cursor},
  };
};

template <>
struct DocumentRecord<DurableRangeKey> {
  using R = DurableRangeKey;
  static constexpr std::string_view kName = "DurableRangeKey";
  static constexpr std::tuple kKeys{
      DocumentKey{"start_id", &R::start_id},
      DocumentKey{"end_id", &R::end_id},
  };
};

template <>
struct DocumentRecord<DurableCoordinatorMetrics> {
  using R = DurableCoordinatorMetrics;
  static constexpr std::string_view kName = "DurableCoordinatorMetrics";
  // Each key is the metric's name.
#define QZ4_METRIC_KEY(name) DocumentKey{#name, &R::name},
  static constexpr std::tuple kKeys{QZ4_COORDINATOR_METRICS(QZ4_METRIC_KEY)};
#undef QZ4_METRIC_KEY
};

template <>
struct DocumentRecord<DurableCoordinatorSnapshot> {
  using R = DurableCoordinatorSnapshot;
  static constexpr std::string_view kName = "DurableCoordinatorSnapshot";
  static constexpr std::tuple kKeys{
      DocumentKey{"schema_version", &R::schema_version},
      DocumentKey{"manifest_hash", &R::manifest_hash},
      DocumentKey{"epoch", &R::epoch},
      DocumentKey{"write_term", &R::write_term},
      DocumentKey{"updated_unix_time_ms", &R::updated_unix_time_ms},
      DocumentKey{"nodes", &R::nodes},
      DocumentKey{"available_ranges", &R::available_ranges},
      DocumentKey{"rank_ranges", &R::rank_ranges},
      DocumentKey{"frozen_membership", &R::frozen_membership},
      DocumentKey{"departed_nodes", &R::departed_nodes},
      DocumentKey{"leases", &R::leases},
      DocumentKey{"progress", &R::progress},
      DocumentKey{"completed_ranges", &R::completed_ranges},
      DocumentKey{"resume_checkpoint_fingerprint", &R::resume_checkpoint_fingerprint},
      DocumentKey{"next_lease_id", &R::next_lease_id},
      DocumentKey{"drained_emitted", &R::drained_emitted},
      DocumentKey{"metrics", &R::metrics},
  };
};

template <class T>
constexpr std::size_t kKeyCount = std::tuple_size_v<decltype(DocumentRecord<T>::kKeys)>;

// The I-th key of record T, a constant.
template <class T, std::size_t I>
constexpr auto kKey = std::get<I>(DocumentRecord<T>::kKeys);

// The type of the value of the I-th key of record T.
template <class T, std::size_t I>
using KeyValue = std::remove_cvref_t<decltype(std::declval<T&>().*(kKey<T, I>.member))>;

template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
constexpr bool kIsArray = false;
template <class T>
constexpr bool kIsArray<std::vector<T>> = true;

// The most bytes a text of `size` bytes takes as a JSON string: its quotes and six per byte.
constexpr std::size_t json_string_bound(std::size_t size) { return 2 + 6 * size; }

// Writes `s` as a JSON string at `out` and returns the end: quote and reverse solidus escaped,
// the five control characters with short escapes take them, every other control character
// "\u00xx" in lower case; all other bytes, non-ASCII included, as they are. Needs at most
// json_string_bound(s.size()) bytes.
char* write_json_string(char* out, std::string_view s);

// Appends `s` as a JSON string, written as above.
void put_json_string(std::string& out, std::string_view s);

}  // namespace qz4::coordinator
