/*
 * Keeps the process-wide leadership gate and the applied term in function-local statics, each
 * built on first use, and reads the monotonic clock that leadership is timed against.
 */
#include "durable/ha_gate.h"

#include <chrono>

#include "core/process_cell.h"

namespace qz4::coordinator {

namespace {

core::ProcessCell<HaGate>& gate_cell() {
  static core::ProcessCell<HaGate> cell;
  return cell;
}

}  // namespace

// The clock is read only when `leader` is set.
bool Leadership::leads_now() const { return leader && leads_at(steady_now_ns()); }

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<HaGate> ha_gate() { return gate_cell().get(); }

bool publish_ha_gate(std::shared_ptr<HaGate> gate) { return gate_cell().publish(std::move(gate)); }

std::atomic<std::uint64_t>& ha_applied_term() {
  static std::atomic<std::uint64_t> term{0};
  return term;
}

void reset_ha_for_testing() {
  // The two resets are separate steps, so a concurrent reader may see only the first.
  gate_cell().reset_for_testing();
  ha_applied_term().store(0);
}

}  // namespace qz4::coordinator
