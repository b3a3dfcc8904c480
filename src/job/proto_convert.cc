/*
 * Copies coordinator values field by field into protobuf messages, and node capabilities and
 * statistics back again. Each function is stateless and checks no values, so range and consistency
 * checks belong to the callers. The outbound overloads write into a message the caller owns, which
 * must not be null.
 */
#include "job/proto_convert.h"

namespace qz4::coordinator {

void to_proto(const WorkRange& r, v0::WorkRange* out) {
  out->set_start_id(r.start_id);
  out->set_end_id(r.end_id);
  out->set_epoch(r.epoch);
  out->set_seed(r.seed);
}

void to_proto(const NodeCaps& c, v0::NodeCaps* out) {
  out->set_max_fetch_concurrency(c.max_fetch_concurrency);
  out->set_max_decode_concurrency(c.max_decode_concurrency);
  out->set_max_inflight_bytes(c.max_inflight_bytes);
  out->set_max_ram_bytes(c.max_ram_bytes);
}

// A new statistic has to be added here and in the matching from_proto; one left out of either is
// dropped without an error.
void to_proto(const NodeStats& s, v0::NodeStats* out) {
  out->set_inflight_bytes(s.inflight_bytes);
  out->set_ram_high_water_bytes(s.ram_high_water_bytes);
  out->set_fetch_queue_depth(s.fetch_queue_depth);
  out->set_decode_queue_depth(s.decode_queue_depth);
  out->set_pack_queue_depth(s.pack_queue_depth);
  out->set_autotune_enabled(s.autotune_enabled);
  out->set_effective_prefetch_batches(s.effective_prefetch_batches);
  out->set_effective_max_queue_batches(s.effective_max_queue_batches);
  out->set_effective_want(s.effective_want);
  out->set_autotune_pressure_milli(s.autotune_pressure_milli);
  out->set_autotune_cooldown_ticks(s.autotune_cooldown_ticks);
  out->set_batch_payload_p95_over_p50_milli(s.batch_payload_p95_over_p50_milli);
  out->set_batch_jitter_slo_breaches_total(s.batch_jitter_slo_breaches_total);
}

void to_proto(const Lease& l, v0::Lease* out) {
  out->set_lease_id(l.lease_id);
  out->set_node_id(l.node_id);
  // mutable_range() creates the nested message if needed and keeps it owned by the lease, so the
  // range counts as present even when its fields are all zero.
  to_proto(l.range, out->mutable_range());
  out->set_cursor(l.cursor);
  out->set_expires_unix_time_ms(l.expires_unix_time_ms);
}

NodeCaps from_proto(const v0::NodeCaps& c) {
  // Values are matched by position, not by name, so this order must follow NodeCaps; swapping two
  // of the same type would still compile.
  return NodeCaps{c.max_fetch_concurrency(), c.max_decode_concurrency(), c.max_inflight_bytes(),
                  c.max_ram_bytes()};
}

NodeStats from_proto(const v0::NodeStats& s) {
  // Assigning by name keeps this independent of member order. A field the sender left unset reads
  // as its protobuf default.
  NodeStats out;
  out.inflight_bytes = s.inflight_bytes();
  out.ram_high_water_bytes = s.ram_high_water_bytes();
  out.fetch_queue_depth = s.fetch_queue_depth();
  out.decode_queue_depth = s.decode_queue_depth();
  out.pack_queue_depth = s.pack_queue_depth();
  out.autotune_enabled = s.autotune_enabled();
  out.effective_prefetch_batches = s.effective_prefetch_batches();
  out.effective_max_queue_batches = s.effective_max_queue_batches();
  out.effective_want = s.effective_want();
  out.autotune_pressure_milli = s.autotune_pressure_milli();
  out.autotune_cooldown_ticks = s.autotune_cooldown_ticks();
  out.batch_payload_p95_over_p50_milli = s.batch_payload_p95_over_p50_milli();
  out.batch_jitter_slo_breaches_total = s.batch_jitter_slo_breaches_total();
  return out;
}

}  // namespace qz4::coordinator
