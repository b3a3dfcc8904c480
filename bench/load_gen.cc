// qz4-load-gen: drives a running coordinator with simulated nodes and reports the calls per
// second and the latency of each method.
//
// Every node is a thread with a channel (and so a connection) of its own. It registers, then
// until the time is up: RequestLease, ReportProgress to the end of each granted range (after
// --progress-steps partial reports that advance its cursor), and a Heartbeat every
// --heartbeat-every rounds. Only loopback addresses are accepted; the run ends by itself after
// --seconds. --addr may list several coordinators of one job, separated by commas: a node moves
// on to the next one when its call is answered "not leader ...", or not at all.
//
//   qz4-load-gen --addr 127.0.0.1:50051 --nodes 64 --seconds 10 --want 1 --progress-steps 0
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "qz4/v0/coordinator.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using qz4::v0::Coordinator;

constexpr char kJobId[] = "load-gen";
constexpr auto kCallTimeout = std::chrono::seconds(10);

struct Config {
  std::vector<std::string> addrs = {"127.0.0.1:50051"};
  std::uint32_t nodes = 64;
  std::uint32_t seconds = 10;
  std::uint32_t want = 1;
  // Partial reports per lease before the one that completes it.
  std::uint32_t progress_steps = 0;
  // A Heartbeat after every this many rounds of RequestLease and ReportProgress.
  std::uint32_t heartbeat_every = 1;
};

enum Method { kRegister, kRequestLease, kReportProgress, kHeartbeat, kMethodCount };
constexpr const char* kMethodNames[kMethodCount] = {"RegisterNode", "RequestLease",
                                                    "ReportProgress", "Heartbeat"};

// One thread's record; merged after the run, so recording takes no lock.
struct Samples {
  std::vector<std::uint32_t> micros[kMethodCount];
  std::uint64_t errors[kMethodCount] = {};
  std::uint64_t leases_completed = 0;
  std::uint64_t not_ready = 0;
};

template <typename T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// span * k / parts without overflow (k <= parts).
std::uint64_t share(std::uint64_t span, std::uint64_t k, std::uint64_t parts) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(span) * k / parts);
}

// Load goes only to this machine.
bool is_loopback(std::string_view addr) {
  return addr.starts_with("127.") || addr.starts_with("[::1]:") || addr.starts_with("localhost:");
}

void usage(const char* prog) {
  std::fprintf(stderr,
               "usage: %s [--addr 127.0.0.1:50051[,...]] [--nodes 64] [--seconds 10] [--want 1]\n"
               "          [--progress-steps 0] [--heartbeat-every 1]\n"
               "The coordinator's --world-size should equal --nodes so that the barrier opens.\n",
               prog);
}

std::optional<Config> parse_args(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "-h" || flag == "--help" || i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    std::optional<std::uint32_t> n;
    if (flag == "--addr") {
      c.addrs.clear();
      for (std::size_t from = 0; from <= value.size();) {
        const std::size_t comma = std::min(value.find(',', from), value.size());
        c.addrs.emplace_back(value.substr(from, comma - from));
        from = comma + 1;
      }
      continue;
    }
    n = parse_number<std::uint32_t>(value);
    if (!n) return std::nullopt;
    if (flag == "--progress-steps") {
      c.progress_steps = *n;
      continue;
    }
    if (*n == 0) return std::nullopt;
    if (flag == "--nodes") {
      c.nodes = *n;
    } else if (flag == "--seconds") {
      c.seconds = *n;
    } else if (flag == "--want") {
      c.want = *n;
    } else if (flag == "--heartbeat-every") {
      c.heartbeat_every = *n;
    } else {
      return std::nullopt;
    }
  }
  return c;
}

class Node {
 public:
  Node(const Config& config, std::uint32_t index, Samples* samples)
      : config_(config), node_id_("node-" + std::to_string(index)), samples_(samples) {
    grpc::ChannelArguments args;
    // A connection per node, as separate agent processes would have.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    for (const std::string& addr : config.addrs) {
      stubs_.push_back(Coordinator::NewStub(
          grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args)));
    }
  }

  void run(Clock::time_point start_after, Clock::time_point stop_at) {
    std::this_thread::sleep_until(start_after);
    // A coordinator that does not lead yet (or another one of several), or whose port does not
    // answer yet, is waited for.
    while (!register_node()) {
      if (!last_elsewhere_ || Clock::now() >= stop_at) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::uint64_t round = 1; Clock::now() < stop_at; ++round) {
      qz4::v0::RequestLeaseResponse leases;
      if (!request_lease(&leases)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no busy loop on failure
        continue;
      }
      for (const qz4::v0::Lease& l : leases.leases()) {
        if (report_progress(l)) ++samples_->leases_completed;
      }
      if (round % config_.heartbeat_every == 0) heartbeat();
      if (leases.leases_size() == 0) {
        // Nothing to hand out (or the barrier is still closed): wait as the coordinator asks.
        const auto wait =
            std::chrono::milliseconds(std::clamp<std::uint32_t>(leases.wait_ms(), 1, 50));
        std::this_thread::sleep_for(std::min<Clock::duration>(wait, stop_at - Clock::now()));
      }
    }
  }

 private:
  // Runs one call, records its latency, and counts a failure.
  template <typename Fn>
  grpc::Status timed(Method m, Fn&& call) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
    const auto t0 = Clock::now();
    grpc::Status s = call(ctx, *stubs_[at_]);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
    samples_->micros[m].push_back(
        static_cast<std::uint32_t>(std::min<std::int64_t>(us.count(), UINT32_MAX)));
    if (!s.ok()) ++samples_->errors[m];
    // Another coordinator may lead now.
    last_elsewhere_ = (s.error_code() == grpc::StatusCode::FAILED_PRECONDITION &&
                       s.error_message().starts_with("not leader")) ||
                      s.error_code() == grpc::StatusCode::UNAVAILABLE ||
                      s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
    if (last_elsewhere_) at_ = (at_ + 1) % stubs_.size();
    return s;
  }

  bool register_node() {
    qz4::v0::RegisterNodeRequest req;
    req.set_job_id(kJobId);
    req.set_node_id(node_id_);
    req.mutable_caps()->set_max_fetch_concurrency(8);
    qz4::v0::RegisterNodeResponse resp;
    grpc::Status s = timed(kRegister, [&](grpc::ClientContext& ctx, Coordinator::Stub& stub) {
      return stub.RegisterNode(&ctx, req, &resp);
    });
    if (!s.ok() && !last_elsewhere_) {
      std::fprintf(stderr, "%s: RegisterNode failed: %d %s\n", node_id_.c_str(), s.error_code(),
                   s.error_message().c_str());
    }
    return s.ok();
  }

  bool request_lease(qz4::v0::RequestLeaseResponse* resp) {
    qz4::v0::RequestLeaseRequest req;
    req.set_job_id(kJobId);
    req.set_node_id(node_id_);
    req.set_want(config_.want);
    grpc::Status s = timed(kRequestLease, [&](grpc::ClientContext& ctx, Coordinator::Stub& stub) {
      return stub.RequestLease(&ctx, req, resp);
    });
    if (s.error_message().starts_with("job not ready")) {
      // The barrier has not opened yet: a wait, not a failure.
      --samples_->errors[kRequestLease];
      ++samples_->not_ready;
      resp->Clear();
      resp->set_wait_ms(10);
      return true;
    }
    return s.ok();
  }

  // The partial reports spread the cursor evenly over the range; the last report completes it.
  bool report_progress(const qz4::v0::Lease& lease) {
    const std::uint64_t from = lease.cursor();
    const std::uint64_t end = lease.range().end_id();
    const std::uint64_t steps = config_.progress_steps;
    std::uint64_t reported = from;
    for (std::uint64_t k = 1; k <= steps; ++k) {
      const std::uint64_t cursor = from + share(end - from, k, steps + 1);
      if (!report_one(lease, cursor, cursor - reported)) return false;
      reported = cursor;
    }
    return report_one(lease, end, end - reported);
  }

  bool report_one(const qz4::v0::Lease& lease, std::uint64_t cursor, std::uint64_t delivered) {
    qz4::v0::ReportProgressRequest req;
    req.set_job_id(kJobId);
    req.set_node_id(node_id_);
    req.set_lease_id(lease.lease_id());
    req.set_cursor(cursor);
    req.set_delivered_samples(delivered);
    req.set_unix_time_ms(qz4::core::unix_time_ms());
    qz4::v0::ReportProgressResponse resp;
    return timed(kReportProgress,
                 [&](grpc::ClientContext& ctx, Coordinator::Stub& stub) {
                   return stub.ReportProgress(&ctx, req, &resp);
                 })
        .ok();
  }

  void heartbeat() {
    qz4::v0::HeartbeatRequest req;
    req.set_job_id(kJobId);
    req.set_node_id(node_id_);
    req.set_unix_time_ms(qz4::core::unix_time_ms());
    req.mutable_stats()->set_inflight_bytes(1 << 20);
    req.mutable_stats()->set_effective_want(config_.want);
    qz4::v0::HeartbeatResponse resp;
    timed(kHeartbeat, [&](grpc::ClientContext& ctx, Coordinator::Stub& stub) {
      return stub.Heartbeat(&ctx, req, &resp);
    });
  }

  const Config& config_;
  std::string node_id_;
  Samples* samples_;
  std::vector<std::unique_ptr<Coordinator::Stub>> stubs_;
  std::size_t at_ = 0;  // the coordinator called now
  // The last call was answered "not leader", or not at all.
  bool last_elsewhere_ = false;
};

double percentile_ms(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k =
      std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Config> config = parse_args(argc, argv);
  if (!config) {
    usage(argv[0]);
    return 2;
  }
  std::string addrs;
  for (const std::string& addr : config->addrs) {
    if (!is_loopback(addr)) {
      std::fprintf(stderr, "refusing %s: load is only sent to loopback addresses\n", addr.c_str());
      return 2;
    }
    addrs += (addrs.empty() ? "" : ",") + addr;
  }

  std::vector<Samples> samples(config->nodes);
  std::vector<std::unique_ptr<Node>> nodes;
  nodes.reserve(config->nodes);
  for (std::uint32_t i = 0; i < config->nodes; ++i) {
    nodes.push_back(std::make_unique<Node>(*config, i, &samples[i]));
  }
  // Let every thread exist before the first call, so registration is a burst like a job start.
  const auto start = Clock::now() + std::chrono::milliseconds(100);
  const auto stop = start + std::chrono::seconds(config->seconds);
  std::vector<std::thread> threads;
  threads.reserve(config->nodes);
  for (auto& n : nodes) threads.emplace_back([&n, start, stop] { n->run(start, stop); });
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  Samples total;
  for (Samples& s : samples) {
    for (int m = 0; m < kMethodCount; ++m) {
      total.micros[m].insert(total.micros[m].end(), s.micros[m].begin(), s.micros[m].end());
      total.errors[m] += s.errors[m];
    }
    total.leases_completed += s.leases_completed;
    total.not_ready += s.not_ready;
  }

  std::printf("addr=%s nodes=%u want=%u progress_steps=%u heartbeat_every=%u seconds=%.2f\n",
              addrs.c_str(), config->nodes, config->want, config->progress_steps,
              config->heartbeat_every, elapsed);
  std::printf("%-15s %10s %10s %9s %9s %8s\n", "method", "calls", "calls/s", "p50_ms", "p99_ms",
              "errors");
  std::uint64_t all = 0;
  std::uint64_t failed = 0;
  for (int m = 0; m < kMethodCount; ++m) {
    auto& v = total.micros[m];
    all += v.size();
    failed += total.errors[m];
    const double rate = static_cast<double>(v.size()) / elapsed;
    const double p50 = percentile_ms(v, 0.50);
    const double p99 = percentile_ms(v, 0.99);
    std::printf("%-15s %10zu %10.0f %9.3f %9.3f %8llu\n", kMethodNames[m], v.size(), rate, p50, p99,
                static_cast<unsigned long long>(total.errors[m]));
  }
  std::printf("%-15s %10llu %10.0f %29llu\n", "all", static_cast<unsigned long long>(all),
              static_cast<double>(all) / elapsed, static_cast<unsigned long long>(failed));
  std::printf("leases_completed=%llu barrier_waits=%llu\n",
              static_cast<unsigned long long>(total.leases_completed),
              static_cast<unsigned long long>(total.not_ready));
  return 0;
}
