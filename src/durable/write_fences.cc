#include "durable/write_fences.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "core/text.h"
#include "durable/lease_locks.h"
#include "durable/lease_record.h"

namespace qz4::coordinator::leader_lease {
namespace {

// Takes the lease's locks for a write that must not land once the lease changed hands, and checks
// under them that this coordinator leads now (`state_check` adds what the write itself needs) and
// that the lease file holds the lease this process last wrote, unexpired. A refusal is `refused`
// followed by ": " and why.
std::expected<std::shared_ptr<void>, std::string> hold_lease_for_write(
    const LeaderLeaseConfig& config, const HaGate& gate, const LeaderLeaseEnv& env,
    const std::function<std::string(std::uint64_t local_term)>& refused,
    const std::function<std::optional<std::string>(const Leadership&)>& state_check) {
  core::FileOps& ops = *env.file_ops;
  // The lock is waited for as long as this coordinator leads, at most the lease's lifetime: its
  // own renewal holds it through two syncs, which take hundreds of milliseconds on a network
  // disk. Taken first: every check below must hold at the end of the wait.
  const std::int64_t leads_for_ns = gate.view().leads_until_ns - steady_now_ns();
  const auto wait = std::min<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::nanoseconds(std::max<std::int64_t>(leads_for_ns, 0))),
      wait_ms(config.ttl_ms));
  auto hold = std::make_shared<LeaseLock>(ops, config.lease_path, wait);
  // One reading of the gate, under the lease's lock: no attempt begins a holding or writes the
  // lease while it is held, and an outcome applied meanwhile can only end the leadership.
  const Leadership leadership = gate.view();
  auto refuse = [&](const std::string& why) {
    return std::unexpected(refused(leadership.local_term) + ": " + why);
  };
  if (hold->failure()) return refuse(hold->failure()->message());
  if (!hold->usable()) {
    return refuse("the leader lease's lock was held by another attempt while this lease lasted");
  }
  if (!leadership.leads_now()) return refuse("this coordinator does not lead now");
  if (auto why = state_check(leadership)) return refuse(*why);
  auto current = read_record(config.lease_path, ops);
  if (!current) {
    std::string why = current.error().message();
    for (const std::string& cause : current.error().causes()) why += ": " + cause;
    return refuse(why);
  }
  const auto& record = *current;
  if (!record) return refuse("no leader lease at " + core::decode_utf8_lossy(config.lease_path));
  if (record->leader_id != config.leader_id || record->term != leadership.local_term) {
    return refuse("the leader lease names " + record->leader_id + " under term " +
                  std::to_string(record->term));
  }
  if (record->expires_unix_time_ms != leadership.written_expiry) {
    return refuse("the leader lease under this coordinator's id expires at " +
                  std::to_string(record->expires_unix_time_ms) +
                  ", which it did not write: another coordinator uses the leader id " +
                  config.leader_id);
  }
  if (const std::uint64_t now = env.unix_time_ms(); record->expires_unix_time_ms <= now) {
    return refuse("the leader lease expired at " + std::to_string(record->expires_unix_time_ms) +
                  " (now " + std::to_string(now) + ")");
  }
  return hold;
}

}  // namespace

std::expected<std::shared_ptr<void>, std::string> check_lease_for_write(
    const LeaderLeaseConfig& config, const HaGate& gate, std::uint64_t write_term,
    std::uint64_t holding, const LeaderLeaseEnv& env) {
  return hold_lease_for_write(
      config, gate, env,
      [&](std::uint64_t term) {
        return std::string(kRenameRefused) + " (self_id=" + gate.self_id +
               ", local_term=" + std::to_string(term) + ")";
      },
      [&](const Leadership& leadership) -> std::optional<std::string> {
        if (write_term < leadership.local_term) {
          return "the snapshot holds the state of term " + std::to_string(write_term);
        }
        if (holding != leadership.holding) {
          return "the snapshot holds state loaded before this coordinator's holding " +
                 std::to_string(leadership.holding) + " of the lease began";
        }
        return std::nullopt;
      });
}

std::expected<std::shared_ptr<void>, std::string> check_lease_for_append(
    const LeaderLeaseConfig& config, const HaGate& gate, const LeaderLeaseEnv& env) {
  return hold_lease_for_write(
      config, gate, env,
      [&](std::uint64_t term) {
        return std::string(kAppendRefused) + " (self_id=" + gate.self_id +
               ", local_term=" + std::to_string(term) + ")";
      },
      [](const Leadership&) { return std::nullopt; });
}

}  // namespace qz4::coordinator::leader_lease
