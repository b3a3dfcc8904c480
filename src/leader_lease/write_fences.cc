#include "leader_lease/write_fences.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "core/text.h"
#include "durable/lease_log.h"
#include "leader_lease/lease_locks.h"
#include "leader_lease/lease_record.h"

namespace qz4::coordinator::leader_lease {
namespace {

// Why a save of state loaded under `write_term` in `holding` may not land under `leadership`, if it
// may not.
std::optional<std::string> stale_state(const Leadership& leadership, std::uint64_t write_term,
                                       std::uint64_t holding) {
  if (write_term < leadership.local_term) {
    return "the snapshot holds the state of term " + std::to_string(write_term);
  }
  if (holding != leadership.holding) {
    return "the snapshot holds state loaded before this coordinator's holding " +
           std::to_string(leadership.holding) + " of the lease began";
  }
  return std::nullopt;
}

}  // namespace

std::expected<core::Hold, std::string> check_lease_for_write(const LeaderLeaseConfig& config,
                                                             const HaGate& gate,
                                                             std::uint64_t write_term,
                                                             std::uint64_t holding,
                                                             const LeaderLeaseEnv& env) {
  core::FileOps& ops = *env.file_ops;
  // A coordinator that does not lead has nothing to wait for: it refuses at once, and neither
  // holds this process's turn at the locks (which its renewal may need to lead again) nor waits
  // on another process.
  const Leadership before = gate.view();
  auto refuse_as = [&](const Leadership& seen, const std::string& why) {
    return std::unexpected(std::string(kRenameRefused) + " (self_id=" + gate.self_id +
                           ", local_term=" + std::to_string(seen.local_term) + "): " + why);
  };
  constexpr const char* kDoesNotLead = "this coordinator does not lead now";
  if (!before.leads_now()) return refuse_as(before, kDoesNotLead);
  // The locks are waited for as long as this coordinator leads, at most the lease's lifetime:
  // another coordinator's attempt holds them through the lease's write, which takes long on a
  // network disk, and this process's own renewal may have its turn first. Taken first: every
  // check below must hold at the end of the wait.
  const std::int64_t leads_for_ns = before.leads_until_ns - steady_now_ns();
  const auto leads_for = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(std::max<std::int64_t>(leads_for_ns, 0)));
  const auto wait = std::min<std::chrono::milliseconds>(leads_for, wait_ms(config.ttl_ms));
  auto hold = std::make_shared<LeaseLock>(ops, config.lease_path, config.leader_id, wait, wait);
  // One reading of the gate, under the lease's locks: no attempt begins a holding or writes the
  // lease while they are held, and an outcome applied meanwhile can only end the leadership.
  const Leadership leadership = gate.view();
  auto refuse = [&](const std::string& why) { return refuse_as(leadership, why); };
  // Named before the locks: a leadership that ended during the wait is why the save may not land,
  // whoever kept the locks busy meanwhile; so is one whose end cut the wait short (the wait may
  // end a moment before the leadership does).
  if (!leadership.leads_now() || (!hold->usable() && wait == leads_for)) {
    return refuse(kDoesNotLead);
  }
  if (hold->failure()) return refuse(hold->failure()->message());
  if (!hold->usable()) {
    return refuse(hold->busy_in_process()
                      ? "the leader lease's locks were held by this coordinator's own lease "
                        "attempt while this lease lasted"
                      : "the leader lease's lock was held by another attempt while this lease "
                        "lasted");
  }
  if (auto why = stale_state(leadership, write_term, holding)) return refuse(*why);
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

AppendResult check_lease_for_append(HaGate& gate, std::uint64_t loaded_holding,
                                    std::uint64_t made_on_load, std::uint64_t current_load) {
  if (made_on_load != current_load) {
    return std::unexpected(AppendError{
        AppendError::Kind::kReplaced,
        "lease log record of a replaced change: the change was made on load " +
            std::to_string(made_on_load) + " of the job state, which a reload replaced (load " +
            std::to_string(current_load) + " is current)"});
  }
  const HaGate::Admission admission = gate.admit_unfenced_write(loaded_holding);
  if (admission.admitted) return {};
  const Leadership& seen = admission.view;
  std::string refusal = std::string(kAppendNotLeader) + " (self_id=" + gate.self_id +
                        ", local_term=" + std::to_string(seen.local_term) + "): ";
  if (!admission.leads)
    refusal += "this coordinator does not lead now";
  else {
    refusal += "the job state was loaded before this coordinator's holding " +
               std::to_string(seen.holding) + " of the lease began";
  }
  return std::unexpected(AppendError{AppendError::Kind::kNotLeader, std::move(refusal)});
}

AppendResult check_append_of_job(HaGate& gate, const LockedState& job, std::uint64_t made_on_load) {
  std::uint64_t load = 0, holding = 0;
  {
    std::shared_lock lock(job.mu);
    load = job.load;
    holding = job.loaded_holding;
  }
  return check_lease_for_append(gate, holding, made_on_load, load);
}

}  // namespace qz4::coordinator::leader_lease
