/*
 * Compares a message length with a limit and turns any excess into an OUT_OF_RANGE status that
 * quotes both numbers; requests obey the limit as given, while replies are also held to protobuf's
 * maximum.
 */
#include "server/message_limits.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace qz4::server {

namespace {

grpc::Status too_large(std::string_view what, std::size_t len, std::size_t limit) {
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      std::string(what) + " message length too large: found " +
                          std::to_string(len) + " bytes, the limit is: " + std::to_string(limit) +
                          " bytes");
}

}  // namespace

grpc::Status check_request_len(std::size_t len, std::size_t limit) {
  if (len <= limit) return grpc::Status::OK;
  return too_large("decoded", len, limit);
}

grpc::Status check_reply_len(std::size_t len, std::size_t limit) {
  // Capping first makes a refusal quote 2147483647 even when SIZE_MAX was configured.
  const std::size_t in_force = std::min(limit, kMaxEncodableBytes);
  if (len <= in_force) return grpc::Status::OK;
  return too_large("encoded", len, in_force);
}

}  // namespace qz4::server
