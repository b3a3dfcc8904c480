// GetResumeCheckpoint and the resume step of RegisterNode.
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "job/svc.h"
#include "observe/log.h"
#include "observe/targets.h"
#include "state/resume_token.h"

namespace qz4::coordinator {

namespace {

using RangePair = std::pair<std::uint64_t, std::uint64_t>;

DistributedResumeToken token_from_state(const CoordinatorState& st, const std::string& hash,
                                        std::uint32_t epoch) {
  // The completed set is ordered like the token's, so each insertion is an amortised
  // constant-time append.
  return DistributedResumeToken{
      hash, epoch, {st.completed_ranges.begin(), st.completed_ranges.end()}};
}

grpc::Status failed_precondition(std::string message) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::move(message));
}

// Where a token range sits among the queued ranges, and which queue the step takes it from.
struct Placement {
  static constexpr std::size_t kNoRank = static_cast<std::size_t>(-1);
  bool in_available = false;
  std::size_t first_rank = kNoRank;  // lowest rank whose queue holds it
  enum class Take : std::uint8_t { kNone, kAvailable, kRank } take = Take::kNone;
};

using PlacementIndex = std::unordered_map<RangePair, Placement, RangePairHash>;

// Indexes the ranges of `wanted` against the queues in one pass over each queue.
PlacementIndex index_queued(const CoordinatorState& st, const std::vector<RangePair>& wanted) {
  PlacementIndex index;
  index.reserve(wanted.size());
  for (const RangePair& p : wanted) index.try_emplace(p);
  for (const WorkRange& r : st.available_ranges) {
    if (auto it = index.find({r.start_id, r.end_id}); it != index.end()) {
      it->second.in_available = true;
    }
  }
  if (st.rank_ranges) {
    for (std::size_t rank = 0; rank < st.rank_ranges->size(); ++rank) {
      for (const WorkRange& r : (*st.rank_ranges)[rank]) {
        auto it = index.find({r.start_id, r.end_id});
        if (it != index.end() && it->second.first_rank == Placement::kNoRank) {
          it->second.first_rank = rank;
        }
      }
    }
  }
  return index;
}

// Drops from `queue` every range that the step takes from it; the others keep their order.
void drop_taken(std::deque<WorkRange>& queue, const PlacementIndex& index, Placement::Take from,
                std::size_t rank) {
  std::erase_if(queue, [&](const WorkRange& r) {
    const auto it = index.find({r.start_id, r.end_id});
    return it != index.end() && it->second.take == from &&
           (from == Placement::Take::kAvailable || it->second.first_rank == rank);
  });
}

}  // namespace

DistributedResumeToken CoordinatorSvc::build_resume_checkpoint() const {
  std::shared_lock lock(state_->mu);
  return token_from_state(state_->state, manifest_hash_, epoch_);
}

grpc::Status CoordinatorSvc::get_resume_checkpoint(const v0::GetResumeCheckpointRequest& req,
                                                   v0::GetResumeCheckpointResponse* out) const {
  if (grpc::Status s = check_non_empty("job_id", req.job_id()); !s.ok()) return s;
  out->set_resume_token(write_resume_token(build_resume_checkpoint()));
  return grpc::Status::OK;
}

grpc::Status CoordinatorSvc::apply_resume_token_locked(
    CoordinatorState& st, std::string_view resume_from,
    std::vector<std::function<void()>>& deferred) const {
  const auto reject = [this](grpc::Status s) {
    metrics_->resume_checkpoint_rejected_total.inc();
    return s;
  };

  if (!st.leases.empty() || st.next_lease_id != 0) {
    return reject(
        failed_precondition("cannot apply resume checkpoint after lease issuance has started"));
  }
  auto parsed = parse_resume_token(resume_from);
  if (!parsed) {
    return reject(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                               "invalid resume_from token: " + parsed.error()));
  }
  const DistributedResumeToken& token = *parsed;
  if (token.manifest_hash != manifest_hash_) {
    return reject(failed_precondition("resume_from manifest_hash mismatch: token=" +
                                      token.manifest_hash + " current=" + manifest_hash_));
  }
  if (token.epoch != epoch_) {
    return reject(
        failed_precondition("resume_from epoch mismatch: token=" + std::to_string(token.epoch) +
                            " current=" + std::to_string(epoch_)));
  }
  const std::uint64_t fingerprint = resume_token_fingerprint(token);
  if (st.resume_checkpoint_fingerprint) {
    if (*st.resume_checkpoint_fingerprint == fingerprint) return grpc::Status::OK;
    return reject(failed_precondition("conflicting resume_from token submitted by different node"));
  }

  // Removing one pair never changes where another pair sits, so every range can be placed from
  // one index of the queues first and the queues filtered once afterwards.
  std::vector<RangePair> pending;
  for (const RangePair& p : token.ranges) {
    if (!st.completed_ranges.contains(p)) pending.push_back(p);
  }
  PlacementIndex index = index_queued(st, pending);
  bool take_available = false;
  std::vector<bool> take_rank(st.rank_ranges ? st.rank_ranges->size() : 0, false);
  std::uint64_t applied = 0;
  std::optional<RangePair> missing;
  for (const RangePair& p : pending) {
    Placement& where = index.at(p);
    if (where.in_available) {
      where.take = Placement::Take::kAvailable;
      take_available = true;
    } else if (where.first_rank != Placement::kNoRank) {
      where.take = Placement::Take::kRank;
      take_rank[where.first_rank] = true;
    } else {
      missing = p;
      break;
    }
    st.completed_ranges.insert(p);
    applied = saturating_add(applied, 1);
  }
  // The ranges placed before a missing one stay taken, as if they had been applied one by one.
  if (take_available) drop_taken(st.available_ranges, index, Placement::Take::kAvailable, 0);
  for (std::size_t rank = 0; rank < take_rank.size(); ++rank) {
    if (take_rank[rank]) {
      drop_taken((*st.rank_ranges)[rank], index, Placement::Take::kRank, rank);
    }
  }
  if (missing) {
    return reject(failed_precondition("resume_from range [" + std::to_string(missing->first) +
                                      ", " + std::to_string(missing->second) +
                                      ") not found in pending work"));
  }

  st.resume_checkpoint_fingerprint = fingerprint;
  metrics_->resume_checkpoint_applied_total.inc();
  metrics_->resume_ranges_applied_total.inc_by(applied);
  deferred.push_back([hash = manifest_hash_, epoch = epoch_, applied,
                      total = st.completed_ranges.size()] {
    observe::event(
        observe::Level::kInfo, observe::target::kProof, "applied distributed resume checkpoint",
        {observe::display("event", "resume_checkpoint_applied"),
         observe::display("manifest_hash", hash), observe::num("epoch", epoch),
         observe::num("applied_ranges", applied), observe::num("total_completed_ranges", total)});
  });
  return grpc::Status::OK;
}

}  // namespace qz4::coordinator
