// Helpers for tests that drive a CoordinatorSvc in-process.
#pragma once

#include <string>

#include "job/svc.h"
#include "state/ranges.h"

namespace qz4::coordinator::test_support {

// Describes a small job with defaults a test can override field by field. 80 samples in blocks of
// 10 make eight blocks, and a min_world_size of 0 means that the whole world is required.
struct JobSpec {
  std::uint32_t world_size = 2;
  std::uint32_t min_world_size = 0;
  std::uint64_t total_samples = 80;
  std::uint64_t block_size = 10;
  bool shuffle = false;
  std::uint32_t lease_ttl_ms = 30000;
  std::string manifest_hash = "h";
};

inline CoordinatorSvc make_svc(const JobSpec& spec) {
  CoordinatorSettings settings;
  settings.world_size = spec.world_size;
  settings.min_world_size = spec.min_world_size;
  settings.shuffle = spec.shuffle;
  settings.lease_ttl_ms = spec.lease_ttl_ms;
  settings.heartbeat_interval_ms = 1000;
  CoordinatorState st;
  CompletedSet completed;
  // Epoch and seed come from the same settings the service receives, so the queued ranges and the
  // service agree on them. The completed set is empty, so no work counts as done.
  st.available_ranges =
      build_available_ranges_with_recovery(spec.total_samples, spec.block_size, settings.epoch,
                                           settings.seed, completed, {})
          .queue;
  return CoordinatorSvc(std::move(st), spec.manifest_hash, settings);
}

inline v0::RegisterNodeRequest register_request(const std::string& node_id,
                                                std::uint32_t fetch = 4) {
  v0::RegisterNodeRequest req;
  req.set_job_id("job");
  req.set_node_id(node_id);
  req.mutable_caps()->set_max_fetch_concurrency(fetch);
  return req;
}

// Callers that need just the status leave `out` null, and the response goes to a local that is
// dropped.
inline grpc::Status register_node(CoordinatorSvc& svc, const std::string& node_id,
                                  v0::RegisterNodeResponse* out = nullptr) {
  v0::RegisterNodeResponse scratch;
  return svc.register_node(register_request(node_id), out ? out : &scratch);
}

inline grpc::Status request_lease(CoordinatorSvc& svc, const std::string& node_id,
                                  std::uint32_t want, v0::RequestLeaseResponse* out) {
  v0::RequestLeaseRequest req;
  req.set_job_id("job");
  req.set_node_id(node_id);
  req.set_want(want);
  return svc.request_lease(req, out);
}

// The cursor is an absolute sample id inside the lease's range, not a count of samples done.
inline grpc::Status report(CoordinatorSvc& svc, const std::string& node_id,
                           const std::string& lease_id, std::uint64_t cursor) {
  v0::ReportProgressRequest req;
  req.set_job_id("job");
  req.set_node_id(node_id);
  req.set_lease_id(lease_id);
  req.set_cursor(cursor);
  v0::ReportProgressResponse out;
  return svc.report_progress(req, &out);
}

// Marks `node_id` departed as the maintenance tick would.
inline void mark_departed(CoordinatorSvc& svc, const std::string& node_id) {
  // The tick holds this mutex too when it changes the set. The node's entry, its rank queue and
  // the elastic view stay as they are; a real tick would also release the queue and record a
  // transition.
  std::unique_lock lock(svc.state()->mu);
  svc.state()->state.departed_nodes.insert(node_id);
}

}  // namespace qz4::coordinator::test_support
