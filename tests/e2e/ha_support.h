// Helpers of the end-to-end tests of the state file and of leadership: the job they serve, where
// its files lie, and what the state file and the coordinator hold.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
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

// One coordinator, leader id `id`, of a job of 1000 samples in blocks of ten for `world` ranks,
// with a leader lease of `ttl_ms` renewed every `renew_ms`; the lease log is off unless
// `lease_log`.
inline std::vector<std::string> ha_job_args(const std::string& id, const std::string& ttl_ms,
                                            const std::string& renew_ms, const std::string& world,
                                            bool lease_log = false) {
  std::vector<std::string> args = {
      "--manifest-hash",   kHash,  "--dev-total-samples",    "1000",  "--dev-block-size", "10",
      "--world-size",      world,  "--lease-ttl-ms",         "60000", "--ha-leader-id",   id,
      "--ha-lease-ttl-ms", ttl_ms, "--ha-renew-interval-ms", renew_ms};
  if (!lease_log) args.insert(args.end(), {"--lease-log-path", "none"});
  return args;
}

// `args` for a coordinator of the same job as `first`: the same manifest-store root, so the same
// state file, leader lease and lease log.
inline std::vector<std::string> sharing(const CoordinatorProcess& first,
                                        std::vector<std::string> args) {
  args.insert(args.end(), {"--manifest-store-root", first.store_root()});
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

// Whether `path` is exclusively flocked by another open file; false when it cannot be opened.
inline bool flocked_by_another(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return busy;
}

// Whether another process holds the leader lease's locks: an exclusive flock on the lease's
// directory or on the file "{lease}.lock", which lease attempts and the saves' checks of the lease
// take. A missing file is a lock nobody holds.
inline bool lease_locked_by_another(const std::string& lease) {
  return flocked_by_another(std::filesystem::path(lease).parent_path().string(),
                            O_RDONLY | O_DIRECTORY) ||
         flocked_by_another(lease + ".lock", O_RDWR);
}

// Stops `c` at a moment when it holds neither the lease's lock nor the update lock: a coordinator
// stopped inside one of those short windows holds every takeover off until it runs again, which
// is not what the caller wants to test.
inline void pause_outside_lease_locks(CoordinatorProcess& c, const std::string& lease) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    c.pause();
    // The update lock may be another coordinator's, which is gone in a moment: trying again
    // then costs nothing.
    if (!std::filesystem::exists(lease + ".update_lock") && !lease_locked_by_another(lease)) {
      return;
    }
    c.resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ADD_FAILURE() << "the coordinator always held a lease lock";
}

// "key=value" lines of a leader-lease file.
inline std::string lease_field(const std::string& lease_text, const std::string& key) {
  std::istringstream in(lease_text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

inline bool not_leader(const grpc::Status& s) {
  return s.error_code() == grpc::StatusCode::FAILED_PRECONDITION &&
         s.error_message().starts_with("not leader for mutating operation");
}

// Repeats `call` while the coordinator answers "not leader", at most `timeout`: a follower
// becomes leader only at a later attempt.
template <typename Call>
auto while_fenced(Call call, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto r = call();
    grpc::Status s;
    if constexpr (std::is_same_v<decltype(r), grpc::Status>) {
      s = r;
    } else {
      s = r.status;
    }
    if (!not_leader(s) || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qz4::e2e
