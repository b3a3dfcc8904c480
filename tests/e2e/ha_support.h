// Helpers of the end-to-end tests of the state file and of leadership: the job they serve, where
// its files lie, and what the state file and the coordinator hold.
#pragma once

#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "calls.h"
#include "coordinator_process.h"

namespace qz4::e2e {

inline constexpr char kHash[] = "h1";

// Ten blocks of ten samples for two ranks; the lease log is off so that every recovery in these
// tests is the state store's doing.
inline std::vector<std::string> job_args(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--manifest-hash",  kHash,   "--dev-total-samples", "100",
                                   "--dev-block-size", "10",    "--world-size",        "2",
                                   "--lease-ttl-ms",   "60000", "--lease-log-path",    "none"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The default files under the parent of the harness's manifest-store root.
inline std::string state_path(const CoordinatorProcess& c) {
  return c.temp_dir() + "/state/" + kHash + ".json";
}
inline std::string lease_path(const CoordinatorProcess& c) {
  return c.temp_dir() + "/ha/" + kHash + ".leader_lease";
}

struct Range {
  std::uint64_t start;
  std::uint64_t end;
  auto operator<=>(const Range&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Range& r) {
    return os << "[" << r.start << "," << r.end << ")";
  }
};

inline std::vector<Range> completed_in(const nlohmann::json& doc) {
  std::vector<Range> out;
  for (const auto& r : doc.at("completed_ranges"))
    out.push_back({r.at("start_id"), r.at("end_id")});
  return out;
}

inline std::string resume_token(v0::Coordinator::Stub& stub) {
  v0::GetResumeCheckpointRequest req;
  req.set_job_id(kJob);
  v0::GetResumeCheckpointResponse resp;
  grpc::ClientContext ctx;
  set_deadline(ctx);
  const grpc::Status s = stub.GetResumeCheckpoint(&ctx, req, &resp);
  EXPECT_TRUE(s.ok()) << s.error_message();
  return resp.resume_token();
}

}  // namespace qz4::e2e
