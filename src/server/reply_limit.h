// The size check that every reply message and manifest stream item passes before it is encoded.
#pragma once

#include <grpcpp/support/status.h>

#include <climits>
#include <cstddef>

namespace qz4::server {

// protobuf writes one message of at most INT_MAX bytes; a larger one it cannot encode at all.
inline constexpr std::size_t kMaxEncodableBytes = INT_MAX;

// OK when a message of `len` encoded bytes may be sent under the configured `limit`; otherwise
// OUT_OF_RANGE giving the length and the limit in force, which is never above
// kMaxEncodableBytes, whatever was configured.
grpc::Status check_reply_len(std::size_t len, std::size_t limit);

}  // namespace qz4::server
