// Test support for the leader lease's units: lease texts, fixed clocks and one-cell descriptions
// of attempts.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "core/fault_file_ops.h"
#include "core/file_ops.h"
#include "core/files_for_testing.h"
#include "leader_lease/leader_lease.h"
#include "leader_lease/lease_record.h"

namespace qz4::coordinator::leader_lease::lease_testing {

using core::FaultFileOps;
using core::file_text;
using core::put_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Looks at the name itself without following a symlink, so a dangling link counts as existing. A
// lookup that fails with an error yields false instead of throwing.
inline bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// `id` goes in verbatim, so a newline in it starts an extra line in the text.
inline std::string lease_text(std::uint64_t term, const std::string& id, std::uint64_t expires) {
  return "v=1\nterm=" + std::to_string(term) + "\nleader_id=" + id +
         "\nexpires_unix_time_ms=" + std::to_string(expires) + "\n";
}

// The clock returns the same `now` at each call. `ops` is kept by pointer, so it must outlive the
// returned environment.
inline LeaderLeaseEnv env_at(std::uint64_t now, core::FileOps& ops = core::FileOps::posix()) {
  return LeaderLeaseEnv{&ops, [now] { return now; }};
}

// One attempt's result as a short text, so that tables can state it in one cell.
inline std::string describe(const AttemptResult& r) {
  if (!r) {
    std::string out = "error: " + r.error().message();
    // Causes follow the message in their stored order, as in "error: m <- c1 <- c2".
    for (const auto& c : r.error().causes()) out += " <- " + c;
    return out;
  }
  if (const auto* l = std::get_if<Leader>(&*r)) {
    return "leader " + std::to_string(l->term) + (l->renewed ? " renewed" : "");
  }
  const auto& rec = std::get<Follower>(*r).record;
  if (!rec) return "follower none";
  // A record of leader "b" with term 3 and expiry 50 reads "follower b/3/50".
  return "follower " + rec->leader_id + "/" + std::to_string(rec->term) + "/" +
         std::to_string(rec->expires_unix_time_ms);
}

// Wraps the read's result as an attempt's, so both overloads share one wording; a read that found
// no record gives "follower none".
inline std::string describe(const std::expected<std::optional<LeaderLeaseRecord>, core::Error>& r) {
  if (!r) return describe(AttemptResult(std::unexpected(r.error())));
  return describe(AttemptResult(Follower{*r}));
}

// Replaces every "{lease}" in `text` with `path`.
inline std::string with_path(std::string text, const std::string& path) {
  // Each search starts again at the front, so `path` must not itself contain "{lease}", or the
  // loop would never end.
  for (std::size_t at; (at = text.find("{lease}")) != std::string::npos;) {
    text.replace(at, 7, path);
  }
  return text;
}

// --- read_record ---------------------------------------------------------------------------

// Polls `cond` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // `limit`.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qz4::coordinator::leader_lease::lease_testing
