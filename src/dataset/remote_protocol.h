// The JSON bodies exchanged with the remote source resolver service: the request this system
// writes and the strict reader of the service's answer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest_record.h"

namespace qz4::dataset {

// {"link":<link>,"refresh":<bool>,"recursive":<bool>}, compact, keys in this order. Bytes of
// `link` that are not UTF-8 are sent as U+FFFD.
std::string remote_resolve_request_body(std::string_view link, bool refresh, bool recursive);

// The answer of the service. Every key is optional and null counts as absent.
struct RemoteResolveResponse {
  std::optional<std::string> manifest_hash;
  std::optional<std::string> manifest_tsv;
  // In array order, unchecked: validation and the id sequence are the caller's.
  std::optional<std::vector<core::ManifestRecord>> records;
};

// Reads `body` strictly: one JSON object, nothing after it; `manifest_hash` and `manifest_tsv`
// must be strings, `records` an array of objects with the unsigned 64-bit integers `sample_id`
// (required), `byte_offset`, `byte_length` and the strings `location` (required) and
// `decode_hint`. Integers are read exactly over the whole u64 range; a negative number, a
// fraction, an exponent or a value past the range is the wrong type. One of these keys given
// twice in its object is refused. Other keys are ignored whatever they hold, repeats included. The
// error is a description such as "records[2].sample_id: expected an unsigned 64-bit integer" or
// "parse error at line 1, column 3: syntax error while parsing value - ...".
std::expected<RemoteResolveResponse, std::string> parse_remote_resolve_response(
    std::string_view body);

}  // namespace qz4::dataset
