// The coordinator's metric cells: ten counters and two gauges.
#pragma once

#include "observe/metrics.h"

namespace qz4::coordinator {

// The ten counters and two gauges, in the order in which every report names them.
struct CoordinatorMetrics {
  observe::Counter register_total;
  observe::Counter heartbeat_total;
  observe::Counter request_lease_total;
  observe::Counter leases_granted_total;
  observe::Counter leases_expired_total;
  observe::Counter ranges_requeued_total;
  observe::Counter progress_total;
  observe::Counter resume_checkpoint_applied_total;
  observe::Counter resume_checkpoint_rejected_total;
  observe::Counter resume_ranges_applied_total;
  observe::Gauge active_leases;
  observe::Gauge registered_nodes;
};

}  // namespace qz4::coordinator
