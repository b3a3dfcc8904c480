// The metrics event that the metrics loop logs at its period.
#include "job/svc.h"
#include "observe/log.h"

namespace qz4::coordinator {

// The values are read one by one without a lock, so one event may mix values from before and
// after a concurrent call.
void CoordinatorSvc::emit_metrics_snapshot() const {
  using observe::display;
  using observe::num;
  const CoordinatorMetrics& m = *metrics_;
  observe::event(observe::Level::kInfo, "qz4_metrics", "metrics",
                 {num("register_total", m.register_total.get()),
                  num("heartbeat_total", m.heartbeat_total.get()),
                  num("request_lease_total", m.request_lease_total.get()),
                  num("leases_granted_total", m.leases_granted_total.get()),
                  num("leases_expired_total", m.leases_expired_total.get()),
                  num("ranges_requeued_total", m.ranges_requeued_total.get()),
                  num("progress_total", m.progress_total.get()),
                  num("resume_checkpoint_applied_total", m.resume_checkpoint_applied_total.get()),
                  num("resume_checkpoint_rejected_total", m.resume_checkpoint_rejected_total.get()),
                  num("resume_ranges_applied_total", m.resume_ranges_applied_total.get()),
                  num("active_leases", m.active_leases.get()),
                  num("registered_nodes", m.registered_nodes.get()), num("world_size", world_size_),
                  display("manifest_hash", manifest_hash_)});
}

}  // namespace qz4::coordinator
