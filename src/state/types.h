// The value types of the job state, field for field as they travel on the wire.
#pragma once

#include <cstdint>
#include <string>

namespace qz4::coordinator {

// A block of samples [start_id, end_id) with the epoch and seed it was cut under.
struct WorkRange {
  std::uint64_t start_id = 0;
  std::uint64_t end_id = 0;
  std::uint32_t epoch = 0;
  std::uint64_t seed = 0;

  bool operator==(const WorkRange&) const = default;
};

struct NodeCaps {
  std::uint32_t max_fetch_concurrency = 0;
  std::uint32_t max_decode_concurrency = 0;
  std::uint64_t max_inflight_bytes = 0;
  std::uint64_t max_ram_bytes = 0;

  bool operator==(const NodeCaps&) const = default;
};

// A node's runtime statistics from its last heartbeat; kept and reported, never interpreted.
struct NodeStats {
  std::uint64_t inflight_bytes = 0;
  std::uint64_t ram_high_water_bytes = 0;
  std::uint32_t fetch_queue_depth = 0;
  std::uint32_t decode_queue_depth = 0;
  std::uint32_t pack_queue_depth = 0;
  bool autotune_enabled = false;
  std::uint32_t effective_prefetch_batches = 0;
  std::uint32_t effective_max_queue_batches = 0;
  std::uint32_t effective_want = 0;
  std::uint32_t autotune_pressure_milli = 0;
  std::uint32_t autotune_cooldown_ticks = 0;
  std::uint32_t batch_payload_p95_over_p50_milli = 0;
  std::uint64_t batch_jitter_slo_breaches_total = 0;

  bool operator==(const NodeStats&) const = default;
};

// One range granted to one node.
struct Lease {
  std::string lease_id;
  std::string node_id;
  WorkRange range;
  std::uint64_t cursor = 0;  // next sample id still to deliver
  std::uint64_t expires_unix_time_ms = 0;

  bool operator==(const Lease&) const = default;
};

}  // namespace qz4::coordinator
