// The writer of the durable snapshot document.
#include <string>
#include <string_view>

#include "core/text.h"
#include "durable/snapshot_document.h"
#include "durable/snapshot_json.h"

namespace qz4::coordinator {

// A JSON string: quote and reverse solidus escaped, the five control characters with short
// escapes take them, every other control character "\u00xx" in lower case; all other bytes,
// non-ASCII included, as they are.
void put_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

template <class T, class F>
void put_optional(std::string& out, const std::optional<T>& v, F put) {
  if (v) {
    put(out, *v);
  } else {
    out += "null";
  }
}

template <class T, class F>
void put_array(std::string& out, const std::vector<T>& items, F put) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    put(out, items[i]);
  }
  out += ']';
}

void put_range(std::string& out, const DurableWorkRange& r) {
  out += "{\"start_id\":";
  core::append_u64(out, r.start_id);
  out += ",\"end_id\":";
  core::append_u64(out, r.end_id);
  out += ",\"epoch\":";
  core::append_u64(out, r.epoch);
  out += ",\"seed\":";
  core::append_u64(out, r.seed);
  out += '}';
}

void put_ranges(std::string& out, const std::vector<DurableWorkRange>& ranges) {
  put_array(out, ranges, put_range);
}

void put_caps(std::string& out, const DurableNodeCaps& c) {
  out += "{\"max_fetch_concurrency\":";
  core::append_u64(out, c.max_fetch_concurrency);
  out += ",\"max_decode_concurrency\":";
  core::append_u64(out, c.max_decode_concurrency);
  out += ",\"max_inflight_bytes\":";
  core::append_u64(out, c.max_inflight_bytes);
  out += ",\"max_ram_bytes\":";
  core::append_u64(out, c.max_ram_bytes);
  out += '}';
}

void put_node(std::string& out, const DurableNodeEntry& n) {
  out += "{\"node_id\":";
  put_json_string(out, n.node_id);
  out += ",\"caps\":";
  put_optional(out, n.caps, put_caps);
  out += ",\"last_heartbeat_unix_time_ms\":";
  put_optional(out, n.last_heartbeat_unix_time_ms, core::append_u64);
  out += '}';
}

void put_lease(std::string& out, const DurableLease& l) {
  out += "{\"lease_id\":";
  put_json_string(out, l.lease_id);
  out += ",\"node_id\":";
  put_json_string(out, l.node_id);
  out += ",\"range\":";
  put_range(out, l.range);
  out += ",\"cursor\":";
  core::append_u64(out, l.cursor);
  out += ",\"expires_unix_time_ms\":";
  core::append_u64(out, l.expires_unix_time_ms);
  out += '}';
}

void put_progress(std::string& out, const DurableProgress& p) {
  out += "{\"node_id\":";
  put_json_string(out, p.node_id);
  out += ",\"lease_id\":";
  put_json_string(out, p.lease_id);
  out += ",\"cursor\":";
  core::append_u64(out, p.cursor);
  out += '}';
}

void put_range_key(std::string& out, const DurableRangeKey& k) {
  out += "{\"start_id\":";
  core::append_u64(out, k.start_id);
  out += ",\"end_id\":";
  core::append_u64(out, k.end_id);
  out += '}';
}

void put_text(std::string& out, const std::string& s) { put_json_string(out, s); }

void put_metrics(std::string& out, const DurableCoordinatorMetrics& m) {
  const std::pair<const char*, std::uint64_t> values[] = {
      {"{\"register_total\":", m.register_total},
      {",\"heartbeat_total\":", m.heartbeat_total},
      {",\"request_lease_total\":", m.request_lease_total},
      {",\"leases_granted_total\":", m.leases_granted_total},
      {",\"leases_expired_total\":", m.leases_expired_total},
      {",\"ranges_requeued_total\":", m.ranges_requeued_total},
      {",\"progress_total\":", m.progress_total},
      {",\"resume_checkpoint_applied_total\":", m.resume_checkpoint_applied_total},
      {",\"resume_checkpoint_rejected_total\":", m.resume_checkpoint_rejected_total},
      {",\"resume_ranges_applied_total\":", m.resume_ranges_applied_total},
      {",\"active_leases\":", m.active_leases},
      {",\"registered_nodes\":", m.registered_nodes},
  };
  for (const auto& [key, value] : values) {
    out += key;
    core::append_u64(out, value);
  }
  out += '}';
}

}  // namespace

std::string encode_durable_snapshot_json(const DurableCoordinatorSnapshot& doc) {
  std::string out;
  out.reserve(128);
  out += "{\"schema_version\":";
  core::append_u64(out, doc.schema_version);
  out += ",\"manifest_hash\":";
  put_json_string(out, doc.manifest_hash);
  out += ",\"epoch\":";
  core::append_u64(out, doc.epoch);
  out += ",\"write_term\":";
  core::append_u64(out, doc.write_term);
  out += ",\"updated_unix_time_ms\":";
  core::append_u64(out, doc.updated_unix_time_ms);
  out += ",\"nodes\":";
  put_array(out, doc.nodes, put_node);
  out += ",\"available_ranges\":";
  put_ranges(out, doc.available_ranges);
  out += ",\"rank_ranges\":";
  put_optional(out, doc.rank_ranges,
               [](std::string& o, const auto& ranks) { put_array(o, ranks, put_ranges); });
  out += ",\"frozen_membership\":";
  put_optional(out, doc.frozen_membership,
               [](std::string& o, const auto& ids) { put_array(o, ids, put_text); });
  out += ",\"departed_nodes\":";
  put_array(out, doc.departed_nodes, put_text);
  out += ",\"leases\":";
  put_array(out, doc.leases, put_lease);
  out += ",\"progress\":";
  put_array(out, doc.progress, put_progress);
  out += ",\"completed_ranges\":";
  put_array(out, doc.completed_ranges, put_range_key);
  out += ",\"resume_checkpoint_fingerprint\":";
  put_optional(out, doc.resume_checkpoint_fingerprint, core::append_u64);
  out += ",\"next_lease_id\":";
  core::append_u64(out, doc.next_lease_id);
  out += ",\"drained_emitted\":";
  put_bool(out, doc.drained_emitted);
  out += ",\"metrics\":";
  put_metrics(out, doc.metrics);
  out += '}';
  return out;
}

}  // namespace qz4::coordinator
