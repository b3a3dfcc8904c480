// The checks that keep a write to a file that other coordinators share from landing once this
// coordinator's lease may have changed hands: the save of the durable snapshot right before its
// rename, under the lease's locks (lease_locks.h), and a lease-log append right before its bytes
// go to the file, in memory only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/replace_file.h"
#include "durable/lease_log.h"
#include "leader_lease/ha_gate.h"
#include "leader_lease/leader_lease.h"
#include "state/state.h"

namespace qz4::coordinator::leader_lease {

// How every refusal of check_lease_for_write begins.
inline constexpr std::string_view kRenameRefused = "write fence refused the snapshot rename";

// The check a save of the durable snapshot makes right before its rename: this coordinator
// leads now (`gate.leads_now()`), the document's state was loaded in its current holding of the
// lease (`holding`; and `write_term`, the term it was loaded under, is not older than the lease
// term), so that a save held up past a takeover and a retake never lands state that another
// leader's may have overtaken, and the lease file holds the lease this process last wrote (its
// id, the gate's term, its own expiry: no other process renews under the same id) with an expiry
// later than the wall clock. It runs under the lease's locks, which the returned hold keeps until
// it is dropped (right after the rename; the directory's sync comes after): no attempt of any
// coordinator writes the lease meanwhile, so the lease cannot change hands before the rename. The
// locks are waited for as long as this coordinator leads (at most the lease's lifetime), so a slow
// disk delays a save but does not fail it; locks not had by then, or ones that fail for another
// reason, refuse. A refusal's text says why.
std::expected<core::Hold, std::string> check_lease_for_write(const LeaderLeaseConfig& config,
                                                             const HaGate& gate,
                                                             std::uint64_t write_term,
                                                             std::uint64_t holding,
                                                             const LeaderLeaseEnv& env = {});

// The check a lease-log append makes right before its bytes go to the file. First, the record's
// change was made on the job state's current load (`made_on_load` equals `current_load`):
// otherwise a reload has replaced that state, and no state holds the change any more (kReplaced).
// Then this coordinator leads now, in `loaded_holding`, the holding of the lease its job state was
// loaded in (HaGate::admit_unfenced_write, which ends the holding when this coordinator does not
// lead; kNotLeader). It reads the gate alone and takes no lock of the lease, so an append never
// holds up a renewal or a takeover: what callers are told is fenced by the save's check above, and
// the log is a recovery aid whose records a later state file replaces. A record checked a moment
// before another coordinator took the lease over may still land after that; it describes work
// that a node reported.
AppendResult check_lease_for_append(HaGate& gate, std::uint64_t loaded_holding,
                                    std::uint64_t made_on_load, std::uint64_t current_load);

// check_lease_for_append for a change made on the load `made_on_load` of the job state `job`,
// whose current load and the holding it was loaded in are read together under its read lock (a
// reload changes both). Takes no other lock.
AppendResult check_append_of_job(HaGate& gate, const LockedState& job, std::uint64_t made_on_load);

}  // namespace qz4::coordinator::leader_lease
