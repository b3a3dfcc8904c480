/*
 * Builds the JSON body of a resolve request and reads the JSON answer into a RemoteResolveResponse
 * in one pass over parser events. For each opening brace or bracket accepted, ResponseReader
 * pushes a frame on stack_, and the innermost entry of objects_ remembers which key the next value
 * belongs to. Scalars meet in value(), which checks their type and stores them in the response or
 * in pending_, and end_object() appends a finished record. A callback that returns false stops the
 * parse, with the reason in error_.
 */
#include "dataset/remote_protocol.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "dataset/http_client.h"

namespace qz4::dataset {
namespace {

using Json = nlohmann::json;

// The keys this system reads; a bit each in an object's `seen_known` mask.
enum class Key : std::uint8_t {
  // Covers every key that is ignored. Its bit is never set in a mask, because key() marks known
  // keys alone.
  kOther,
  kManifestHash,
  kManifestTsv,
  kRecords,
  kSampleId,
  kLocation,
  kByteOffset,
  kByteLength,
  kDecodeHint,
};

// Kept apart from record_key so that a name counts only at its own level: "location" beside
// "records" is ignored.
Key response_key(std::string_view k) {
  if (k == "manifest_hash") return Key::kManifestHash;
  if (k == "manifest_tsv") return Key::kManifestTsv;
  if (k == "records") return Key::kRecords;
  return Key::kOther;
}

Key record_key(std::string_view k) {
  if (k == "sample_id") return Key::kSampleId;
  if (k == "location") return Key::kLocation;
  if (k == "byte_offset") return Key::kByteOffset;
  if (k == "byte_length") return Key::kByteLength;
  if (k == "decode_hint") return Key::kDecodeHint;
  return Key::kOther;
}

// nlohmann's own DOM parser keeps the last of two equal keys and turns integers past the u64
// range into doubles, so the answer is read from SAX events into its final form directly: keys
// are checked per object, numbers by the event that carries them, and a large `records` array
// never exists as a JSON tree.
class ResponseReader final : public nlohmann::json_sax<Json> {
 public:
  // Moves the response out, so call it once, after a successful parse.
  RemoteResolveResponse take_response() { return std::move(response_); }
  const std::string& error() const { return error_; }

  bool null() override { return value(Event::kNull); }
  bool boolean(bool) override { return value(Event::kOtherScalar); }
  // A negative number fits no field. It fails under a key such as byte_offset but passes under an
  // ignored key.
  bool number_integer(number_integer_t v) override {
    if (v >= 0) return unsigned_value(static_cast<std::uint64_t>(v));
    return value(Event::kOtherScalar);
  }
  bool number_unsigned(number_unsigned_t v) override { return unsigned_value(v); }
  // Numbers with a fraction or exponent, and integers beyond the u64 range, arrive here. So 1.0 is
  // refused as a sample_id.
  bool number_float(number_float_t, const string_t&) override { return value(Event::kOtherScalar); }
  bool binary(binary_t&) override { return value(Event::kOtherScalar); }
  bool string(string_t& s) override;
  bool start_object(std::size_t) override;
  bool key(string_t& k) override;
  bool end_object() override;
  bool start_array(std::size_t) override;
  bool end_array() override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override;

 private:
  // kOtherScalar is accepted by no known field. The container callbacks also use it to report an
  // object or array where a scalar belongs.
  enum class Event : std::uint8_t { kNull, kOtherScalar, kString, kUnsigned };
  // The two skip frames stand for containers under ignored keys. Their content is walked but not
  // checked or stored.
  enum class Frame : std::uint8_t { kResponse, kRecords, kRecord, kSkipObject, kSkipArray };

  struct Object {
    std::uint32_t seen_known = 0;
    Key current = Key::kOther;
  };

  // Presence is tracked apart from the values, since a sample_id of 0 is valid and looks the same
  // as one that was never set.
  struct PendingRecord {
    core::ManifestRecord record;
    bool has_sample_id = false;
    bool has_location = false;
  };

  bool value(Event e);
  bool unsigned_value(std::uint64_t v) {
    unsigned_ = v;
    return value(Event::kUnsigned);
  }
  // Returns false so that a callback can end the parse with "return fail(...)".
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  // "records[3]" for the record being read.
  std::string record_path() const {
    // A record is appended when its object closes, so the current size is the index of the one
    // being read: after three finished records this gives "records[3]".
    return "records[" + std::to_string(response_.records ? response_.records->size() : 0) + "]";
  }
  std::string field_path(std::string_view field) const {
    if (stack_.back() == Frame::kRecord) return record_path() + "." + std::string(field);
    return std::string(field);
  }
  bool typed_field_error(std::string_view field, std::string_view expected) {
    return fail(field_path(field) + ": expected " + std::string(expected));
  }

  RemoteResolveResponse response_;
  std::string error_;
  // Arrays are pushed here but not on objects_, so the two stacks differ in depth while an array
  // is open.
  std::vector<Frame> stack_;
  std::vector<Object> objects_;  // one per open object frame, innermost last
  PendingRecord pending_;
  std::string string_;  // the value of the last string event
  std::uint64_t unsigned_ = 0;
};

bool ResponseReader::string(string_t& s) {
  string_ = std::move(s);
  return value(Event::kString);
}

bool ResponseReader::value(Event e) {
  // No frame is open, so the whole document is a bare scalar.
  if (stack_.empty()) return fail("expected a JSON object");
  const Frame frame = stack_.back();
  if (frame == Frame::kSkipObject || frame == Frame::kSkipArray) return true;
  // Comes before the null rule below, so a null element of records is an error and not an absent
  // record.
  if (frame == Frame::kRecords) return fail(record_path() + ": expected an object");
  const Key key = objects_.back().current;
  // A null sample_id or location leaves its flag unset, and end_object() then reports the key as
  // missing. A null "records" leaves the list unset, unlike an empty array.
  if (key == Key::kOther || e == Event::kNull) return true;  // null counts as absent

  switch (key) {
    case Key::kManifestHash:
      if (e != Event::kString) return typed_field_error("manifest_hash", "a string");
      response_.manifest_hash = std::move(string_);
      return true;
    case Key::kManifestTsv:
      if (e != Event::kString) return typed_field_error("manifest_tsv", "a string");
      response_.manifest_tsv = std::move(string_);
      return true;
    case Key::kRecords:
      // A proper array goes to start_array(), so any scalar that gets here has the wrong type.
      return typed_field_error("records", "an array");
    case Key::kSampleId:
      if (e != Event::kUnsigned)
        return typed_field_error("sample_id", "an unsigned 64-bit integer");
      pending_.record.sample_id = unsigned_;
      pending_.has_sample_id = true;
      return true;
    case Key::kByteOffset:
      if (e != Event::kUnsigned) {
        return typed_field_error("byte_offset", "an unsigned 64-bit integer");
      }
      pending_.record.byte_offset = unsigned_;
      return true;
    case Key::kByteLength:
      if (e != Event::kUnsigned) {
        return typed_field_error("byte_length", "an unsigned 64-bit integer");
      }
      pending_.record.byte_length = unsigned_;
      return true;
    case Key::kLocation:
      if (e != Event::kString) return typed_field_error("location", "a string");
      pending_.record.location = std::move(string_);
      pending_.has_location = true;
      return true;
    case Key::kDecodeHint:
      if (e != Event::kString) return typed_field_error("decode_hint", "a string");
      pending_.record.decode_hint = std::move(string_);
      return true;
    case Key::kOther:
      break;
  }
  return true;
}

bool ResponseReader::start_object(std::size_t) {
  Frame next = Frame::kSkipObject;
  if (stack_.empty()) {
    next = Frame::kResponse;
  } else if (stack_.back() == Frame::kRecords) {
    next = Frame::kRecord;
    // Clears the previous record's values; otherwise its byte_offset or decode_hint would carry
    // over into a record that has none.
    pending_ = PendingRecord{};
  } else if (stack_.back() == Frame::kResponse || stack_.back() == Frame::kRecord) {
    const Key key = objects_.back().current;
    if (key == Key::kRecords) return typed_field_error("records", "an array");
    if (key != Key::kOther) {
      // Report the object as the wrong type of its field.
      return value(Event::kOtherScalar);
    }
  }
  stack_.push_back(next);
  objects_.emplace_back();
  return true;
}

bool ResponseReader::key(string_t& k) {
  const Frame frame = stack_.back();
  Object& object = objects_.back();
  // Keys inside skipped objects map to kOther, so a repeated "records" within an ignored object is
  // accepted.
  const Key known = frame == Frame::kResponse ? response_key(k)
                    : frame == Frame::kRecord ? record_key(k)
                                              : Key::kOther;
  // Only the keys this system reads are checked for repeats: any other key is ignored, however
  // often it comes.
  bool fresh = true;
  if (known != Key::kOther) {
    // The mask belongs to one object, so each record may have its own "location", but a second one
    // in the same record fails. A key whose first value was null counts as seen.
    const std::uint32_t bit = 1u << static_cast<unsigned>(known);
    fresh = (object.seen_known & bit) == 0;
    object.seen_known |= bit;
  }
  if (!fresh) {
    std::string text = "duplicate key `" + k + "`";
    if (frame == Frame::kRecord) text = record_path() + ": " + text;
    return fail(std::move(text));
  }
  object.current = known;
  return true;
}

bool ResponseReader::end_object() {
  const Frame frame = stack_.back();
  stack_.pop_back();
  objects_.pop_back();
  if (frame != Frame::kRecord) return true;
  if (!pending_.has_sample_id) return fail(record_path() + ": missing key `sample_id`");
  if (!pending_.has_location) return fail(record_path() + ": missing key `location`");
  // The list is set at this point, because a record frame opens only inside the records array, and
  // start_array() creates the list.
  response_.records->push_back(std::move(pending_.record));
  return true;
}

bool ResponseReader::start_array(std::size_t) {
  Frame next = Frame::kSkipArray;
  if (stack_.empty()) return fail("expected a JSON object");
  if (stack_.back() == Frame::kRecords) return fail(record_path() + ": expected an object");
  if (stack_.back() == Frame::kResponse || stack_.back() == Frame::kRecord) {
    const Key key = objects_.back().current;
    if (key == Key::kRecords) {
      next = Frame::kRecords;
      // Creates the list on the opening bracket, so "records": [] gives an empty list and not an
      // absent one.
      response_.records.emplace();
    } else if (key != Key::kOther) {
      // A known key other than records takes no array, so value() reports its type error and the
      // parse stops before a frame is pushed.
      return value(Event::kOtherScalar);
    }
  }
  stack_.push_back(next);
  return true;
}

bool ResponseReader::end_array() {
  stack_.pop_back();
  return true;
}

bool ResponseReader::parse_error(std::size_t, const std::string&,
                                 const nlohmann::detail::exception& ex) {
  return fail(std::string(without_json_error_tag(ex.what())));
}

}  // namespace

std::string remote_resolve_request_body(std::string_view link, bool refresh, bool recursive) {
  std::string out = R"({"link":)";
  // Quotes and escapes the link. Bytes that are not valid UTF-8 become U+FFFD, where the default
  // error handler would throw.
  out += Json(std::string(link)).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += R"(,"refresh":)";
  out += refresh ? "true" : "false";
  out += R"(,"recursive":)";
  out += recursive ? "true" : "false";
  out += '}';
  return out;
}

std::expected<RemoteResolveResponse, std::string> parse_remote_resolve_response(
    std::string_view body) {
  ResponseReader reader;
  bool ok = false;
  try {
    // Returns false both for malformed text and when a callback stopped the parse; in either case
    // the reader holds the message.
    ok = Json::sax_parse(body, &reader);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) {
    return std::unexpected(reader.error().empty() ? std::string("invalid JSON") : reader.error());
  }
  return reader.take_response();
}

}  // namespace qz4::dataset
