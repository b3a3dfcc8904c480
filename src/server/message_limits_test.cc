/*
 * Checks both size checks against tables of length, limit and expected refusal text. Each loop
 * treats an empty text as acceptance and otherwise demands OUT_OF_RANGE with exactly that message,
 * so rewording the status text breaks these tests.
 */
#include "server/message_limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qz4::server {
namespace {

// Widened before the shift because 2147483648 does not fit a 32-bit int.
constexpr std::size_t k2GiB = std::size_t{1} << 31;

TEST(RequestLimit, RefusesWhatIsLongerThanTheConfiguredLimit) {
  struct Case {
    std::size_t len;
    std::size_t limit;
    std::string refusal;  // empty: the request is read
  };
  // A length equal to the limit passes and one byte more is refused, as 67108864 and 67108865
  // show; a limit of 0 still admits an empty message.
  const Case cases[] = {
      {0, 0, ""},
      {1, 0, "decoded message length too large: found 1 bytes, the limit is: 0 bytes"},
      {67108864, 67108864, ""},
      {67108865, 67108864,
       "decoded message length too large: found 67108865 bytes, the limit is: 67108864 bytes"},
      // Requests are decoded by our own reader, so a limit past 2 GiB stays as configured.
      {k2GiB + 6, std::size_t{1} << 32, ""},
      {(std::size_t{1} << 32) + 1, std::size_t{1} << 32,
       "decoded message length too large: found 4294967297 bytes, the limit is: 4294967296 "
       "bytes"},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since all rows share the same expectations.
    SCOPED_TRACE(std::to_string(c.len) + " under " + std::to_string(c.limit));
    const grpc::Status s = check_request_len(c.len, c.limit);
    if (c.refusal.empty()) {
      EXPECT_TRUE(s.ok()) << s.error_message();
    } else {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::OUT_OF_RANGE);
      EXPECT_EQ(s.error_message(), c.refusal);
    }
  }
}

TEST(ReplyLimit, RefusesWhatTheLimitOrProtobufCannotTake) {
  struct Case {
    std::size_t len;
    std::size_t limit;
    std::string refusal;  // empty: the reply is sent
  };
  // The rows around k2GiB pin the cap from both sides: 2147483647 bytes pass under SIZE_MAX, while
  // 2147483648 bytes are refused even though the configured limit equals them.
  const Case cases[] = {
      {0, 0, ""},
      {1000, 1000, ""},
      {1001, 1000, "encoded message length too large: found 1001 bytes, the limit is: 1000 bytes"},
      {k2GiB - 1, k2GiB - 1, ""},
      {k2GiB - 1, SIZE_MAX, ""},
      // A configured limit at or past 2 GiB cannot let protobuf write more than 2 GiB - 1.
      {k2GiB, k2GiB,
       "encoded message length too large: found 2147483648 bytes, the limit is: 2147483647 bytes"},
      {k2GiB + 6, std::size_t{1} << 32,
       "encoded message length too large: found 2147483654 bytes, the limit is: 2147483647 bytes"},
      {std::size_t{5} << 32, SIZE_MAX,
       "encoded message length too large: found 21474836480 bytes, the limit is: 2147483647 "
       "bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + " under " + std::to_string(c.limit));
    const grpc::Status s = check_reply_len(c.len, c.limit);
    if (c.refusal.empty()) {
      EXPECT_TRUE(s.ok()) << s.error_message();
    } else {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::OUT_OF_RANGE);
      EXPECT_EQ(s.error_message(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace qz4::server
