/*
 * Builds the service object and holds the small checks and lock-guarded reads that its operations
 * share. Settings are copied into members at construction, while the job state sits behind one
 * mutex that copies of the object share. The readers here take that mutex themselves, so a caller
 * must not already hold it.
 */
#include "job/svc.h"

#include <mutex>

#include "core/text.h"

namespace qz4::coordinator {

// With a world size of 4, options 0 and 6 both give 4, and option 2 gives 2.
std::uint32_t effective_min_world_size(std::uint32_t option, std::uint32_t world_size) {
  if (option == 0 || option > world_size) return world_size;
  return option;
}

grpc::Status check_non_empty(std::string_view name, std::string_view value) {
  if (!core::is_blank(value)) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(name) + " must be non-empty");
}

grpc::Status to_status(PartitionError e) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(partition_error_text(e)));
}

CoordinatorSvc::CoordinatorSvc(CoordinatorState initial, std::string manifest_hash,
                               const CoordinatorSettings& settings,
                               std::shared_ptr<manifest_store::ManifestStore> manifest_store,
                               std::shared_ptr<LeaseLog> lease_log)
    : state_(std::make_shared<LockedState>()),
      metrics_(std::make_shared<CoordinatorMetrics>()),
      manifest_store_(std::move(manifest_store)),
      lease_log_(std::move(lease_log)),
      saves_(make_saves()),
      manifest_hash_(std::move(manifest_hash)),
      seed_(settings.seed),
      world_size_(settings.world_size),
      min_world_size_(effective_min_world_size(settings.min_world_size, settings.world_size)),
      heartbeat_interval_ms_(settings.heartbeat_interval_ms),
      lease_ttl_ms_(settings.lease_ttl_ms),
      epoch_(settings.epoch),
      shuffle_(settings.shuffle),
      total_samples_(settings.total_samples) {
  // No lock is needed: the state was created just above and no other copy of the service exists
  // yet.
  state_->state = std::move(initial);
}

// The order decides what is counted: a call stopped by the fence leaves the counter alone, while
// one with a blank id has already been counted.
grpc::Status CoordinatorSvc::open_mutating_call(observe::Counter& counter,
                                                const std::string& job_id,
                                                const std::string& node_id) const {
  if (grpc::Status s = ensure_write_leader(); !s.ok()) return s;
  counter.inc();
  if (grpc::Status s = check_non_empty("job_id", job_id); !s.ok()) return s;
  return check_non_empty("node_id", node_id);
}

bool CoordinatorSvc::is_job_ready() const {
  std::shared_lock lock(state_->mu);
  return state_->state.frozen_membership.has_value();
}

// The answer holds only while the lock is held; the node set can change once this returns.
grpc::Status CoordinatorSvc::ensure_registered(const std::string& node_id) const {
  std::shared_lock lock(state_->mu);
  if (state_->state.nodes.contains(node_id)) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                      "node must RegisterNode before using coordinator APIs");
}

// Both sizes are read under one lock, so they describe the same moment; the gauges are set after
// its release.
void CoordinatorSvc::update_gauges() const {
  std::uint64_t leases = 0;
  std::uint64_t nodes = 0;
  {
    std::shared_lock lock(state_->mu);
    leases = state_->state.leases.size();
    nodes = state_->state.nodes.size();
  }
  metrics_->active_leases.set(leases);
  metrics_->registered_nodes.set(nodes);
}

}  // namespace qz4::coordinator
