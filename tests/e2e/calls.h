// Short forms of the typed Coordinator calls that the end-to-end tests make again and again.
#pragma once

#include <grpcpp/client_context.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "qz4/v0/coordinator.grpc.pb.h"

namespace qz4::e2e {

// Each call helper below sends this job id, so tests that combine them act on one job.
inline constexpr char kJob[] = "job-1";

// Keeps the status next to the response, so a test can check failures as well as content. Look at
// `msg` only when `status` is OK.
template <typename Resp>
struct Reply {
  grpc::Status status;
  Resp msg;
};

// Uses the wall clock, because the value is sent as Unix time; a steady clock has no fixed epoch.
inline std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Every call carries a deadline so that a hung server fails the test instead of stalling it.
inline void set_deadline(grpc::ClientContext& ctx) {
  // The deadline is an absolute point in time, so it is set just before the call. A ClientContext
  // serves a single call, which is why each helper makes its own.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
}

// Registers with fixed caps, four concurrent fetches and 1 << 20 = 1048576 bytes in flight; the
// other caps fields stay at their defaults.
inline Reply<v0::RegisterNodeResponse> register_node(v0::Coordinator::Stub& stub,
                                                     const std::string& node_id) {
  v0::RegisterNodeRequest req;
  req.set_job_id(kJob);
  req.set_node_id(node_id);
  req.mutable_caps()->set_max_fetch_concurrency(4);
  req.mutable_caps()->set_max_inflight_bytes(1 << 20);
  grpc::ClientContext ctx;
  set_deadline(ctx);
  Reply<v0::RegisterNodeResponse> r;
  r.status = stub.RegisterNode(&ctx, req, &r.msg);
  return r;
}

inline Reply<v0::RequestLeaseResponse> request_lease(v0::Coordinator::Stub& stub,
                                                     const std::string& node_id,
                                                     std::uint32_t want) {
  v0::RequestLeaseRequest req;
  req.set_job_id(kJob);
  req.set_node_id(node_id);
  req.set_want(want);
  grpc::ClientContext ctx;
  set_deadline(ctx);
  Reply<v0::RequestLeaseResponse> r;
  r.status = stub.RequestLease(&ctx, req, &r.msg);
  return r;
}

// Reports the current time and always one delivered sample, whatever the cursor; delivered_bytes
// stays 0. The response is dropped and only the status returned.
inline grpc::Status report_progress(v0::Coordinator::Stub& stub, const std::string& node_id,
                                    const std::string& lease_id, std::uint64_t cursor) {
  v0::ReportProgressRequest req;
  req.set_job_id(kJob);
  req.set_node_id(node_id);
  req.set_lease_id(lease_id);
  req.set_cursor(cursor);
  req.set_delivered_samples(1);
  req.set_unix_time_ms(unix_ms());
  grpc::ClientContext ctx;
  set_deadline(ctx);
  v0::ReportProgressResponse resp;
  return stub.ReportProgress(&ctx, req, &resp);
}

// Unlike report_progress, the time comes from the caller, so a test can send any timestamp.
inline grpc::Status heartbeat(v0::Coordinator::Stub& stub, const std::string& node_id,
                              std::uint64_t unix_time_ms, const v0::NodeStats* stats = nullptr) {
  v0::HeartbeatRequest req;
  req.set_job_id(kJob);
  req.set_node_id(node_id);
  req.set_unix_time_ms(unix_time_ms);
  // A null pointer leaves stats absent, while a pointer to an empty NodeStats sends it as present.
  if (stats != nullptr) *req.mutable_stats() = *stats;
  grpc::ClientContext ctx;
  set_deadline(ctx);
  v0::HeartbeatResponse resp;
  return stub.Heartbeat(&ctx, req, &resp);
}

inline Reply<v0::GetJobSnapshotResponse> job_snapshot(v0::Coordinator::Stub& stub) {
  v0::GetJobSnapshotRequest req;
  req.set_job_id(kJob);
  grpc::ClientContext ctx;
  set_deadline(ctx);
  Reply<v0::GetJobSnapshotResponse> r;
  r.status = stub.GetJobSnapshot(&ctx, req, &r.msg);
  return r;
}

}  // namespace qz4::e2e
