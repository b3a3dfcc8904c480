// The contents check of a durable snapshot document read back from disk.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "durable/snapshot_document.h"

namespace qz4::coordinator {

namespace {

using Refusal = std::unexpected<std::string>;

// The number N of a lease id "lease-N" as the lease counter writes it: decimal digits without a
// sign or a leading zero, within 64 bits. Any other id is none the counter can hand out again.
std::optional<std::uint64_t> counter_number(std::string_view lease_id) {
  constexpr std::string_view kPrefix = "lease-";
  if (!lease_id.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = lease_id.substr(kPrefix.size());
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The counter hands out `lease_id` again: "lease-N" with N at or above `next_lease_id`.
bool counter_reaches(std::string_view lease_id, std::uint64_t next_lease_id) {
  const std::optional<std::uint64_t> n = counter_number(lease_id);
  return n && *n >= next_lease_id;
}

// A range that ends at or before its start holds no sample, and any cursor reported on it is out
// of range.
std::expected<void, std::string> check_range(const DurableWorkRange& r, const std::string& where) {
  if (r.end_id > r.start_id) return {};
  return Refusal(where + ": end_id " + std::to_string(r.end_id) + " is not after start_id " +
                 std::to_string(r.start_id));
}

// A cursor between the range's start and its end, both included, as a report may give it.
std::expected<void, std::string> check_cursor(std::uint64_t cursor, const DurableWorkRange& r,
                                              const std::string& what) {
  if (cursor >= r.start_id && cursor <= r.end_id) return {};
  return Refusal(what + " " + std::to_string(cursor) + " is not within start_id " +
                 std::to_string(r.start_id) + " and end_id " + std::to_string(r.end_id));
}

std::expected<void, std::string> check_queues(const DurableCoordinatorSnapshot& doc) {
  for (std::size_t i = 0; i < doc.available_ranges.size(); ++i) {
    auto ok = check_range(doc.available_ranges[i], "available_ranges[" + std::to_string(i) + "]");
    if (!ok) return ok;
  }
  if (!doc.rank_ranges) return {};
  const std::vector<std::vector<DurableWorkRange>>& ranks = *doc.rank_ranges;
  for (std::size_t rank = 0; rank < ranks.size(); ++rank) {
    const std::string where = "rank_ranges[" + std::to_string(rank) + "]";
    for (std::size_t i = 0; i < ranks[rank].size(); ++i) {
      auto ok = check_range(ranks[rank][i], where + "[" + std::to_string(i) + "]");
      if (!ok) return ok;
    }
    if (ranks[rank].empty()) continue;
    // No node is dealt a rank's queue without a rank of that number: the ranges would wait for
    // ever, and the job never drain. Before the freeze, the freeze deals the queues anew and
    // drops these.
    if (!doc.frozen_membership) {
      return Refusal(where + " holds queued ranges but frozen_membership is null");
    }
    if (rank >= doc.frozen_membership->size()) {
      return Refusal(where + " holds queued ranges but frozen_membership has " +
                     std::to_string(doc.frozen_membership->size()) + " ranks");
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_durable_snapshot(const DurableCoordinatorSnapshot& doc) {
  if (auto ok = check_queues(doc); !ok) return ok;

  // Live leases by id, as views into the document.
  std::unordered_map<std::string_view, std::size_t> leases;
  leases.reserve(doc.leases.size());
  for (std::size_t i = 0; i < doc.leases.size(); ++i) {
    const DurableLease& l = doc.leases[i];
    const std::string where = "leases[" + std::to_string(i) + "]";
    if (auto ok = check_range(l.range, where + ".range"); !ok) return ok;
    if (auto ok = check_cursor(l.cursor, l.range, where + ".cursor"); !ok) return ok;
    // The later lease would replace the earlier one, whose range no table would hold any more.
    if (auto [it, inserted] = leases.try_emplace(l.lease_id, i); !inserted) {
      return Refusal(where + ": lease_id " + l.lease_id + " repeats leases[" +
                     std::to_string(it->second) + "]");
    }
    // The counter would grant the id again, to a lease the job cannot hold beside this one.
    if (counter_reaches(l.lease_id, doc.next_lease_id)) {
      return Refusal("next_lease_id " + std::to_string(doc.next_lease_id) +
                     " is not above live lease id " + l.lease_id);
    }
  }

  for (std::size_t i = 0; i < doc.progress.size(); ++i) {
    const DurableProgress& p = doc.progress[i];
    const std::string where = "progress[" + std::to_string(i) + "]";
    // A lease granted later under this id to this node would find this cursor as its own.
    if (counter_reaches(p.lease_id, doc.next_lease_id)) {
      return Refusal("next_lease_id " + std::to_string(doc.next_lease_id) +
                     " is not above lease id " + p.lease_id + " of " + where);
    }
    // A stored cursor past the end of its owner's lease refuses every report on it as a
    // regression. Entries of other nodes or of ended leases are never looked at.
    auto lease = leases.find(p.lease_id);
    if (lease == leases.end()) continue;
    const DurableLease& l = doc.leases[lease->second];
    if (l.node_id != p.node_id) continue;
    if (auto ok = check_cursor(p.cursor, l.range, where + ".cursor"); !ok) return ok;
  }
  return {};
}

}  // namespace qz4::coordinator
