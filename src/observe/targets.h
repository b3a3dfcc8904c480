// The log targets of the coordinator's own events, named in one place. Operational messages go to
// the module's target, audit events to `kProof` (each with an `event` field naming it), and the
// periodic metrics snapshot to `kMetrics`.
#pragma once

#include <string_view>

namespace qz4::observe::target {

inline constexpr std::string_view kCoordinator = "qz4_coordinator";
inline constexpr std::string_view kLeaderLease = "qz4_coordinator::leader_lease";
inline constexpr std::string_view kManifestStore = "qz4_manifest_store";
inline constexpr std::string_view kProof = "qz4_proof";
inline constexpr std::string_view kMetrics = "qz4_metrics";

}  // namespace qz4::observe::target
