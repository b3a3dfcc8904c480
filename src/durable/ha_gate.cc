#include "durable/ha_gate.h"

#include "core/process_cell.h"

namespace qz4::coordinator {

namespace {

core::ProcessCell<HaGate>& gate_cell() {
  static core::ProcessCell<HaGate> cell;
  return cell;
}

}  // namespace

std::shared_ptr<HaGate> ha_gate() { return gate_cell().get(); }

bool publish_ha_gate(std::shared_ptr<HaGate> gate) { return gate_cell().publish(std::move(gate)); }

std::atomic<std::uint64_t>& ha_applied_term() {
  static std::atomic<std::uint64_t> term{0};
  return term;
}

void reset_ha_for_testing() {
  gate_cell().reset_for_testing();
  ha_applied_term().store(0);
}

}  // namespace qz4::coordinator
