/*
 * Keeps one process-wide gate in a mutex-guarded cell that the first publish fills and later ones
 * leave alone, beside an applied term held in its own atomic.
 */
#include "coordinator/ha_gate.h"

#include <mutex>

namespace qz4::coordinator {

namespace {

std::mutex& gate_mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<HaGate>& gate_cell() {
  static std::shared_ptr<HaGate> cell;
  return cell;
}

}  // namespace

std::shared_ptr<HaGate> ha_gate() {
  std::lock_guard lock(gate_mu());
  // The pointer is copied out under the lock, so the caller's gate outlives a later reset.
  return gate_cell();
}

bool publish_ha_gate(std::shared_ptr<HaGate> gate) {
  std::lock_guard lock(gate_mu());
  if (gate_cell()) return false;
  gate_cell() = std::move(gate);
  return true;
}

std::atomic<std::uint64_t>& ha_applied_term() {
  static std::atomic<std::uint64_t> term{0};
  return term;
}

void reset_ha_for_testing() {
  std::lock_guard lock(gate_mu());
  gate_cell().reset();
  ha_applied_term().store(0);
}

}  // namespace qz4::coordinator
