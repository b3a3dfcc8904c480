/*
 * Turns a protobuf buffer into a generated message in one forward pass, with the message's
 * descriptor telling which fields exist and how each is read. decode clears the message and starts
 * a Walker, whose merge_fields reads a key, looks its number up, and passes known fields to
 * merge_field and unknown ones to skip. Nested messages come back to merge_fields through
 * merge_nested, one level deeper. All levels share the read position pos_, so each reader must
 * consume exactly its own bytes. Errors return up the same calls, gathering message and field
 * names.
 */
#include "wire/decode.h"

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <optional>

#include "core/text.h"

namespace qz4::wire {
namespace {

namespace pb = google::protobuf;

// The values are the wire's own numbers, so key() can cast the low three bits of a key straight to
// this type.
enum class WireType : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

const char* wire_type_name(WireType t) {
  switch (t) {
    case WireType::kVarint:
      return "Varint";
    case WireType::kSixtyFourBit:
      return "SixtyFourBit";
    case WireType::kLengthDelimited:
      return "LengthDelimited";
    case WireType::kStartGroup:
      return "StartGroup";
    case WireType::kEndGroup:
      return "EndGroup";
    case WireType::kThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

// Nesting levels below the top one: a group or nested message opened at this depth fails, and so
// does any field skipped there.
constexpr int kRecursionLimit = 100;

// The field kinds of the wire package; anything else in a descriptor has no reading rule.
std::optional<WireType> wire_type_of(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_UINT64:
    case pb::FieldDescriptor::TYPE_UINT32:
    case pb::FieldDescriptor::TYPE_BOOL:
      // A repeated scalar may arrive packed into one length-delimited run, which a single expected
      // wire type cannot describe.
      if (field.is_repeated()) return std::nullopt;
      return WireType::kVarint;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
      if (field.is_repeated()) return std::nullopt;
      return WireType::kLengthDelimited;
    case pb::FieldDescriptor::TYPE_MESSAGE:
      // Descriptors report a map field as a repeated message, so without this test its entries
      // would be read as plain messages.
      if (field.is_map()) return std::nullopt;
      return WireType::kLengthDelimited;
    default:
      return std::nullopt;
  }
}

struct Key {
  std::uint32_t number;
  WireType wire_type;
};

using Status = std::expected<void, DecodeError>;

// Returning std::unexpected rather than Status lets functions with different value types share
// this helper, since it converts to each of their results.
std::unexpected<DecodeError> fail(std::string description) {
  return std::unexpected(DecodeError(std::move(description)));
}

// Reads one whole buffer. Every read is bounded by the end of the whole buffer; a nested message's
// declared length only decides where its field loop stops and is checked once that loop is done.
class Walker {
 public:
  explicit Walker(std::string_view bytes)
      : pos_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(pos_ + bytes.size()) {}

  Status merge_top(pb::Message* msg) { return merge_fields(msg, 0, end_); }

 private:
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  std::expected<std::uint64_t, DecodeError> varint() {
    std::uint64_t value = 0;
    // Seven bits per byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 300. Input that ends inside
    // a number and a number longer than ten bytes both leave the loop and get the same error.
    for (int i = 0; i < 10 && pos_ != end_; ++i) {
      const std::uint8_t b = *pos_++;
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        // The tenth byte holds bit 63 only; anything more does not fit in 64 bits.
        if (i == 9 && b > 1) break;
        return value;
      }
    }
    return fail("invalid varint");
  }

  std::expected<Key, DecodeError> key() {
    auto v = varint();
    if (!v) return std::unexpected(std::move(v.error()));
    // The bound keeps the field number within 29 bits, so the later cast to int for the descriptor
    // lookup cannot go negative. Key 0x1A splits into number 3 and wire type 2.
    if (*v > 0xFFFFFFFFULL) return fail("invalid key value: " + std::to_string(*v));
    const auto wire_type = static_cast<std::uint8_t>(*v & 7);
    if (wire_type > 5) return fail("invalid wire type value: " + std::to_string(wire_type));
    const auto number = static_cast<std::uint32_t>(*v >> 3);
    if (number == 0) return fail("invalid tag value: 0");
    return Key{number, static_cast<WireType>(wire_type)};
  }

  // Reads a length and returns the bytes it covers.
  std::expected<std::string_view, DecodeError> delimited() {
    auto len = varint();
    if (!len) return std::unexpected(std::move(len.error()));
    // The length is compared with the bytes left before the pointer moves, because adding a huge
    // length to pos_ first could overflow. The result is a view into the input, not a copy.
    if (*len > remaining()) return fail("buffer underflow");
    std::string_view out(reinterpret_cast<const char*>(pos_), static_cast<std::size_t>(*len));
    pos_ += *len;
    return out;
  }

  Status merge_fields(pb::Message* msg, int depth, const std::uint8_t* limit) {
    const pb::Descriptor& type = *msg->GetDescriptor();
    while (pos_ < limit) {
      auto k = key();
      if (!k) return std::unexpected(std::move(k.error()));
      const pb::FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(k->number));
      if (field == nullptr) {
        if (auto s = skip(*k, depth); !s) return s;
        continue;
      }
      if (auto s = merge_field(msg, *field, k->wire_type, depth); !s) {
        // Only a known field adds its name here. A bad key or a failed skip carries no name from
        // this level, though the levels outside still add theirs.
        s.error().push(type.name(), field->name());
        return s;
      }
    }
    return {};
  }

  Status merge_field(pb::Message* msg, const pb::FieldDescriptor& field, WireType actual,
                     int depth) {
    const auto expected = wire_type_of(field);
    if (!expected) return fail("field type not supported by the wire reader");
    if (actual != *expected) {
      return fail(std::string("invalid wire type: ") + wire_type_name(actual) + " (expected " +
                  wire_type_name(*expected) + ")");
    }
    const pb::Reflection& refl = *msg->GetReflection();
    switch (field.type()) {
      case pb::FieldDescriptor::TYPE_UINT64:
      case pb::FieldDescriptor::TYPE_UINT32:
      case pb::FieldDescriptor::TYPE_BOOL: {
        auto v = varint();
        if (!v) return std::unexpected(std::move(v.error()));
        if (field.type() == pb::FieldDescriptor::TYPE_UINT64) {
          refl.SetUInt64(msg, &field, *v);
        } else if (field.type() == pb::FieldDescriptor::TYPE_UINT32) {
          // Keeps the low 32 bits of a larger value, so 0x100000001 is stored as 1 and is no
          // error.
          refl.SetUInt32(msg, &field, static_cast<std::uint32_t>(*v));
        } else {
          refl.SetBool(msg, &field, *v != 0);
        }
        return {};
      }
      case pb::FieldDescriptor::TYPE_STRING:
      case pb::FieldDescriptor::TYPE_BYTES: {
        auto data = delimited();
        if (!data) return std::unexpected(std::move(data.error()));
        // check_utf8 yields a value when the text is bad. Bytes fields skip the check and may hold
        // anything.
        if (field.type() == pb::FieldDescriptor::TYPE_STRING &&
            core::check_utf8(*data).has_value()) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        refl.SetString(msg, &field, std::string(*data));
        return {};
      }
      case pb::FieldDescriptor::TYPE_MESSAGE: {
        // Checked before the submessage is created and entered, which bounds how deep the calls
        // can nest.
        if (depth >= kRecursionLimit) return fail("recursion limit reached");
        // A later occurrence of a singular message merges into the value built so far.
        pb::Message* sub =
            field.is_repeated() ? refl.AddMessage(msg, &field) : refl.MutableMessage(msg, &field);
        return merge_nested(sub, depth + 1);
      }
      default:
        // wire_type_of has already turned these kinds away, so a newly supported kind needs a case
        // in both switches.
        return fail("field type not supported by the wire reader");
    }
  }

  Status merge_nested(pb::Message* msg, int depth) {
    auto len = varint();
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len > remaining()) return fail("buffer underflow");
    const std::uint8_t* limit = pos_ + *len;
    if (auto s = merge_fields(msg, depth, limit); !s) return s;
    // Reads inside are bounded by the whole buffer, so the last field may run past limit. With a
    // declared length of 2 holding 0A 05 and five more bytes behind it, the string is read in
    // full, pos_ ends 5 past limit, and the message is refused here.
    if (pos_ != limit) return fail("delimited length exceeded");
    return {};
  }

  // Skips a field this reader does not know; a group is read up to its own end-group key.
  Status skip(Key k, int depth) {
    if (depth >= kRecursionLimit) return fail("recursion limit reached");
    std::size_t len = 0;
    switch (k.wire_type) {
      case WireType::kVarint: {
        auto v = varint();
        if (!v) return std::unexpected(std::move(v.error()));
        return {};
      }
      case WireType::kSixtyFourBit:
        len = 8;
        break;
      case WireType::kThirtyTwoBit:
        len = 4;
        break;
      case WireType::kLengthDelimited: {
        auto data = delimited();
        if (!data) return std::unexpected(std::move(data.error()));
        return {};
      }
      case WireType::kStartGroup:
        // Inner groups are closed by the recursive call, so an end key seen in this loop must
        // carry this group's number. An unclosed group ends in an error once key() runs out of
        // bytes.
        for (;;) {
          auto inner = key();
          if (!inner) return std::unexpected(std::move(inner.error()));
          if (inner->wire_type == WireType::kEndGroup) {
            if (inner->number != k.number) return fail("unexpected end group tag");
            return {};
          }
          if (auto s = skip(*inner, depth + 1); !s) return s;
        }
      case WireType::kEndGroup:
        return fail("unexpected end group tag");
    }
    // Only the two fixed-width types get here; the other cases have returned.
    if (len > remaining()) return fail("buffer underflow");
    pos_ += len;
    return {};
  }

  const std::uint8_t* pos_;
  const std::uint8_t* const end_;
};

}  // namespace

std::string DecodeError::to_string() const {
  std::size_t size = kDecodeErrorLeadIn.size() + description_.size();
  // The 3 counts the dot, the colon and the space written around each context.
  for (const auto& [message, field] : contexts_) size += message.size() + field.size() + 3;
  std::string out;
  out.reserve(size);
  out += kDecodeErrorLeadIn;
  for (const auto& [message, field] : contexts_) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description_;
  return out;
}

std::expected<void, DecodeError> decode(std::string_view bytes, google::protobuf::Message* out) {
  // The walker merges into what is there, so values left from an earlier use would otherwise
  // survive.
  out->Clear();
  return Walker(bytes).merge_top(out);
}

}  // namespace qz4::wire
