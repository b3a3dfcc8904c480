// qz4-echo-server: the limit the coordinator's call rate is measured against. It serves the four
// methods that qz4-load-gen calls on the same gRPC stack as the coordinator (a callback generic
// service, the request stream read to its end), and answers each at once from the reactor with a
// fixed reply: a ready job, one lease, empty acknowledgements. No state, no disk.
//
//   qz4-echo-server --addr 127.0.0.1:50052 [--seconds 60]
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "qz4/v0/coordinator.pb.h"

namespace {

std::map<std::string, std::string, std::less<>> canned_replies() {
  qz4::v0::RegisterNodeResponse reg;
  reg.set_job_ready(true);
  reg.set_world_size(64);
  qz4::v0::RequestLeaseResponse lease;
  qz4::v0::Lease* l = lease.add_leases();
  l->set_lease_id("lease-0");
  l->mutable_range()->set_start_id(0);
  l->mutable_range()->set_end_id(16);
  return {
      {"/qz4.v0.Coordinator/RegisterNode", reg.SerializeAsString()},
      {"/qz4.v0.Coordinator/RequestLease", lease.SerializeAsString()},
      {"/qz4.v0.Coordinator/ReportProgress", ""},
      {"/qz4.v0.Coordinator/Heartbeat", ""},
  };
}

class EchoReactor : public grpc::ServerGenericBidiReactor {
 public:
  explicit EchoReactor(const std::string* reply) : reply_(reply) { StartRead(&in_); }

  void OnReadDone(bool ok) override {
    if (ok) {
      in_.Clear();
      StartRead(&in_);
      return;
    }
    if (reply_ == nullptr) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    grpc::Slice slice(*reply_);
    out_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  const std::string* reply_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
};

class EchoService : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    auto it = replies_.find(ctx->method());
    return new EchoReactor(it == replies_.end() ? nullptr : &it->second);
  }

 private:
  const std::map<std::string, std::string, std::less<>> replies_ = canned_replies();
};

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:50052";
  long seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--addr") {
      addr = argv[i + 1];
    } else if (flag == "--seconds") {
      seconds = std::stol(argv[i + 1]);
    }
  }
  if (!addr.starts_with("127.") && !addr.starts_with("[::1]:")) {
    std::fprintf(stderr, "refusing %s: serves loopback addresses only\n", addr.c_str());
    return 2;
  }
  EchoService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(addr, grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "cannot serve on %s\n", addr.c_str());
    return 1;
  }
  // Ends by itself, like every load tool of this folder.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  server->Shutdown();
  return 0;
}
