// The metrics event that the metrics loop logs at its period.
#include "job/svc.h"
#include "observe/log.h"
#include "observe/targets.h"

namespace qz4::coordinator {

// The values are read one by one without a lock, so one event may mix values from before and
// after a concurrent call.
void CoordinatorSvc::emit_metrics_snapshot() const {
  using observe::display;
  using observe::num;
  const CoordinatorMetrics& m = *metrics_;
#define QZ4_METRIC_FIELD(name) num(#name, m.name.get()),
  observe::event(observe::Level::kInfo, observe::target::kMetrics, "metrics",
                 {QZ4_COORDINATOR_METRICS(QZ4_METRIC_FIELD) num("world_size", world_size_),
                  display("manifest_hash", manifest_hash_)});
#undef QZ4_METRIC_FIELD
}

}  // namespace qz4::coordinator
