#include "server/coordinator_server.h"

#include <arpa/inet.h>
#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/io_error.h"
#include "server/message_limits.h"
#include "wire/decode.h"

namespace qz4::server {

namespace {

using coordinator::CoordinatorSvc;
using google::protobuf::Message;

// One row of the method table: how to make the request message and run the operation.
struct Route {
  std::string_view path;
  bool streaming;
  // A mutating call's reply waits for the durable save that covers its change.
  bool mutating;
  std::function<std::unique_ptr<Message>()> make_request;
  // Unary: fills `reply` with the response message. Streaming: fills `bytes` with the manifest.
  // Mutating: also learns in `made` what the call changed.
  std::function<grpc::Status(CoordinatorSvc&, const Message&, std::unique_ptr<Message>* reply,
                             std::string* bytes, coordinator::MadeChange* made)>
      call;
};

template <typename Req, typename Resp, typename Fn>
Route unary(std::string_view path, Fn fn) {
  return Route{path, false, false, [] { return std::make_unique<Req>(); },
               [fn](CoordinatorSvc& svc, const Message& req, std::unique_ptr<Message>* reply,
                    std::string*, coordinator::MadeChange* made) {
                 auto resp = std::make_unique<Resp>();
                 grpc::Status s = fn(svc, static_cast<const Req&>(req), resp.get(), made);
                 *reply = std::move(resp);
                 return s;
               }};
}

// A mutating method: the operation makes its change and fills its reply, and the reply waits
// for the durable save that covers the change.
template <typename Req, typename Resp>
Route mutating(std::string_view path,
               grpc::Status (CoordinatorSvc::*op)(const Req&, Resp*, coordinator::Persist,
                                                  coordinator::MadeChange*)) {
  Route route = unary<Req, Resp>(
      path, [op](CoordinatorSvc& svc, const Req& req, Resp* resp, coordinator::MadeChange* made) {
        return (svc.*op)(req, resp, coordinator::Persist::kDeferred, made);
      });
  route.mutating = true;
  return route;
}

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      mutating("/qz4.v0.Coordinator/RegisterNode", &CoordinatorSvc::register_node),
      mutating("/qz4.v0.Coordinator/Heartbeat", &CoordinatorSvc::heartbeat),
      mutating("/qz4.v0.Coordinator/RequestLease", &CoordinatorSvc::request_lease),
      mutating("/qz4.v0.Coordinator/ReportProgress", &CoordinatorSvc::report_progress),
      unary<v0::GetManifestRequest, v0::GetManifestResponse>(
          "/qz4.v0.Coordinator/GetManifest",
          [](CoordinatorSvc& s, const auto& q, auto* r, coordinator::MadeChange*) {
            return s.get_manifest(q, r);
          }),
      Route{"/qz4.v0.Coordinator/GetManifestStream", true, false,
            [] { return std::make_unique<v0::GetManifestRequest>(); },
            [](CoordinatorSvc& svc, const Message& req, std::unique_ptr<Message>*,
               std::string* bytes, coordinator::MadeChange*) {
              return svc.get_manifest_stream(static_cast<const v0::GetManifestRequest&>(req),
                                             bytes);
            }},
      unary<v0::GetJobSnapshotRequest, v0::GetJobSnapshotResponse>(
          "/qz4.v0.Coordinator/GetJobSnapshot",
          [](CoordinatorSvc& s, const auto& q, auto* r, coordinator::MadeChange*) {
            return s.get_job_snapshot(q, r);
          }),
      unary<v0::GetResumeCheckpointRequest, v0::GetResumeCheckpointResponse>(
          "/qz4.v0.Coordinator/GetResumeCheckpoint",
          [](CoordinatorSvc& s, const auto& q, auto* r, coordinator::MadeChange*) {
            return s.get_resume_checkpoint(q, r);
          }),
  };
  return table;
}

const Route* find_route(std::string_view target) {
  // The query part is not part of the path.
  std::string_view path = target.substr(0, target.find('?'));
  for (const Route& r : routes()) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

bool buffer_to_string(const grpc::ByteBuffer& buf, std::string* out) {
  std::vector<grpc::Slice> slices;
  if (!buf.Dump(&slices).ok()) return false;
  out->clear();
  out->reserve(buf.Length());
  for (const grpc::Slice& s : slices) {
    out->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return true;
}

grpc::ByteBuffer string_to_buffer(std::string bytes) {
  grpc::Slice slice(std::move(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

struct Shared {
  std::shared_ptr<CoordinatorSvc> svc;
  WorkerPool* pool;
  std::size_t max_decoding;
  std::size_t max_encoding;
};

class UnknownMethodReactor : public grpc::ServerGenericBidiReactor {
 public:
  UnknownMethodReactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

// One call of a known method: reads the whole request stream, runs the operation on the worker
// pool and writes the reply (or the manifest stream).
class CallReactor : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(const Shared* shared, const Route* route, grpc::GenericCallbackServerContext* ctx)
      : shared_(shared), route_(route), ctx_(ctx) {
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The client half-closed (or the call died): the body has been read to its end.
      if (!request_) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
        return;
      }
      shared_->pool->submit([this] { run(); });
      return;
    }
    // gRPC's own receive limit is off (it would answer RESOURCE_EXHAUSTED): every message, the
    // later ones too, is measured here before it is copied out, so a refused one is held once.
    if (grpc::Status fits = check_request_len(in_.Length(), shared_->max_decoding); !fits.ok()) {
      in_.Clear();
      Finish(fits);
      return;
    }
    std::string bytes;
    std::unique_ptr<Message> msg = route_->make_request();
    if (!buffer_to_string(in_, &bytes)) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "failed to read request message"));
      return;
    }
    in_.Clear();
    if (auto r = wire::decode(bytes, msg.get()); !r) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, r.error().to_string()));
      return;
    }
    // Only the first message is the request; later ones are decoded and dropped.
    if (!request_) request_ = std::move(msg);
    StartRead(&in_);
  }

  void OnCancel() override { cancelled_.store(true, std::memory_order_relaxed); }

  void OnWriteDone(bool ok) override {
    if (!route_->streaming) return;
    shared_->pool->submit([this, ok] { stream_write_done(ok); });
  }

  void OnDone() override { delete this; }

 private:
  // OnCancel can arrive after the read that ends the request stream, so the context and the
  // client's deadline are asked as well.
  bool cancelled() const {
    return cancelled_.load(std::memory_order_relaxed) || ctx_->IsCancelled() ||
           ctx_->deadline() <= std::chrono::system_clock::now();
  }

  void run() {
    if (cancelled()) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled before it was served"));
      return;
    }
    std::unique_ptr<Message> reply;
    coordinator::MadeChange made;
    grpc::Status s = route_->call(*shared_->svc, *request_, &reply, &manifest_, &made);
    if (!s.ok()) {
      Finish(s);
      return;
    }
    if (route_->streaming) {
      stream_fill_and_write();
      return;
    }
    // OK: `out_` holds the reply.
    grpc::Status fits = check_reply_len(reply->ByteSizeLong(), shared_->max_encoding);
    if (fits.ok()) out_ = string_to_buffer(wire::encode(*reply));
    if (!route_->mutating) {
      answer(fits);
      return;
    }
    // The thread goes back to the pool; the save's completion answers the call, with the save's
    // failure first.
    shared_->svc->persist_state_store_snapshot_async(
        [this, fits = std::move(fits)](const grpc::Status& saved) {
          answer(saved.ok() ? fits : saved);
        },
        std::move(made));
  }

  // Writes `out_` for OK, else ends the call with `status`.
  void answer(const grpc::Status& status) {
    if (status.ok()) {
      StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    } else {
      Finish(status);
    }
  }

  // Encodes chunks until the queue is full, then starts the next write if none is in flight, or
  // finishes once everything is written. Runs on the worker pool.
  void stream_fill_and_write() {
    grpc::ByteBuffer* to_write = nullptr;
    std::optional<grpc::Status> finish;
    {
      std::lock_guard lock(stream_mu_);
      while (!stream_error_ && queue_.size() < kManifestStreamQueue && offset_ < manifest_.size()) {
        const std::size_t n = std::min(kManifestChunkBytes, manifest_.size() - offset_);
        v0::ManifestChunk chunk;
        chunk.set_data(manifest_.substr(offset_, n));
        if (grpc::Status fits = check_reply_len(chunk.ByteSizeLong(), shared_->max_encoding);
            !fits.ok()) {
          stream_error_ = fits;
          break;
        }
        offset_ += n;
        queue_.push_back(string_to_buffer(wire::encode(chunk)));
      }
      if (!writing_) {
        if (!queue_.empty()) {
          writing_ = true;
          to_write = &queue_.front();
        } else if (stream_error_ || offset_ >= manifest_.size()) {
          finish = stream_error_.value_or(grpc::Status::OK);
          manifest_.clear();
          manifest_.shrink_to_fit();
        }
      }
    }
    if (to_write != nullptr) StartWrite(to_write);
    if (finish) Finish(*finish);
  }

  void stream_write_done(bool ok) {
    {
      std::lock_guard lock(stream_mu_);
      writing_ = false;
      queue_.pop_front();
      if (!ok) {
        // The client has gone: stop producing.
        queue_.clear();
        manifest_.clear();
        manifest_.shrink_to_fit();
        stream_error_ = grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
      }
    }
    stream_fill_and_write();
  }

  const Shared* shared_;
  const Route* route_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::unique_ptr<Message> request_;
  std::atomic<bool> cancelled_{false};

  // Manifest stream state.
  std::mutex stream_mu_;
  std::string manifest_;
  std::size_t offset_ = 0;
  std::deque<grpc::ByteBuffer> queue_;  // front is in flight while writing_
  bool writing_ = false;
  std::optional<grpc::Status> stream_error_;
};

class GenericService : public grpc::CallbackGenericService {
 public:
  explicit GenericService(Shared shared) : shared_(std::move(shared)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    const Route* route = find_route(ctx->method());
    if (route == nullptr) return new UnknownMethodReactor();
    return new CallReactor(&shared_, route, ctx);
  }

 private:
  Shared shared_;
};

// Finds why `addr` cannot be bound, for the error's cause.
std::string bind_failure_reason(const std::string& addr) {
  const bool v6 = !addr.empty() && addr.front() == '[';
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return "invalid address";
  std::string host = addr.substr(0, colon);
  if (v6 && host.size() >= 2) host = host.substr(1, host.size() - 2);
  const int port = std::atoi(addr.c_str() + colon + 1);
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return core::IoError::from_errno(errno).to_string();
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  const int err = errno;
  close(fd);
  if (rc == 0) return "the gRPC server could not listen on the address";
  return core::IoError::from_errno(err).to_string();
}

}  // namespace

struct RunningServer::Impl {
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<GenericService> service;
  std::unique_ptr<grpc::Server> server;
};

CoordinatorServer::CoordinatorServer(std::shared_ptr<CoordinatorSvc> inner)
    : inner_(std::move(inner)) {}

CoordinatorServer& CoordinatorServer::max_decoding_message_size(std::size_t limit) {
  max_decoding_ = limit;
  return *this;
}

CoordinatorServer& CoordinatorServer::max_encoding_message_size(std::size_t limit) {
  max_encoding_ = limit;
  return *this;
}

std::expected<std::unique_ptr<RunningServer>, core::Error> CoordinatorServer::start(
    const std::string& addr, std::size_t threads) const {
  auto impl = std::make_unique<RunningServer::Impl>();
  impl->pool = std::make_unique<WorkerPool>(threads);
  // An unset request limit is gRPC's own default; an unset reply limit is none.
  constexpr std::size_t kDefaultDecoding = 4 * 1024 * 1024;
  impl->service = std::make_unique<GenericService>(Shared{inner_, impl->pool.get(),
                                                          max_decoding_.value_or(kDefaultDecoding),
                                                          max_encoding_.value_or(SIZE_MAX)});

  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(addr, grpc::InsecureServerCredentials(), &port);
  // A second coordinator must not share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Requests and replies are measured against our own limits: gRPC takes none of its own.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.RegisterCallbackGenericService(impl->service.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || port == 0) {
    return std::unexpected(core::Error("failed to serve the coordinator on " + addr,
                                       {"transport error", bind_failure_reason(addr)}));
  }
  return std::unique_ptr<RunningServer>(new RunningServer(std::move(impl), port));
}

RunningServer::RunningServer(std::unique_ptr<Impl> impl, int port)
    : impl_(std::move(impl)), port_(port) {}

RunningServer::~RunningServer() {
  if (impl_ && impl_->server) impl_->server->Shutdown();
}

void RunningServer::wait() { impl_->server->Wait(); }

}  // namespace qz4::server
