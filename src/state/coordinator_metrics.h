// The coordinator's metric cells, and the one list of the metrics from which every report of them
// is written.
#pragma once

#include "observe/metrics.h"

// The ten counters, then the two gauges, in the order in which every report names them: the
// durable document, the metrics event and the job snapshot's counters (which hold the counters
// only). Each name is at once the member of CoordinatorMetrics and the metric's key or field name
// in every report. A list expands `X(name)` once per metric, in this order; a new metric is one
// line here, and a new counter its field in the job snapshot's message as well.
#define QZ4_COORDINATOR_COUNTERS(X)   \
  X(register_total)                   \
  X(heartbeat_total)                  \
  X(request_lease_total)              \
  X(leases_granted_total)             \
  X(leases_expired_total)             \
  X(ranges_requeued_total)            \
  X(progress_total)                   \
  X(resume_checkpoint_applied_total)  \
  X(resume_checkpoint_rejected_total) \
  X(resume_ranges_applied_total)
#define QZ4_COORDINATOR_GAUGES(X) \
  X(active_leases)                \
  X(registered_nodes)
#define QZ4_COORDINATOR_METRICS(X) QZ4_COORDINATOR_COUNTERS(X) QZ4_COORDINATOR_GAUGES(X)

namespace qz4::coordinator {

// The ten counters and two gauges, in the order of QZ4_COORDINATOR_METRICS.
struct CoordinatorMetrics {
#define QZ4_COUNTER_CELL(name) observe::Counter name;
#define QZ4_GAUGE_CELL(name) observe::Gauge name;
  QZ4_COORDINATOR_COUNTERS(QZ4_COUNTER_CELL)
  QZ4_COORDINATOR_GAUGES(QZ4_GAUGE_CELL)
#undef QZ4_GAUGE_CELL
#undef QZ4_COUNTER_CELL
};

}  // namespace qz4::coordinator
