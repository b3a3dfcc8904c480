/*
 * Refuses a reply whose length exceeds the smaller of the configured limit and kMaxEncodableBytes,
 * and quotes that smaller value in the OUT_OF_RANGE text.
 */
#include "server/reply_limit.h"

#include <algorithm>
#include <string>

namespace qz4::server {

grpc::Status check_reply_len(std::size_t len, std::size_t limit) {
  const std::size_t in_force = std::min(limit, kMaxEncodableBytes);
  if (len <= in_force) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      "encoded message length too large: found " + std::to_string(len) +
                          " bytes, the limit is: " + std::to_string(in_force) + " bytes");
}

}  // namespace qz4::server
