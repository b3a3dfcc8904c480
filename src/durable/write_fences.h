// The checks that keep a write to a file that other coordinators share from landing once this
// coordinator's lease may have changed hands: the save of the durable snapshot right before its
// rename, and a lease-log append right before its bytes go to the file. Both check under the
// lease's locks (lease_locks.h) and hand back a hold that keeps the locks until the write is done.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "durable/ha_gate.h"
#include "durable/leader_lease.h"
#include "durable/lease_log.h"

namespace qz4::coordinator::leader_lease {

// How every refusal of check_lease_for_write begins.
inline constexpr std::string_view kRenameRefused = "write fence refused the snapshot rename";

// The check a save of the durable snapshot makes right before its rename: this coordinator
// leads now (`gate.leads_now()`), the document's state was loaded in its current holding of the
// lease (`holding`; and `write_term`, the term it was loaded under, is not older than the lease
// term), so that a save held up past a takeover and a retake never lands state that another
// leader's may have overtaken, and the lease file holds the lease this process last wrote (its
// id, the gate's term, its own expiry: no other process renews under the same id) with an expiry
// later than the wall clock. It runs under the lease's lock, which the returned hold keeps until
// it is dropped: no attempt of any coordinator writes the lease meanwhile, so the lease cannot
// change hands before the rename. The lock is waited for as long as this coordinator leads (at
// most the lease's lifetime), so a slow disk delays a save but does not fail it; a lock not had
// by then, or one that fails for another reason, refuses. A refusal's text says why.
std::expected<std::shared_ptr<void>, std::string> check_lease_for_write(
    const LeaderLeaseConfig& config, const HaGate& gate, std::uint64_t write_term,
    std::uint64_t holding, const LeaderLeaseEnv& env = {});

// How every refusal of check_lease_for_append begins.
inline constexpr std::string_view kAppendRefused = kAppendNotLeader;

// The check a lease-log append makes right before its bytes go to the file: this coordinator
// leads now and the lease file holds the lease this process last wrote, unexpired, all checked
// under the lease's locks, which the returned hold keeps until it is dropped. Keep it through the
// write and the sync of the record: no coordinator can take the lease over meanwhile, so no
// record lands after another coordinator began to append to the same file. The sync belongs
// inside too: on a network file system the written bytes reach the server only with it, and a
// new leader appending before that would write over them. The wait for the locks and the
// refusals are those of check_lease_for_write.
std::expected<std::shared_ptr<void>, std::string> check_lease_for_append(
    const LeaderLeaseConfig& config, const HaGate& gate, const LeaderLeaseEnv& env = {});

}  // namespace qz4::coordinator::leader_lease
