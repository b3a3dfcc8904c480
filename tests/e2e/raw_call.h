// Calls over gRPC's generic stub with request bytes of our own choosing: any method path, any
// number of request messages (none included), any bytes.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qz4::e2e {

struct RawReply {
  grpc::Status status;
  std::vector<std::string> messages;  // every reply message, in order
};

// Opens a streaming call of `method` on `channel`, writes each of `requests` as one message,
// half-closes (unless `half_close` is false: the request stream then stays open until the
// deadline), reads every reply message and then the status. `prepare` may adjust the context
// before the call starts (compression, metadata).
RawReply raw_call(grpc::Channel& channel, const std::string& method,
                  const std::vector<std::string>& requests,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  const std::function<void(grpc::ClientContext&)>& prepare = {},
                  bool half_close = true);

}  // namespace qz4::e2e
