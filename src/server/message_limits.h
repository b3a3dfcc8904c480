// The size checks of the gRPC surface: every request message before it is decoded, and every
// reply message and manifest stream item before it is encoded.
#pragma once

#include <grpcpp/support/status.h>

#include <climits>
#include <cstddef>

namespace qz4::server {

// protobuf writes one message of at most INT_MAX bytes; a larger one it cannot encode at all.
inline constexpr std::size_t kMaxEncodableBytes = INT_MAX;

// OK when a request message of `len` bytes may be read under the configured `limit`; otherwise
// OUT_OF_RANGE giving the length and the limit.
grpc::Status check_request_len(std::size_t len, std::size_t limit);

// OK when a message of `len` encoded bytes may be sent under the configured `limit`; otherwise
// OUT_OF_RANGE giving the length and the limit in force, which is never above
// kMaxEncodableBytes, whatever was configured.
grpc::Status check_reply_len(std::size_t len, std::size_t limit);

}  // namespace qz4::server
