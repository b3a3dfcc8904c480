// wire/: strict decoding of the qz4.v0 requests; it may use core/.
//
// Strict request decoding for the qz4.v0 messages.
//
// protobuf's own parser is looser than our wire rules (a known field with the wrong wire type is
// kept as unknown, invalid UTF-8 handling differs, unknown fields are kept and written back out),
// so requests are read by one descriptor-driven walker that fills the generated message through
// reflection and never keeps an unknown field.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz4::wire {

// Lead-in of every decode error's text.
inline constexpr std::string_view kDecodeErrorLeadIn = "failed to decode Protobuf message: ";

class DecodeError {
 public:
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // Adds the (message, field) context of the level being left; the innermost comes first.
  void push(std::string message, std::string field) {
    contexts_.emplace_back(std::move(message), std::move(field));
  }

  const std::string& description() const { return description_; }
  const std::vector<std::pair<std::string, std::string>>& contexts() const { return contexts_; }

  // The lead-in, each context as "Message.field: " (innermost first), then the description.
  std::string to_string() const;

 private:
  std::string description_;
  std::vector<std::pair<std::string, std::string>> contexts_;
};

// Clears `out` and reads one whole buffer into it. On failure `out` is left in an unspecified
// state and the error is returned.
std::expected<void, DecodeError> decode(std::string_view bytes, google::protobuf::Message* out);

template <typename M>
std::expected<M, DecodeError> decode_as(std::string_view bytes) {
  M m;
  auto r = decode(bytes, &m);
  if (!r) return std::unexpected(std::move(r.error()));
  return m;
}

// The exact size of `encode(m)` in bytes.
std::size_t encoded_len(const google::protobuf::Message& m);

// The wire form of `m`: fields in number order, defaults not written, present empty messages
// written as key and length 0. Cannot fail; the caller keeps `encoded_len(m)` within its own size
// limit, which must stay below 2 GiB (protobuf cannot write more).
std::string encode(const google::protobuf::Message& m);

}  // namespace qz4::wire
