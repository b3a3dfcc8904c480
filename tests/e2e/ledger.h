// What nodes under load were told OK, and the checks that hold it against what is stored: every
// acknowledged completion is in the state file, no lease id is granted twice, and no interval a
// node was told it consumed is dealt out again.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "calls.h"
#include "ha_support.h"

namespace qz4::e2e {

class Ledger {
 public:
  // A RequestLease answered OK granted `lease`.
  void granted(const v0::Lease& lease) {
    std::lock_guard lock(mu_);
    const Range r{lease.range().start_id(), lease.range().end_id()};
    grants_.push_back({seq_++, lease.lease_id(), r});
    if (!lease_ids_.insert(lease.lease_id()).second) twice_.push_back(lease.lease_id());
  }
  // A ReportProgress of `range` at `cursor` was answered OK.
  void consumed(const Range& range, std::uint64_t cursor) {
    std::lock_guard lock(mu_);
    if (cursor > range.start) consumed_.push_back({seq_++, "", Range{range.start, cursor}});
    if (cursor == range.end) completed_.insert(range);
  }

  std::size_t completions() {
    std::lock_guard lock(mu_);
    return completed_.size();
  }

  // The faults, one line each; empty when the stored state and the grants agree with what the
  // nodes were told.
  std::vector<std::string> faults(const nlohmann::json& stored) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    const std::vector<Range> in_file = completed_in(stored);
    const std::set<Range> stored_completed(in_file.begin(), in_file.end());
    for (const Range& r : completed_) {
      if (!stored_completed.contains(r))
        out.push_back(describe("acknowledged completion", r) + " is not in the state file");
    }
    for (const std::string& id : twice_) out.push_back("lease id " + id + " granted twice");
    for (const Event& c : consumed_) {
      for (const Event& g : grants_) {
        if (g.seq > c.seq && g.range.start < c.range.end && c.range.start < g.range.end) {
          std::ostringstream line;
          line << describe("acknowledged interval", c.range) << " dealt out again in " << g.lease_id
               << " " << g.range;
          out.push_back(line.str());
        }
      }
    }
    return out;
  }

 private:
  struct Event {
    std::uint64_t seq;  // when the OK was received, in the order of all OKs
    std::string lease_id;
    Range range;
  };
  static std::string describe(const char* what, const Range& r) {
    std::ostringstream line;
    line << what << " " << r;
    return line.str();
  }

  std::mutex mu_;
  std::uint64_t seq_ = 0;
  std::vector<Event> grants_;
  std::vector<Event> consumed_;
  std::set<Range> completed_;
  std::set<std::string> lease_ids_;
  std::vector<std::string> twice_;
};

// A node under load as an agent runs it: it registers, then leases one range at a time and
// reports it in two steps to its end, with a heartbeat between leases. A call answered INTERNAL
// is repeated (its change may not have been kept), one answered "not leader" is repeated after a
// moment, and a lease that is no longer known is dropped. Stops once `stop` is set.
inline void run_node(v0::Coordinator::Stub& stub, const std::string& node, Ledger& ledger,
                     const std::atomic<bool>& stop) {
  auto retry = [&](const grpc::Status& s) {
    if (s.error_code() == grpc::StatusCode::INTERNAL ||
        s.error_code() == grpc::StatusCode::FAILED_PRECONDITION ||
        s.error_code() == grpc::StatusCode::UNAVAILABLE ||
        s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return !stop.load();
    }
    return false;
  };
  while (!stop.load() && !register_node(stub, node).status.ok()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (!stop.load()) {
    auto r = request_lease(stub, node, 1);
    if (!r.status.ok() || r.msg.leases().empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const v0::Lease& lease = r.msg.leases(0);
    ledger.granted(lease);
    const Range range{lease.range().start_id(), lease.range().end_id()};
    for (const std::uint64_t cursor : {range.start + (range.end - range.start) / 2, range.end}) {
      grpc::Status s;
      do {
        s = report_progress(stub, node, lease.lease_id(), cursor);
      } while (!s.ok() && retry(s));
      if (!s.ok()) break;
      ledger.consumed(range, cursor);
    }
    (void)heartbeat(stub, node, unix_ms());
  }
}

}  // namespace qz4::e2e
