// A whole job under randomized faults: two or three coordinators of one job on one root, with short
// leader leases, serve nodes that keep working while the coordinators are stopped (SIGSTOP) and
// killed at random moments, restarted after start-ups that fail, and while their leader-lease
// file is deleted; once with the job's files on a local disk, once on a file system shared over
// the network (the file-system shim's NFS locks and slow syncs). At the end, what the nodes were
// told is held against what the last leader stored; an answer no node expects fails the run, and
// so does a stall: too long without an OK answer to any node while the job could be served. One
// seed drives every choice of a run (QZ4_E2E_CHAOS_SEED, printed), and QZ4_E2E_CHAOS_SECONDS sets
// how long the faults go on (20 s by default).
#include <arpa/inet.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "calls.h"
#include "coordinator_process.h"
#include "fs_shim_env.h"
#include "ha_support.h"
#include "ledger.h"

namespace qz4::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Rng = std::mt19937_64;

constexpr std::uint64_t kBlockSize = 10;

int pick(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
bool chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// A whole non-negative number from the environment; nullopt when unset or empty.
std::optional<std::uint64_t> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [rest, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || rest != end) {
    ADD_FAILURE() << name << " must be a whole number, not \"" << text << "\"";
    return std::nullopt;
  }
  return value;
}

// Where the coordinators keep the job's files.
enum class Profile {
  // A local disk.
  kLocalDisk,
  // A file system shared over the network as a Linux NFS client sees it: an exclusive flock
  // needs a descriptor open for writing (one open for reading only, and any directory, fails
  // with EBADF), the lease directory's syncs are slow, and the moment right after a lock's
  // release is drawn out. The file-system shim makes it so for the job's whole directory.
  kSharedOverNetwork,
};

// The shape of one run, drawn from its seed.
struct Settings {
  Profile profile = Profile::kLocalDisk;
  std::uint64_t seed = 0;
  std::chrono::seconds chaos{20};
  int coordinators = 2;
  int nodes = 4;
  int ha_ttl_ms = 800;
  int renew_ms = 150;
  // The lifetime of a node's lease: short enough that leases of nodes kept waiting expire and
  // their remainders are dealt again.
  int lease_ttl_ms = 3000;
  int blocks = 2000;
  // ReportProgress calls per block.
  int steps = 3;
  // On a file system shared over the network: how long each sync in the lease directory takes
  // at least, and how long a call that releases the lease's lock keeps its caller after it.
  int slow_sync_ms = 0;
  int unlock_pause_us = 0;

  std::string describe() const {
    std::ostringstream out;
    out << "seed " << seed << " (QZ4_E2E_CHAOS_SEED=" << seed << "), " << chaos.count()
        << " s of faults, " << coordinators << " coordinators, " << nodes << " nodes, leader lease "
        << ha_ttl_ms << " ms renewed every " << renew_ms << " ms, node lease " << lease_ttl_ms
        << " ms, " << blocks << " blocks of " << kBlockSize << " in " << steps << " steps";
    if (profile == Profile::kSharedOverNetwork) {
      out << ", on a file system shared over the network: NFS locks, lease directory syncs of "
          << slow_sync_ms << " ms, " << unlock_pause_us << " us after the lease lock's release";
    }
    return out.str();
  }
};

Settings draw_settings(Rng& rng, std::uint64_t seed, Profile profile) {
  Settings s;
  s.profile = profile;
  s.seed = seed;
  s.chaos = std::chrono::seconds(env_number("QZ4_E2E_CHAOS_SECONDS").value_or(20));
  s.coordinators = pick(rng, 2, 3);
  s.nodes = pick(rng, 4, 6);
  s.ha_ttl_ms = pick(rng, 500, 1000);
  s.renew_ms = pick(rng, 100, 200);
  s.lease_ttl_ms = pick(rng, 2000, 4000);
  s.blocks = pick(rng, 1000, 4000);
  s.steps = pick(rng, 2, 4);
  if (profile == Profile::kSharedOverNetwork) {
    // A lease attempt holds the lease's lock across two syncs of the lease directory (the
    // temporary lease file's and the directory's), and the leader renews once the renewal
    // interval has passed after its last attempt. With syncs of up to 80 ms, a lifetime of a
    // second or more keeps each sync under a twelfth of it, so that a leader renews its lease at
    // least twice in a lifetime and a busy disk's syncs still fit: a lease that ran out between
    // renewals would show as leadership lost, not as the file system's doing.
    s.ha_ttl_ms = pick(rng, 1000, 1600);
    s.slow_sync_ms = pick(rng, 20, 80);
    s.unlock_pause_us = chance(rng, 0.5) ? pick(rng, 200, 2000) : 0;
  }
  return s;
}

std::uint64_t seed_of_run() {
  if (auto seed = env_number("QZ4_E2E_CHAOS_SEED")) return *seed;
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) | device();
}

// Where each coordinator listens now: a restart moves it to another port. The fault loop writes,
// the nodes read.
class Addresses {
 public:
  explicit Addresses(int n) : addrs_(static_cast<std::size_t>(n)) {}
  void set(int i, std::string addr) {
    std::lock_guard lock(mu_);
    addrs_[static_cast<std::size_t>(i)] = std::move(addr);
  }
  std::string get(int i) const {
    std::lock_guard lock(mu_);
    return addrs_[static_cast<std::size_t>(i)];
  }
  int size() const { return static_cast<int>(addrs_.size()); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> addrs_;
};

// What happened when, from the test's point of view: the moments nodes were answered OK, the
// spans in which a coordinator did not run, and what the faults did. The nodes add OK answers;
// the fault loop, on the test's main thread, adds the rest.
class Timeline {
 public:
  // A span in which one coordinator did not run: stopped, or killed and not serving again yet.
  // `in_lock`: it stood still holding the leader lease's lock; `lease_until`: when the lease it
  // held as it went ran out.
  struct Absence {
    int coordinator = 0;
    Clock::time_point from;
    Clock::time_point to = Clock::time_point::max();
    bool in_lock = false;
    std::optional<Clock::time_point> lease_until;
  };

  // The longest time without an OK answer to any node, less the spans in it in which the job
  // could not be served.
  struct Stall {
    Clock::duration counted{};
    Clock::duration unservable{};
    Clock::time_point from;
    Clock::time_point to;
  };

  explicit Timeline(int coordinators) : coordinators_(coordinators), origin_(Clock::now()) {}

  void answered_ok() {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mu_);
    oks_.push_back(now);
  }

  // An absence that begins now; ended by back().
  std::size_t away(int coordinator, bool in_lock, std::optional<Clock::time_point> lease_until) {
    std::lock_guard lock(mu_);
    absences_.push_back(
        {coordinator, Clock::now(), Clock::time_point::max(), in_lock, lease_until});
    return absences_.size() - 1;
  }
  void back(std::size_t absence) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mu_);
    absences_[absence].to = now;
  }

  void note(const std::string& what) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mu_);
    notes_.emplace_back(now, what);
  }

  // The job cannot be served while no coordinator runs, while one stands still holding the
  // leader lease's lock (every other one's lease attempts wait for that lock a bounded time and
  // then follow: a process that stands still is not taken for dead), nor while the lease of one
  // that does not run is still valid. The spans between `from` and `to` in which one of these
  // holds, in order.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> unservable(
      Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mu_);
    std::vector<Clock::time_point> edges = {from, to};
    for (const Absence& a : absences_) {
      for (const Clock::time_point t : {a.from, a.to, a.lease_until.value_or(from)}) {
        if (t > from && t < to) edges.push_back(t);
      }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
      // Every absence begins or ends at an edge: what holds at a segment's start holds through it.
      const Clock::time_point t = edges[i];
      std::set<int> out;
      bool blocked = false;
      for (const Absence& a : absences_) {
        if (t < a.from || t >= a.to) continue;
        out.insert(a.coordinator);
        blocked = blocked || a.in_lock || (a.lease_until && t < *a.lease_until);
      }
      if (!blocked && static_cast<int>(out.size()) < coordinators_) continue;
      if (!spans.empty() && spans.back().second == t) {
        spans.back().second = edges[i + 1];
      } else {
        spans.emplace_back(t, edges[i + 1]);
      }
    }
    return spans;
  }

  Stall longest_stall(Clock::time_point from, Clock::time_point to) const {
    const auto spans = unservable(from, to);
    std::vector<Clock::time_point> points;
    {
      std::lock_guard lock(mu_);
      points = oks_;
    }
    std::erase_if(points, [&](Clock::time_point t) { return t <= from || t >= to; });
    points.push_back(from);
    points.push_back(to);
    std::sort(points.begin(), points.end());
    Stall longest;
    for (std::size_t i = 1; i < points.size(); ++i) {
      Stall gap{points[i] - points[i - 1], {}, points[i - 1], points[i]};
      for (const auto& [a, b] : spans) {
        const Clock::time_point lo = std::max(a, gap.from);
        const Clock::time_point hi = std::min(b, gap.to);
        if (lo < hi) gap.unservable += hi - lo;
      }
      gap.counted -= gap.unservable;
      if (gap.counted > longest.counted) longest = gap;
    }
    return longest;
  }

  // The time since the timeline began, as "+1234 ms".
  std::string at(Clock::time_point t) const {
    return "+" + std::to_string(std::chrono::duration_cast<milliseconds>(t - origin_).count()) +
           " ms";
  }

  // The notes made between `from` and `to`, one a line.
  std::string notes(Clock::time_point from = Clock::time_point::min(),
                    Clock::time_point to = Clock::time_point::max()) const {
    std::lock_guard lock(mu_);
    std::ostringstream out;
    for (const auto& [t, what] : notes_) {
      if (t >= from && t <= to) out << "    " << at(t) << " " << what << "\n";
    }
    return out.str();
  }

 private:
  const int coordinators_;
  const Clock::time_point origin_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> oks_;
  std::vector<Absence> absences_;
  std::vector<std::pair<Clock::time_point, std::string>> notes_;
};

// A socket listening on 127.0.0.1 for as long as it lives: a coordinator told to serve on its
// port fails to start.
class BusyPort {
 public:
  BusyPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::listen(fd_, 1) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
  }
  ~BusyPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;

  // "127.0.0.1:<port>"; the port is 0 when no socket could be made to listen.
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// The wall-clock time in milliseconds at which a leader-lease file's lease runs out; 0 when it
// names none.
std::uint64_t lease_expiry(const std::string& lease_text) {
  const std::string text = lease_field(lease_text, "expires_unix_time_ms");
  std::uint64_t expires = 0;
  std::from_chars(text.data(), text.data() + text.size(), expires);
  return expires;
}

bool must_register(const grpc::Status& s) {
  return s.error_code() == grpc::StatusCode::FAILED_PRECONDITION &&
         s.error_message() == "node must RegisterNode before using coordinator APIs";
}
bool not_ready(const grpc::Status& s) {
  return s.error_code() == grpc::StatusCode::FAILED_PRECONDITION &&
         s.error_message() == "job not ready (membership barrier)";
}

// What a node does with an answer that is not the operation's own.
enum class Route { kAnswer, kSameAgain, kElsewhere };

Route route_of(const grpc::Status& s) {
  switch (s.error_code()) {
    case grpc::StatusCode::INTERNAL:
      // The change may or may not have been kept: only an OK tells, so the same call goes again.
      return Route::kSameAgain;
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::CANCELLED:
      return Route::kElsewhere;
    default:
      return not_leader(s) ? Route::kElsewhere : Route::kAnswer;
  }
}

struct Answer {
  grpc::Status status;
  int coordinator = 0;
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
};

// A node of the job, as an agent drives it: registers, leases ranges, reports its cursor in steps
// to each range's end and sends heartbeats, moving between the coordinators until one leads.
class Node {
 public:
  struct Config {
    std::string id;
    std::uint64_t seed;
    milliseconds deadline;  // of each call
    int steps;
  };
  Node(Config config, const Addresses& addrs, std::atomic<std::uint64_t>& ticks, Timeline& timeline,
       Clock::time_point until)
      : config_(std::move(config)),
        rng_(config_.seed),
        addrs_(addrs),
        ticks_(ticks),
        timeline_(timeline),
        until_(until),
        stubs_(static_cast<std::size_t>(addrs.size())),
        stub_addrs_(static_cast<std::size_t>(addrs.size())),
        current_(pick(rng_, 0, addrs.size() - 1)) {}

  // Works until the time is up.
  void run() {
    if (!register_until_ok()) return;
    for (std::uint64_t op = 0; Clock::now() < until_; ++op) {
      if (op % 8 == 0) beat();
      if (held_.empty()) {
        lease_more();
      } else {
        report();
      }
    }
  }

  // A heartbeat answered OK, which the leader answers only once a save that holds it is on disk.
  bool save_once() {
    while (Clock::now() < until_) {
      if (auto a = send_heartbeat(); a && a->status.ok()) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  const Journal& journal() const { return journal_; }

 private:
  struct Held {
    std::string lease_id;
    Range range;
    std::uint64_t cursor;
  };

  v0::Coordinator::Stub& stub(int i) {
    const auto k = static_cast<std::size_t>(i);
    std::string addr = addrs_.get(i);
    if (!stubs_[k] || stub_addrs_[k] != addr) {
      stubs_[k] = v0::Coordinator::NewStub(
          grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), test_channel_args()));
      stub_addrs_[k] = std::move(addr);
    }
    return *stubs_[k];
  }

  // Sends one call until it has an answer of its operation: a follower's "not leader", an
  // unreachable coordinator and a passed deadline move the node to the next coordinator, and
  // INTERNAL sends the same call again. Nullopt when the time is up first.
  template <typename Call>
  std::optional<Answer> send(Call call) {
    int misses = 0;
    while (Clock::now() < until_) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + config_.deadline);
      Answer a;
      a.coordinator = current_;
      a.sent = ticks_++;
      a.status = call(stub(current_), ctx);
      a.answered = ticks_++;
      ++journal_.calls;
      if (a.status.ok()) timeline_.answered_ok();
      switch (route_of(a.status)) {
        case Route::kAnswer:
          return a;
        case Route::kSameAgain:
          ++journal_.internal;
          break;
        case Route::kElsewhere:
          ++journal_.redirected;
          current_ = (current_ + 1) % addrs_.size();
          // Once around every coordinator without a leader: a takeover needs a renewal or two.
          if (++misses % addrs_.size() == 0) std::this_thread::sleep_for(milliseconds(30));
          break;
      }
    }
    return std::nullopt;
  }

  void note_unexpected(const char* call, const grpc::Status& s) {
    ++journal_.unexpected[std::string(call) + ": " + std::to_string(s.error_code()) + " " +
                          s.error_message()];
    std::this_thread::sleep_for(milliseconds(20));
  }

  bool register_until_ok() {
    while (Clock::now() < until_) {
      auto a = send([&](v0::Coordinator::Stub& stub, grpc::ClientContext& ctx) {
        v0::RegisterNodeRequest req;
        req.set_job_id(kJob);
        req.set_node_id(config_.id);
        req.mutable_caps()->set_max_fetch_concurrency(4);
        req.mutable_caps()->set_max_inflight_bytes(1 << 20);
        v0::RegisterNodeResponse resp;
        return stub.RegisterNode(&ctx, req, &resp);
      });
      if (!a) return false;
      if (a->status.ok()) return true;
      note_unexpected("RegisterNode", a->status);
    }
    return false;
  }

  // After an answer that every call may get; false for any other.
  bool handled(const char* call, const Answer& a) {
    const grpc::Status& s = a.status;
    if (must_register(s)) {
      // Every node is a member of the frozen membership, which nothing removes it from: the
      // coordinator lost the acknowledged registration. The node registers again.
      journal_.forgotten.push_back(std::string(call) + " of " + config_.id + " by coord-" +
                                   std::to_string(a.coordinator) + " (sent " +
                                   std::to_string(a.sent) + ")");
      (void)register_until_ok();
      return true;
    }
    if (not_ready(s)) {
      std::this_thread::sleep_for(milliseconds(20));
      return true;
    }
    return false;
  }

  std::optional<Answer> send_heartbeat() {
    return send([&](v0::Coordinator::Stub& stub, grpc::ClientContext& ctx) {
      v0::HeartbeatRequest req;
      req.set_job_id(kJob);
      req.set_node_id(config_.id);
      req.set_unix_time_ms(unix_ms());
      v0::HeartbeatResponse resp;
      return stub.Heartbeat(&ctx, req, &resp);
    });
  }

  void beat() {
    auto a = send_heartbeat();
    if (!a || a->status.ok() || handled("Heartbeat", *a)) return;
    note_unexpected("Heartbeat", a->status);
  }

  void lease_more() {
    v0::RequestLeaseResponse resp;
    const std::uint32_t want = static_cast<std::uint32_t>(pick(rng_, 1, 2));
    auto a = send([&](v0::Coordinator::Stub& stub, grpc::ClientContext& ctx) {
      v0::RequestLeaseRequest req;
      req.set_job_id(kJob);
      req.set_node_id(config_.id);
      req.set_want(want);
      resp.Clear();
      return stub.RequestLease(&ctx, req, &resp);
    });
    if (!a || handled("RequestLease", *a)) return;
    if (!a->status.ok()) return note_unexpected("RequestLease", a->status);
    for (const v0::Lease& l : resp.leases()) {
      const Range range{l.range().start_id(), l.range().end_id()};
      journal_.granted.push_back(
          {l.lease_id(), config_.id, a->coordinator, range, a->sent, a->answered});
      held_.push_back({l.lease_id(), range, l.cursor()});
    }
    // A drained job, or ranges all leased out: ask again a little later.
    if (resp.leases().empty()) std::this_thread::sleep_for(milliseconds(30));
  }

  std::uint64_t next_cursor(const Held& h) const {
    const std::uint64_t span = h.range.end - h.range.start;
    const std::uint64_t step =
        std::max<std::uint64_t>(1, (span + config_.steps - 1) / config_.steps);
    return std::min(h.range.end, h.cursor + step);
  }

  void report() {
    Held& h = held_.front();
    const std::uint64_t cursor = next_cursor(h);
    auto a = send([&](v0::Coordinator::Stub& stub, grpc::ClientContext& ctx) {
      v0::ReportProgressRequest req;
      req.set_job_id(kJob);
      req.set_node_id(config_.id);
      req.set_lease_id(h.lease_id);
      req.set_cursor(cursor);
      req.set_delivered_samples(cursor - h.cursor);
      req.set_unix_time_ms(unix_ms());
      v0::ReportProgressResponse resp;
      return stub.ReportProgress(&ctx, req, &resp);
    });
    if (!a) return;
    if (a->status.ok()) return acknowledged(h, cursor, *a);
    if (a->status.error_code() == grpc::StatusCode::NOT_FOUND &&
        a->status.error_message() == "unknown lease_id") {
      // Expired and dealt again, or never kept: the node lets it go.
      ++journal_.dropped;
      held_.pop_front();
      return;
    }
    if (handled("ReportProgress", *a)) return;
    note_unexpected("ReportProgress", a->status);
    held_.pop_front();
  }

  void acknowledged(Held& h, std::uint64_t cursor, const Answer& a) {
    const Told told{h.lease_id, config_.id, a.coordinator, Range{h.range.start, cursor},
                    a.sent,     a.answered};
    journal_.consumed.push_back(told);
    h.cursor = cursor;
    if (cursor < h.range.end) return;
    journal_.completed.push_back(told);
    held_.pop_front();
  }

  Config config_;
  Rng rng_;
  const Addresses& addrs_;
  std::atomic<std::uint64_t>& ticks_;
  Timeline& timeline_;
  Clock::time_point until_;
  std::vector<std::unique_ptr<v0::Coordinator::Stub>> stubs_;
  std::vector<std::string> stub_addrs_;
  int current_;
  std::deque<Held> held_;
  Journal journal_;
};

// The coordinators of the job and the faults done to them. Lives on the test's main thread,
// which starts every process (a child dies with the thread that forked it).
class Faults {
 public:
  Faults(const Settings& settings, Rng& rng, Addresses& addrs, Timeline& timeline,
         std::string keep_dir)
      : settings_(settings),
        rng_(rng),
        addrs_(addrs),
        timeline_(timeline),
        keep_dir_(std::move(keep_dir)) {
    for (int i = 0; i < settings.coordinators; ++i) {
      Coordinator c;
      c.process = std::make_unique<CoordinatorProcess>();
      c.id = "coord-" + std::to_string(i);
      coords_.push_back(std::move(c));
    }
    if (settings.profile == Profile::kSharedOverNetwork) {
      // The job's files are all under the first coordinator's directory, as the shim sees it
      // (symbolic links resolved).
      const std::string shared = fs::canonical(at(0).process->temp_dir()).string();
      // The pause after a release stretches the lease's lock alone: the moment after it is
      // where another coordinator's attempt or save may come in, while the saves' own locks
      // would only slow every save down.
      env_ = fs_shim_env(QZ4_FS_SHIM,
                         {{"FS_SHIM_NFS_LOCK_PATH_PART", shared},
                          {"FS_SHIM_SLOW_SYNC_MS", std::to_string(settings.slow_sync_ms)},
                          {"FS_SHIM_SLOW_SYNC_PATH_PART", shared + "/ha/"},
                          {"FS_SHIM_UNLOCK_PAUSE_US", std::to_string(settings.unlock_pause_us)},
                          {"FS_SHIM_UNLOCK_PAUSE_PATH_PART", shared + "/ha/"}});
    }
  }

  ::testing::AssertionResult start_all() {
    for (int i = 0; i < size(); ++i) {
      if (auto started = start(i); !started) return started;
    }
    return ::testing::AssertionSuccess();
  }

  // Stops and kills coordinators at random moments until `until`. Stops end on time: the loop
  // wakes for the next fault or the next stop that is due, whichever comes first.
  void run(Clock::time_point until) {
    Clock::time_point next_fault = Clock::now();
    while (Clock::now() < until && failures_.empty()) {
      watch_lease();
      end_due_stops();
      restart_the_dead();
      if (Clock::now() >= next_fault) {
        fault();
        // Half the faults overlap the stops before them; after the others the nodes work
        // undisturbed for a while, so that saves are pending again when the next one comes.
        Clock::time_point from = Clock::now();
        if (chance(rng_, 0.5)) {
          for (const Coordinator& c : coords_)
            from = std::max(from, c.stopped_until.value_or(from));
        }
        const int ttl = settings_.ha_ttl_ms;
        next_fault = from + milliseconds(pick(rng_, ttl / 4, ttl));
      }
      Clock::time_point wake = std::min(next_fault, until);
      for (const Coordinator& c : coords_) {
        if (c.stopped_until) wake = std::min(wake, *c.stopped_until);
      }
      std::this_thread::sleep_until(wake);
    }
  }

  // Every coordinator runs again.
  void calm() {
    for (Coordinator& c : coords_) {
      if (c.stopped_until) {
        c.process->resume();
        back(c);
      }
      c.stopped_until.reset();
    }
    timeline_.note("every coordinator runs");
    restart_the_dead();
  }

  // Keeps every coordinator's logs, the state file and the leader-lease file in the keep dir.
  void keep_files() {
    for (int i = 0; i < size(); ++i) keep_logs(i);
    std::error_code ec;
    fs::copy_file(state_file(), keep_dir_ + "/state.json", fs::copy_options::overwrite_existing,
                  ec);
    fs::copy_file(lease_file(), keep_dir_ + "/leader_lease", fs::copy_options::overwrite_existing,
                  ec);
    put_file(keep_dir_ + "/faults.txt", timeline_.notes());
  }

  // The holders of the lease seen in the lease file during the run, by leader id and term: a
  // deleted lease file starts the terms again, so a final term of 1 does not tell that nobody took
  // the lease over.
  const std::set<std::pair<std::string, std::string>>& holders() const { return holders_; }

  std::string state_file() const { return state_path(*coords_[0].process); }
  std::string lease_file() const { return lease_path(*coords_[0].process); }
  int stops() const { return stops_; }
  int failed_starts() const { return failed_starts_; }
  int kills() const { return kills_; }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  struct Coordinator {
    std::unique_ptr<CoordinatorProcess> process;
    std::string id;
    std::optional<Clock::time_point> stopped_until;
    // Its absence from the timeline while it is stopped, or killed and not serving again yet.
    std::optional<std::size_t> absence;
    int runs = 0;
  };

  int size() const { return static_cast<int>(coords_.size()); }
  Coordinator& at(int i) { return coords_[static_cast<std::size_t>(i)]; }

  std::vector<std::string> args(int i) {
    const Settings& s = settings_;
    std::vector<std::string> a = {
        "--manifest-hash", kHash, "--dev-total-samples", std::to_string(s.blocks * kBlockSize),
        "--dev-block-size", std::to_string(kBlockSize), "--world-size", std::to_string(s.nodes),
        "--lease-ttl-ms", std::to_string(s.lease_ttl_ms), "--lease-log-path", "none",
        "--ha-lease-ttl-ms", std::to_string(s.ha_ttl_ms), "--ha-renew-interval-ms",
        std::to_string(s.renew_ms), "--ha-leader-id", at(i).id,
        // Every coordinator shares the first one's root, and so the
        // state file and the leader lease.
        "--manifest-store-root", at(0).process->store_root()};
    return a;
  }

  ::testing::AssertionResult start(int i) {
    Coordinator& c = at(i);
    auto started = c.process->start(args(i), env_);
    if (started) {
      addrs_.set(i, c.process->addr());
      ++c.runs;
      back(c);
      timeline_.note(c.id + " serves on " + c.process->addr() + " (run " + std::to_string(c.runs) +
                     ", process " + std::to_string(c.process->pid()) + ")");
    }
    return started;
  }

  // `c`, just stopped or killed, is away from now on: whether it holds the leader lease's lock
  // and, when the lease names it, until when the lease is valid. Returns whether it is in the lock.
  bool away(Coordinator& c, int i) {
    if (c.absence) return false;
    const bool in_lock = c.process->pid() > 0 && holds_lease_lock(c.process->pid());
    std::optional<Clock::time_point> lease_until;
    const std::string lease = file_text(lease_file());
    if (lease_field(lease, "leader_id") == c.id) {
      const std::uint64_t expires = lease_expiry(lease);
      const std::uint64_t now = unix_ms();
      if (expires > now) lease_until = Clock::now() + milliseconds(expires - now);
    }
    c.absence = timeline_.away(i, in_lock, lease_until);
    return in_lock;
  }
  void back(Coordinator& c) {
    if (c.absence) timeline_.back(*c.absence);
    c.absence.reset();
  }

  // Whether process `pid` holds an exclusive flock on the leader lease's directory or on a file
  // in it, as /proc/locks tells ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF").
  bool holds_lease_lock(pid_t pid) const {
    std::set<std::string> files;
    const auto add = [&files](const fs::path& p) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) return;
      char id[64];
      std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                    static_cast<unsigned long>(st.st_ino));
      files.insert(id);
    };
    const fs::path dir = fs::path(lease_file()).parent_path();
    add(dir);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) add(e.path());
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string slot, type, kind, mode, owner, file;
      // Waiters' lines have "->" in the type's place.
      if (fields >> slot >> type >> kind >> mode >> owner >> file && type == "FLOCK" &&
          mode == "WRITE" && owner == std::to_string(pid) && files.contains(file)) {
        return true;
      }
    }
    return false;
  }

  // The index of the coordinator the leader-lease file names; a random one when it names none.
  // The leader id the lease file names now, noted among the holders seen.
  std::string watch_lease() {
    const std::string lease = file_text(lease_file());
    const std::string id = lease_field(lease, "leader_id");
    if (!id.empty()) holders_.emplace(id, lease_field(lease, "term"));
    return id;
  }

  int leader() {
    const std::string id = watch_lease();
    for (int i = 0; i < size(); ++i) {
      if (at(i).id == id) return i;
    }
    return pick(rng_, 0, size() - 1);
  }

  // True while `c` writes a save of its own: the temporary file named with its process id exists.
  bool saving(const Coordinator& c) const {
    const std::string prefix =
        fs::path(state_file()).filename().string() + "." + std::to_string(c.process->pid()) + ".";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(state_file()).parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".tmp")) return true;
    }
    return false;
  }

  // One fault: mostly stops of the leader, alone or with every other coordinator, and now and
  // then a stop of any coordinator or a kill.
  void fault() {
    const int ttl = settings_.ha_ttl_ms;
    const double roll = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (roll < 0.25) {
      stop(leader(), pick(rng_, ttl * 3 / 10, ttl * 2));
    } else if (roll < 0.6) {
      stand_still();
    } else if (roll < 0.72) {
      stop(pick(rng_, 0, size() - 1), pick(rng_, ttl * 3 / 10, ttl * 2));
    } else if (roll < 0.8) {
      delete_lease();
    } else if (const int i = pick(rng_, 0, size() - 1); at(i).stopped_until) {
      return;
    } else if (roll < 0.88) {
      kill_and_restart(i);
    } else if (roll < 0.95) {
      // Now and then a supervisor's restart loop: several failed start-ups in a row.
      kill_and_restart(i, chance(rng_, 0.7) ? 1 : pick(rng_, 2, 5));
    }
  }

  // The leader-lease file goes, as when an operator deletes it; half the time twice within one
  // renewal interval, so that the lease may be acquired under term 1 by one coordinator and
  // then by another.
  void delete_lease() {
    std::error_code ec;
    fs::remove(lease_file(), ec);
    timeline_.note("delete the leader lease");
    if (chance(rng_, 0.5)) {
      std::this_thread::sleep_for(milliseconds(pick(rng_, 0, settings_.renew_ms)));
      fs::remove(lease_file(), ec);
      timeline_.note("delete the leader lease again");
    }
  }

  // Every coordinator stands still, the leader in the middle of a save; the leader runs again
  // first, past its lease's lifetime, with nobody else leading: it takes its own lease again
  // under a new term while the callers of its pending saves wait.
  void stand_still() {
    const int lead = leader();
    const int ttl = settings_.ha_ttl_ms;
    const int ms = pick(rng_, ttl, ttl * 3 / 2);
    if (!stop(lead, ms)) return;
    for (int i = 0; i < size(); ++i) {
      if (i != lead) stop(i, ms + pick(rng_, 50, ttl / 2));
    }
  }

  // Stops coordinator `i` for `ms`, preferably while it writes a save: a leader stopped then has
  // callers waiting for saves when it runs again. False when it was stopped already.
  bool stop(int i, int ms) {
    Coordinator& c = at(i);
    if (c.stopped_until) return false;
    for (int attempt = 0; attempt < 40; ++attempt) {
      c.process->pause();
      if (saving(c)) break;
      c.process->resume();
      std::this_thread::sleep_for(std::chrono::microseconds(pick(rng_, 0, 1500)));
    }
    c.process->pause();
    c.stopped_until = Clock::now() + milliseconds(ms);
    const bool in_lock = away(c, i);
    ++stops_;
    timeline_.note("stop " + c.id + " for " + std::to_string(ms) + " ms" +
                   (in_lock ? ", in the lease's lock" : ""));
    return true;
  }

  // Lets the stops that are due go on, earliest first; one in ten is killed instead.
  void end_due_stops() {
    std::vector<int> due;
    for (int i = 0; i < size(); ++i) {
      if (at(i).stopped_until && *at(i).stopped_until <= Clock::now()) due.push_back(i);
    }
    std::sort(due.begin(), due.end(),
              [this](int a, int b) { return *at(a).stopped_until < *at(b).stopped_until; });
    for (const int i : due) {
      at(i).stopped_until.reset();
      if (chance(rng_, 0.1)) {
        kill_and_restart(i);
      } else {
        at(i).process->resume();
        back(at(i));
        timeline_.note("resume " + at(i).id);
      }
    }
  }

  // Coordinators that ended by themselves: a failure of the coordinator, kept and restarted.
  void restart_the_dead() {
    for (int i = 0; i < size(); ++i) {
      if (at(i).stopped_until || at(i).process->running()) continue;
      failures_.push_back(at(i).id + " ended by itself (run " + std::to_string(at(i).runs) +
                          "); its logs are in " + keep_dir_);
      kill_and_restart(i);
    }
  }

  // Kills coordinator `i` and starts it again, after `failed_starts` start-ups that fail once
  // they made their lease attempt: told to serve on a port in use, they exit with status 1.
  void kill_and_restart(int i, int failed_starts = 0) {
    Coordinator& c = at(i);
    c.process->kill();
    c.stopped_until.reset();
    // Away from now on, its locks gone with it, a stopped one's too.
    back(c);
    (void)away(c, i);
    ++kills_;
    timeline_.note("kill " + c.id);
    keep_logs(i);
    for (int k = 0; k < failed_starts; ++k) fail_to_start(i, k);
    if (auto started = start(i); !started) {
      failures_.push_back(c.id + " did not start again: " + std::string(started.message()));
    }
  }

  // Runs coordinator `i` once with its own arguments but a port in use. The start-up makes its
  // lease attempt, then fails to serve: it exits with status 1 and leaves no lease under its id
  // that other coordinators must wait for.
  void fail_to_start(int i, int k) {
    const Coordinator& c = at(i);
    std::vector<std::string> a = args(i);
    a.insert(a.end(), {"--addr", busy_.addr()});
    const std::string before = file_text(lease_file());
    const RunResult run = c.process->run_to_completion(a, env_, std::chrono::seconds(30));
    const std::string after = file_text(lease_file());
    ++failed_starts_;
    const std::string stem = keep_dir_ + "/" + c.id + ".run-" + std::to_string(c.runs) +
                             ".failed-start-" + std::to_string(k);
    put_file(stem + ".out", run.out);
    put_file(stem + ".err", run.err);
    timeline_.note(c.id + " start-up on a port in use ended with status " +
                   std::to_string(run.exit_status));
    if (run.exit_status != 1 || run.err.find("in use") == std::string::npos) {
      failures_.push_back(c.id + " started on a port in use ended with status " +
                          std::to_string(run.exit_status) + ", not 1 for the port; its logs are " +
                          stem + ".{out,err}");
      return;
    }
    // Only the start-up can have written a lease under this id meanwhile.
    if (after != before && lease_field(after, "leader_id") == c.id &&
        lease_expiry(after) > unix_ms()) {
      failures_.push_back(c.id + "'s start-up that failed to serve left the lease it took held:\n" +
                          after + "its logs are " + stem + ".{out,err}");
    }
  }

  // The logs of coordinator `i`'s current run, which its next start overwrites.
  void keep_logs(int i) {
    const std::string stem = keep_dir_ + "/" + at(i).id + ".run-" + std::to_string(at(i).runs);
    put_file(stem + ".out", at(i).process->log());
    put_file(stem + ".err", at(i).process->err());
  }

  const Settings& settings_;
  Rng& rng_;
  Addresses& addrs_;
  Timeline& timeline_;
  std::string keep_dir_;
  // The variables every coordinator runs with.
  Env env_;
  std::vector<Coordinator> coords_;
  std::vector<std::string> failures_;
  int stops_ = 0;
  int kills_ = 0;
  int failed_starts_ = 0;
  std::set<std::pair<std::string, std::string>> holders_;
  BusyPort busy_;
};

// The first `limit` lines of a list, and how many were left off.
std::string listing(const char* title, const std::vector<std::string>& lines,
                    std::size_t limit = 20) {
  std::ostringstream out;
  out << "  " << title << ": " << lines.size() << "\n";
  for (std::size_t i = 0; i < lines.size() && i < limit; ++i) out << "    " << lines[i] << "\n";
  if (lines.size() > limit) out << "    ... and " << lines.size() - limit << " more\n";
  return out.str();
}

std::string counts(const Journal& j, const Faults& f, const std::string& term) {
  std::ostringstream out;
  out << "  " << j.calls << " calls, " << j.granted.size() << " leases granted, "
      << j.consumed.size() << " progress reports acknowledged, " << j.completed.size()
      << " completions acknowledged, " << j.redirected << " redirected, " << j.internal
      << " INTERNAL answers sent again, " << j.dropped << " leases dropped as unknown; "
      << f.stops() << " stops, " << f.kills() << " kills, " << f.failed_starts()
      << " start-ups failed on a port in use, final leader term " << term << "\n";
  for (const auto& [what, n] : j.unexpected)
    out << "    other answer x" << n << ": " << what << "\n";
  return out.str();
}

// Runs a function when it goes out of scope.
class KeepOrRemove {
 public:
  explicit KeepOrRemove(std::function<void()> f) : f_(std::move(f)) {}
  ~KeepOrRemove() { f_(); }
  KeepOrRemove(const KeepOrRemove&) = delete;
  KeepOrRemove& operator=(const KeepOrRemove&) = delete;

 private:
  std::function<void()> f_;
};

std::string make_keep_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qz4-chaos-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return "/tmp";
  return templ;
}

// Nodes that wait for a stopped coordinator longer than any stop lasts are the ones told OK by
// a leader that stood still; the others (one in three) give up within half a leader-lease
// lifetime and drive the takeover meanwhile.
milliseconds call_deadline(const Settings& s, int node) {
  return node % 3 != 2 ? milliseconds(2 * s.ha_ttl_ms + 3000) : milliseconds(s.ha_ttl_ms / 2);
}

// The longest the job may go without an OK answer to any node while it can be served (see
// Timeline::unservable). Once it can be served again, an OK answer waits at most for a running
// coordinator's next lease attempt to take the lease over (the renewal interval, a bounded wait
// for the lease's lock and the lease file's syncs), for the node with the short call deadline to
// find the new leader (it waits half a lifetime at each stopped coordinator on its way round: a
// lifetime with three coordinators) and for the new leader's first save. Nodes with the long
// deadline may meanwhile wait for a stopped coordinator for longer than any bound: the job is
// judged by its fastest node. That is under two lifetimes; the third lifetime and a second more
// are for a busy machine and a disk that syncs slowly.
milliseconds stall_bound(const Settings& s) { return milliseconds(3 * s.ha_ttl_ms + 1000); }

std::string describe(const Timeline::Stall& stall, const Timeline& timeline, milliseconds bound) {
  const auto ms = [](Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<milliseconds>(d).count()) + " ms";
  };
  return "longest stall " + ms(stall.counted) + " (bound " + ms(bound) + "): no OK answer from " +
         timeline.at(stall.from) + " to " + timeline.at(stall.to) + ", of which " +
         ms(stall.unservable) + " unservable";
}

// One run: every acknowledged completion is in the state the last leader stores, no lease id is
// granted twice, no interval a node was told it consumed is leased again and no acknowledged
// registration is forgotten, whatever the coordinators went through; no node was given an
// answer it does not expect, and the job never stalled while it could be served.
void run_chaos(Profile profile) {
  const std::uint64_t seed = seed_of_run();
  Rng rng(seed);
  const Settings settings = draw_settings(rng, seed, profile);
  std::cout << "chaos: " << settings.describe() << std::endl;
  SCOPED_TRACE(settings.describe());

  const std::string keep_dir = make_keep_dir();
  Addresses addrs(settings.coordinators);
  Timeline timeline(settings.coordinators);
  Faults faults(settings, rng, addrs, timeline, keep_dir);
  // However the run ends: QZ4_E2E_CHAOS_KEEP (any value) keeps the logs of a run that passed too.
  const KeepOrRemove keep_or_remove([&] {
    if (::testing::Test::HasFailure() || std::getenv("QZ4_E2E_CHAOS_KEEP") != nullptr) {
      faults.keep_files();
      std::cout << "chaos: logs and files kept in " << keep_dir << std::endl;
    } else {
      std::error_code ec;
      fs::remove_all(keep_dir, ec);
    }
  });
  ASSERT_TRUE(faults.start_all());

  std::atomic<std::uint64_t> ticks{0};
  const Clock::time_point began = Clock::now();
  const Clock::time_point until = began + settings.chaos;
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < settings.nodes; ++i) {
    nodes.push_back(std::make_unique<Node>(Node::Config{"node-" + std::to_string(i), rng(),
                                                        call_deadline(settings, i), settings.steps},
                                           addrs, ticks, timeline, until));
  }
  {
    std::vector<std::jthread> threads;
    for (auto& n : nodes) threads.emplace_back([&n] { n->run(); });
    faults.run(until);
    faults.calm();
  }

  Journal all;
  for (const auto& n : nodes) all.merge(n->journal());
  std::string term = lease_field(file_text(faults.lease_file()), "term");
  const Timeline::Stall stall = timeline.longest_stall(began, until);
  const milliseconds bound = stall_bound(settings);
  const std::string stalled = describe(stall, timeline, bound);
  std::cout << "chaos:" << counts(all, faults, term) << "chaos: " << stalled << std::endl;
  EXPECT_TRUE(faults.failures().empty()) << ::testing::PrintToString(faults.failures());
  EXPECT_TRUE(all.unexpected.empty())
      << "the nodes were given answers they did not expect (" << settings.describe() << "):\n"
      << counts(all, faults, term) << "  logs and files: " << keep_dir;
  const milliseconds ttl(settings.ha_ttl_ms);
  EXPECT_LE(stall.counted, bound) << "the job stalled (" << settings.describe() << "): " << stalled
                                  << "\n  what the faults did from two lifetimes before:\n"
                                  << timeline.notes(stall.from - 2 * ttl, stall.to)
                                  << "  logs and files: " << keep_dir;
  EXPECT_GT(all.completed.size(), 0u) << "the job made no progress";
  EXPECT_GT(faults.holders().size(), 1u) << "no takeover happened";

  // One coordinator leads again and saves once more: its state file then holds all it keeps.
  Node last({"node-0", rng(), milliseconds(5000), settings.steps}, addrs, ticks, timeline,
            Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(last.save_once()) << "no coordinator led after the faults; logs in " << keep_dir;
  const nlohmann::json stored = nlohmann::json::parse(file_text(faults.state_file()));
  term = lease_field(file_text(faults.lease_file()), "term");
  const std::vector<std::string> lost = lost_completions(all, completed_in(stored));
  const std::vector<std::string> repeated = repeated_lease_ids(all);
  const std::vector<std::string> overlaps = redelivered(all);
  const bool broken =
      !lost.empty() || !repeated.empty() || !overlaps.empty() || !all.forgotten.empty();
  EXPECT_FALSE(broken) << "what the nodes were told OK does not hold (" << settings.describe()
                       << "):\n"
                       << counts(all, faults, term)
                       << listing("acknowledged completions missing from the stored state", lost)
                       << listing("lease ids granted more than once", repeated)
                       << listing("acknowledged intervals leased again", overlaps)
                       << listing("acknowledged registrations forgotten", all.forgotten)
                       << "  logs and files: " << keep_dir;
}

TEST(Chaos, AcknowledgedWorkSurvivesStopsAndKillsOfCoordinators) { run_chaos(Profile::kLocalDisk); }

// The same faults where the job's directory is shared over the network. A coordinator that locks
// exclusively through a descriptor open for reading only never leads there: the job stalls.
TEST(Chaos, AcknowledgedWorkSurvivesAFileSystemSharedOverTheNetwork) {
  run_chaos(Profile::kSharedOverNetwork);
}

}  // namespace
}  // namespace qz4::e2e
