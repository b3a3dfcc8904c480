/*
 * Carries the coordinator's state to a JSON document and back. To save, the live state and metrics
 * are copied into plain Durable records, which are written as compact text in a fixed key order.
 * To load, a strict parser fills the same records from tables of field specs; the records are then
 * turned back into live state, and the counters are stored in the metrics by a separate call. A
 * new field therefore has to be added to the copy, the writer, the table and the rebuild alike.
 * Decoding checks form and types only: it does not compare the schema version or the manifest hash
 * with anything.
 */
#include "coordinator/durable_snapshot.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <system_error>
#include <utility>

#include "core/text.h"

namespace qz4::coordinator {

namespace {

DurableWorkRange to_durable(const WorkRange& r) {
  return {.start_id = r.start_id, .end_id = r.end_id, .epoch = r.epoch, .seed = r.seed};
}

WorkRange from_durable(const DurableWorkRange& r) {
  return {.start_id = r.start_id, .end_id = r.end_id, .epoch = r.epoch, .seed = r.seed};
}

std::vector<DurableWorkRange> to_durable(const std::deque<WorkRange>& queue) {
  std::vector<DurableWorkRange> out;
  out.reserve(queue.size());
  for (const WorkRange& r : queue) out.push_back(to_durable(r));
  return out;
}

std::deque<WorkRange> from_durable(const std::vector<DurableWorkRange>& ranges) {
  std::deque<WorkRange> out;
  for (const DurableWorkRange& r : ranges) out.push_back(from_durable(r));
  return out;
}

// Each value is read by its own call, so the result describes a single instant only if nothing
// updates the metrics meanwhile.
DurableCoordinatorMetrics read_metric_values(const CoordinatorMetrics& m) {
  DurableCoordinatorMetrics v;
  v.register_total = m.register_total.get();
  v.heartbeat_total = m.heartbeat_total.get();
  v.request_lease_total = m.request_lease_total.get();
  v.leases_granted_total = m.leases_granted_total.get();
  v.leases_expired_total = m.leases_expired_total.get();
  v.ranges_requeued_total = m.ranges_requeued_total.get();
  v.progress_total = m.progress_total.get();
  v.resume_checkpoint_applied_total = m.resume_checkpoint_applied_total.get();
  v.resume_checkpoint_rejected_total = m.resume_checkpoint_rejected_total.get();
  v.resume_ranges_applied_total = m.resume_ranges_applied_total.get();
  v.active_leases = m.active_leases.get();
  v.registered_nodes = m.registered_nodes.get();
  return v;
}

// ---------------------------------------------------------------------------------------------
// Writer

void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// A JSON string: quote and reverse solidus escaped, the five control characters with short
// escapes take them, every other control character "\u00xx" in lower case; all other bytes,
// non-ASCII included, as they are.
void put_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // `run` is the start of the bytes not copied yet, so a plain stretch is appended in one piece.
  // For a"b the quote at index 1 first appends a, moves run to 2 and adds the escaped quote; the
  // final append adds b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cast matters: where char is signed, a byte of 0x80 or more would be negative and pass
    // for a control character.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  // Appends what follows the last escape, or the whole text when nothing needed one.
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

template <class T, class F>
void put_optional(std::string& out, const std::optional<T>& v, F put) {
  // An absent value is written as null and its key is kept, so the set of keys in a written
  // document does not depend on the state.
  if (v) {
    put(out, *v);
  } else {
    out += "null";
  }
}

template <class T, class F>
void put_array(std::string& out, const std::vector<T>& items, F put) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The comma goes before every item but the first, so an empty vector gives "[]". The items
    // keep the order of the vector.
    if (i != 0) out += ',';
    put(out, items[i]);
  }
  out += ']';
}

void put_range(std::string& out, const DurableWorkRange& r) {
  // The literals carry the punctuation along with the key: the first has the opening brace, the
  // others a leading comma. A field moved to the front must swap these too.
  out += "{\"start_id\":";
  core::append_u64(out, r.start_id);
  out += ",\"end_id\":";
  core::append_u64(out, r.end_id);
  out += ",\"epoch\":";
  core::append_u64(out, r.epoch);
  out += ",\"seed\":";
  core::append_u64(out, r.seed);
  out += '}';
}

void put_ranges(std::string& out, const std::vector<DurableWorkRange>& ranges) {
  put_array(out, ranges, put_range);
}

void put_caps(std::string& out, const DurableNodeCaps& c) {
  out += "{\"max_fetch_concurrency\":";
  core::append_u64(out, c.max_fetch_concurrency);
  out += ",\"max_decode_concurrency\":";
  core::append_u64(out, c.max_decode_concurrency);
  out += ",\"max_inflight_bytes\":";
  core::append_u64(out, c.max_inflight_bytes);
  out += ",\"max_ram_bytes\":";
  core::append_u64(out, c.max_ram_bytes);
  out += '}';
}

void put_node(std::string& out, const DurableNodeEntry& n) {
  out += "{\"node_id\":";
  put_string(out, n.node_id);
  out += ",\"caps\":";
  put_optional(out, n.caps, put_caps);
  out += ",\"last_heartbeat_unix_time_ms\":";
  put_optional(out, n.last_heartbeat_unix_time_ms, core::append_u64);
  out += '}';
}

void put_lease(std::string& out, const DurableLease& l) {
  out += "{\"lease_id\":";
  put_string(out, l.lease_id);
  out += ",\"node_id\":";
  put_string(out, l.node_id);
  // The range is nested as an object of its own, the same form as in the queues, and the reader
  // uses read_range for both.
  out += ",\"range\":";
  put_range(out, l.range);
  out += ",\"cursor\":";
  core::append_u64(out, l.cursor);
  out += ",\"expires_unix_time_ms\":";
  core::append_u64(out, l.expires_unix_time_ms);
  out += '}';
}

void put_progress(std::string& out, const DurableProgress& p) {
  out += "{\"node_id\":";
  put_string(out, p.node_id);
  out += ",\"lease_id\":";
  put_string(out, p.lease_id);
  out += ",\"cursor\":";
  core::append_u64(out, p.cursor);
  out += '}';
}

void put_range_key(std::string& out, const DurableRangeKey& k) {
  out += "{\"start_id\":";
  core::append_u64(out, k.start_id);
  out += ",\"end_id\":";
  core::append_u64(out, k.end_id);
  out += '}';
}

void put_text(std::string& out, const std::string& s) { put_string(out, s); }

void put_metrics(std::string& out, const DurableCoordinatorMetrics& m) {
  // The first key holds the opening brace and the others their comma, so the loop needs no special
  // case. An entry put in front must take over the brace.
  const std::pair<const char*, std::uint64_t> values[] = {
      {"{\"register_total\":", m.register_total},
      {",\"heartbeat_total\":", m.heartbeat_total},
      {",\"request_lease_total\":", m.request_lease_total},
      {",\"leases_granted_total\":", m.leases_granted_total},
      {",\"leases_expired_total\":", m.leases_expired_total},
      {",\"ranges_requeued_total\":", m.ranges_requeued_total},
      {",\"progress_total\":", m.progress_total},
      {",\"resume_checkpoint_applied_total\":", m.resume_checkpoint_applied_total},
      {",\"resume_checkpoint_rejected_total\":", m.resume_checkpoint_rejected_total},
      {",\"resume_ranges_applied_total\":", m.resume_ranges_applied_total},
      {",\"active_leases\":", m.active_leases},
      {",\"registered_nodes\":", m.registered_nodes},
  };
  for (const auto& [key, value] : values) {
    out += key;
    core::append_u64(out, value);
  }
  out += '}';
}

// ---------------------------------------------------------------------------------------------
// Reader

class Parser;

// One key of a record: its name, whether null (or its absence) is allowed, and how its value is
// read into the record.
template <class T>
struct FieldSpec {
  std::string_view name;
  // The flag only decides whether a missing key is a fault. Null is accepted by a read function
  // that goes through Parser::optional, so the flag and the function have to agree.
  bool optional;
  // A plain function pointer, so the lambdas in the tables cannot capture anything; this also lets
  // the tables be constexpr.
  bool (*read)(Parser&, T&);
};

// A field's index in the table has two uses: it is the field's bit in the mask of seen keys, and
// its place when the record is given as an array. Reordering a table therefore changes which
// arrays are accepted.
template <class T, std::size_t N>
struct RecordSpec {
  std::string_view expecting;  // "struct X", for type errors
  std::string_view name;       // "X", for positional length errors
  std::array<FieldSpec<T>, N> fields;
};

// Takes an int so that the -1 that peek gives at the end of the input can be passed directly and
// counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Long texts are cut in error messages (at a character boundary) so that a huge value does not
// end up whole in a log line.
std::string abbreviate(std::string_view s) {
  constexpr std::size_t kMax = 64;
  if (s.size() <= kMax) return std::string(s);
  // Steps back over continuation bytes (10xxxxxx). If a three-byte character fills bytes 63 to 65,
  // byte 64 is a continuation and 63 is the lead, so the cut falls at 63 and the whole character
  // is dropped.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

// Picks the sequence length from the size of the code point. U+00E9 takes two bytes: 0xE9 >> 6 is
// 3, giving C3, and the low six bits 0x29 give A9. Surrogates are not checked here; escape()
// refuses or combines them first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A strict single-pass reader that decodes straight into the records. Every method returns false
// on the first fault, which it records with its position; nothing recurses on the input's own
// nesting except the fixed depth of the records, so no input can exhaust the stack.
class Parser {
 public:
  // The parser keeps a view, so the text must outlive it.
  explicit Parser(std::string_view in) : in_(in) {}

  std::string error_text() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < error_at_; ++i) {
      if (in_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return error_ + " at line " + std::to_string(line) + " column " +
           std::to_string(error_at_ - line_start + 1);
  }

  // The whole input: one value, then nothing but whitespace.
  template <class T, std::size_t N>
  bool document(T& out, const RecordSpec<T, N>& spec) {
    skip_ws();
    if (peek() < 0) return fail("EOF while parsing a value", pos_);
    if (!record(out, spec)) return false;
    skip_ws();
    // Anything but whitespace after the value is a fault, so two documents run together are
    // refused.
    if (pos_ != in_.size()) return fail("trailing characters", pos_);
    return true;
  }

  bool u64(std::uint64_t& out) { return unsigned_integer(UINT64_MAX, "u64", out); }

  bool u32(std::uint32_t& out) {
    std::uint64_t v = 0;
    // The limit is checked on the 64-bit value before narrowing, so 4294967296 is refused and does
    // not wrap to 0. On failure `out` is left as it was.
    if (!unsigned_integer(UINT32_MAX, "u32", v)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  bool string(std::string& out) {
    skip_ws();
    if (peek() != '"') return type_error("a string");
    std::string_view v;
    if (!string_token(v)) return false;
    // The text is copied because v may view scratch_, which a later string with an escape
    // overwrites.
    out.assign(v);
    return true;
  }

  bool boolean(bool& out) {
    skip_ws();
    if (peek() == 't') {
      // The first letter decides the value and literal() checks the rest. A misspelt word fails
      // there, and decoding then drops the half-filled document.
      out = true;
      return literal("true");
    }
    if (peek() == 'f') {
      out = false;
      return literal("false");
    }
    return type_error("a boolean");
  }

  template <class T, class F>
  bool optional(std::optional<T>& out, F read) {
    skip_ws();
    // The letter n can only begin null, so it is enough to choose the branch; a word such as
    // "nul," still fails in literal().
    if (peek() == 'n') {
      out.reset();
      return literal("null");
    }
    // The value is made first and then read in place, so on a failed read the optional holds a
    // partly read value.
    out.emplace();
    return read(*this, *out);
  }

  template <class T, class F>
  bool sequence(std::vector<T>& out, F read) {
    skip_ws();
    if (peek() != '[') return type_error("a sequence");
    ++pos_;
    skip_ws();
    // The empty list is handled before the loop, because the loop expects a value at its start.
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      // The element is added before it is read, which avoids a copy. Nothing clears `out` first,
      // so a second read into the same vector would append; record_object prevents that by
      // refusing duplicate keys.
      if (!read(*this, out.emplace_back())) return false;
      skip_ws();
      const int c = peek();
      if (c == ',') {
        ++pos_;
        skip_ws();
        // After a comma another value must follow. The fault is placed at the bracket, not at the
        // comma.
        if (peek() == ']') return fail("trailing comma", pos_);
        continue;
      }
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (c < 0) return fail("EOF while parsing a list", pos_);
      return fail("expected `,` or `]`", pos_);
    }
  }

  // A record as an object of its keys or as an array of its values in key order.
  template <class T, std::size_t N>
  bool record(T& out, const RecordSpec<T, N>& spec) {
    skip_ws();
    if (peek() == '{') return record_object(out, spec);
    if (peek() == '[') return record_positional(out, spec);
    return type_error(spec.expecting);
  }

 private:
  // The end of the input is -1, which no byte can equal: the cast makes 0xFF read as 255.
  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }

  void skip_ws() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      // These four are the only whitespace JSON allows; isspace would let vertical tab and form
      // feed through too.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Returns false so that a caller can record the fault and leave in one statement. Callers pass
  // the false straight up, so the first fault is the one reported. The clamp keeps error_text
  // inside the input.
  bool fail(std::string what, std::size_t at) {
    error_ = std::move(what);
    error_at_ = std::min(at, in_.size());
    return false;
  }

  template <class T, std::size_t N>
  bool record_object(T& out, const RecordSpec<T, N>& spec) {
    static_assert(N <= 32, "seen keys are one bit each");
    ++pos_;  // '{'
    std::uint32_t seen = 0;
    // Place of the closing brace, where a missing field is reported, since the object is known to
    // lack it only there.
    std::size_t close_at = 0;
    skip_ws();
    // An empty object skips the loop but still goes through the check for missing fields below.
    if (peek() == '}') {
      close_at = pos_++;
    } else {
      for (;;) {
        skip_ws();
        int c = peek();
        if (c < 0) return fail("EOF while parsing an object", pos_);
        if (c != '"') return fail("key must be a string", pos_);
        const std::size_t key_at = pos_;
        std::string_view key;
        if (!string_token(key)) return false;
        skip_ws();
        c = peek();
        if (c < 0) return fail("EOF while parsing an object", pos_);
        if (c != ':') return fail("expected `:`", pos_);
        ++pos_;
        std::size_t idx = 0;
        while (idx < N && spec.fields[idx].name != key) ++idx;
        if (idx == N) {
          // A key the table does not know is ignored, but its value must still be well-formed
          // JSON. Unknown keys leave no bit in `seen`, so repeating one is no fault.
          if (!skip_value()) return false;
        } else {
          const std::uint32_t bit = std::uint32_t{1} << idx;
          // The check comes before the read, so the second value cannot overwrite the first or,
          // for a list, be appended to it. The fault points at the second key.
          if (seen & bit) {
            return fail("duplicate field `" + std::string(spec.fields[idx].name) + "`", key_at);
          }
          seen |= bit;
          if (!spec.fields[idx].read(*this, out)) return false;
        }
        skip_ws();
        c = peek();
        if (c == ',') {
          ++pos_;
          skip_ws();
          if (peek() == '}') return fail("trailing comma", pos_);
          continue;
        }
        if (c == '}') {
          close_at = pos_++;
          break;
        }
        if (c < 0) return fail("EOF while parsing an object", pos_);
        return fail("expected `,` or `}`", pos_);
      }
    }
    // Reports the first missing field in table order, whatever the order in the text. A missing
    // optional field is left as the record had it, which is nullopt in a fresh document.
    for (std::size_t i = 0; i < N; ++i) {
      if (!(seen & (std::uint32_t{1} << i)) && !spec.fields[i].optional) {
        return fail("missing field `" + std::string(spec.fields[i].name) + "`", close_at);
      }
    }
    return true;
  }

  template <class T, std::size_t N>
  bool record_positional(T& out, const RecordSpec<T, N>& spec) {
    ++pos_;  // '['
    // The `optional` flag has no say in this form: every place must be filled, with null for an
    // optional value. For the four-field work range, [1,2] meets the bracket at i = 2 and gives
    // "invalid length 2".
    for (std::size_t i = 0; i < N; ++i) {
      skip_ws();
      const int c = peek();
      if (c < 0) return fail("EOF while parsing a list", pos_);
      if (c == ']') {
        return fail("invalid length " + std::to_string(i) + ", expected struct " +
                        std::string(spec.name) + " with " + std::to_string(N) + " elements",
                    pos_);
      }
      // From the second value on, the comma that separates it from the one before is taken first;
      // the first value has none.
      if (i > 0) {
        if (c != ',') return fail("expected `,` or `]`", pos_);
        ++pos_;
        skip_ws();
        if (peek() == ']') return fail("trailing comma", pos_);
      }
      if (!spec.fields[i].read(*this, out)) return false;
    }
    skip_ws();
    const int c = peek();
    if (c == ']') {
      ++pos_;
      return true;
    }
    // All N values have been read, so a comma here brings either a stray bracket or one value too
    // many.
    if (c == ',') {
      ++pos_;
      skip_ws();
      if (peek() == ']') return fail("trailing comma", pos_);
      return fail("trailing characters", pos_);
    }
    if (c < 0) return fail("EOF while parsing a list", pos_);
    return fail("expected `,` or `]`", pos_);
  }

  bool unsigned_integer(std::uint64_t max, std::string_view type, std::uint64_t& out) {
    skip_ws();
    const std::size_t at = pos_;
    const int c = peek();
    if (c != '-' && !is_digit(c)) return type_error(type);
    bool integer = false;
    // The whole number is scanned before it is judged, so 1.5 is reported as a floating point
    // value and not as 1 with odd text behind it. 1e3 is refused as well, although its value is
    // whole.
    if (!number_token(integer)) return false;
    const std::string_view text = in_.substr(at, pos_ - at);
    if (!integer) {
      return fail(
          "invalid type: floating point `" + abbreviate(text) + "`, expected " + std::string(type),
          at);
    }
    std::uint64_t v = 0;
    // text holds just the scanned token, so the conversion cannot run on into the bytes that
    // follow it.
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    // A sign never parses as unsigned; a value past 64 bits reports out of range.
    if (text[0] == '-' || res.ec != std::errc{} || v > max) {
      return fail(
          "invalid value: integer `" + abbreviate(text) + "`, expected " + std::string(type), at);
    }
    out = v;
    return true;
  }

  // Scans a JSON number at pos_; `integer` tells whether it had neither fraction nor exponent.
  bool number_token(bool& integer) {
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
      // JSON allows no leading zeros: 0 may stand alone or before a point or exponent, but 01
      // fails at its second digit.
      if (is_digit(peek())) return fail("invalid number", pos_);
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      return fail("invalid number", pos_);
    }
    integer = true;
    if (peek() == '.') {
      integer = false;
      ++pos_;
      // At least one digit must follow the point, and the same holds for the exponent below, so
      // "1." and "1e+" are both invalid.
      if (!is_digit(peek())) return fail("invalid number", pos_);
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integer = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) return fail("invalid number", pos_);
      while (is_digit(peek())) ++pos_;
    }
    return true;
  }

  bool literal(std::string_view word) {
    // Compares letter by letter so that the fault lands on the first wrong one: "trve" fails at
    // offset 2 of the word. What follows the word is left to the caller's next check.
    for (char w : word) {
      if (pos_ >= in_.size()) return fail("EOF while parsing a value", pos_);
      if (in_[pos_] != w) return fail("invalid literal", pos_);
      ++pos_;
    }
    return true;
  }

  // Reads the value at pos_ only to name it in the error; a malformed value reports its own
  // fault instead.
  bool type_error(std::string_view expected) {
    skip_ws();
    const std::size_t at = pos_;
    std::string found;
    const int c = peek();
    if (c < 0) return fail("EOF while parsing a value", at);
    if (c == '"') {
      std::string_view s;
      if (!string_token(s)) return false;
      found = "string ";
      // The found text is escaped again, so a newline or other control character inside it cannot
      // break up the message. It is shortened before that, so the escapes are not cut in half.
      put_string(found, abbreviate(s));
    } else if (c == '-' || is_digit(c)) {
      bool integer = false;
      if (!number_token(integer)) return false;
      found = (integer ? "integer `" : "floating point `") + abbreviate(in_.substr(at, pos_ - at)) +
              "`";
    } else if (c == 't') {
      if (!literal("true")) return false;
      found = "boolean `true`";
    } else if (c == 'f') {
      if (!literal("false")) return false;
      found = "boolean `false`";
    } else if (c == 'n') {
      if (!literal("null")) return false;
      found = "null";
    } else if (c == '[') {
      // A list or an object is named by its first character alone; faults further inside it are
      // not looked for.
      found = "sequence";
    } else if (c == '{') {
      found = "map";
    } else {
      return fail("expected value", at);
    }
    return fail("invalid type: " + found + ", expected " + std::string(expected), at);
  }

  // A JSON string at pos_ (which holds the opening quote). `out` views the input when the string
  // has no escapes and scratch_ otherwise; it stays valid until the next string is read.
  bool string_token(std::string_view& out) {
    const std::size_t open = pos_;
    // Start of the stretch not yet taken over. pos_ stays at the opening quote until an escape or
    // the closing quote is reached.
    std::size_t run = open + 1;
    bool copied = false;
    for (;;) {
      std::size_t i = run;
      while (i < in_.size()) {
        const auto b = static_cast<unsigned char>(in_[i]);
        if (b < 0x20 || b == '"' || b == '\\') break;
        ++i;
      }
      const std::string_view plain = in_.substr(run, i - run);
      // Checking stretch by stretch splits no valid character, since a stretch ends at an ASCII
      // byte or at the end of the input. The check comes before the one for a missing quote, so an
      // invalid byte is reported first.
      if (const auto fault = core::check_utf8(plain)) {
        return fail("invalid unicode code point", run + fault->valid_up_to);
      }
      if (i == in_.size()) return fail("EOF while parsing a string", i);
      const char c = in_[i];
      if (c == '"') {
        pos_ = i + 1;
        // Without escapes the result is a view of the input and nothing is copied. Otherwise the
        // last stretch completes the decoded text in scratch_.
        if (!copied) {
          out = in_.substr(open + 1, i - open - 1);
        } else {
          scratch_.append(plain);
          out = scratch_;
        }
        return true;
      }
      if (c != '\\') {
        return fail("control character (\\u0000-\\u001F) found while parsing a string", i);
      }
      if (!copied) {
        // Cleared at the first escape only: later escapes of the same string add to what is
        // already there.
        scratch_.clear();
        copied = true;
      }
      scratch_.append(plain);
      // escape() reads from pos_ and leaves it behind the escape, where the next stretch begins.
      // For a\nb the scratch text grows from a, to a with a newline, and the closing quote adds b.
      pos_ = i + 1;
      if (!escape()) return false;
      run = pos_;
    }
  }

  // One escape after its reverse solidus, appended to scratch_.
  bool escape() {
    const int c = peek();
    if (c < 0) return fail("EOF while parsing a string", pos_);
    ++pos_;
    switch (c) {
      case '"':
        scratch_ += '"';
        return true;
      case '\\':
        scratch_ += '\\';
        return true;
      case '/':
        scratch_ += '/';
        return true;
      case 'b':
        scratch_ += '\b';
        return true;
      case 'f':
        scratch_ += '\f';
        return true;
      case 'n':
        scratch_ += '\n';
        return true;
      case 'r':
        scratch_ += '\r';
        return true;
      case 't':
        scratch_ += '\t';
        return true;
      case 'u':
        break;
      default:
        return fail("invalid escape", pos_ - 1);
    }
    // pos_ is now just behind the u, so two back is the reverse solidus. Surrogate faults point
    // there, at the start of the first escape of a pair.
    const std::size_t first_at = pos_ - 2;
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    // The second half of a pair cannot come first, so it is refused before the first half is
    // looked for.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return fail("lone trailing surrogate in hex escape", first_at);
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // Near the end of the input substr gives a shorter view, which simply does not match; pos_
      // is never past the end, so it does not throw.
      if (in_.substr(pos_, 2) != "\\u") {
        return fail("lone leading surrogate in hex escape", first_at);
      }
      pos_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        return fail("lone leading surrogate in hex escape", first_at);
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch_, cp);
    return true;
  }

  // Takes exactly four digits in either case, so the value is at most 0xFFFF and a fifth digit is
  // ordinary text. A fault points at the first character that is not a digit.
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int c = peek();
      if (c < 0) return fail("EOF while parsing a string", pos_);
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return fail("invalid escape", pos_);
      }
      out = out * 16 + static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return true;
  }

  // Skips one complete JSON value of any shape. Iterative, with an explicit stack of the open
  // containers, so that deep nesting costs memory and not call depth.
  bool skip_value() {
    std::string open;  // '[' or '{' per level
    for (;;) {
      // A value starts here.
      skip_ws();
      const int c = peek();
      const std::size_t at = pos_;
      // Turns false when a container with content was opened: its first value has to be read
      // before anything can be closed.
      bool done_value = true;
      if (c < 0) return fail("EOF while parsing a value", at);
      if (c == '"') {
        std::string_view ignored;
        if (!string_token(ignored)) return false;
      } else if (c == '-' || is_digit(c)) {
        bool integer = false;
        if (!number_token(integer)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (c == '[') {
        ++pos_;
        skip_ws();
        // An empty container is complete at once and is not put on the stack.
        if (peek() == ']') {
          ++pos_;
        } else {
          open += '[';
          done_value = false;
        }
      } else if (c == '{') {
        ++pos_;
        skip_ws();
        if (peek() == '}') {
          ++pos_;
        } else {
          // The key and colon are taken here, so the top of the outer loop finds a value in
          // objects and lists alike.
          if (!object_key()) return false;
          open += '{';
          done_value = false;
        }
      } else {
        return fail("expected value", at);
      }
      if (!done_value) continue;
      // Close every container that ends here; stop where the next value of one begins.
      for (;;) {
        // With nothing open, the value that just ended is the one to skip. In [1,{"a":2}] the 2
        // ends inside two containers; the brace pops one, the bracket the other, and the loop
        // returns.
        if (open.empty()) return true;
        const bool list = open.back() == '[';
        skip_ws();
        const int d = peek();
        if (d == ',') {
          ++pos_;
          skip_ws();
          if (peek() == (list ? ']' : '}')) return fail("trailing comma", pos_);
          // In an object the next value is preceded by its key, which is consumed before going
          // back to the value loop.
          if (!list && !object_key()) return false;
          break;
        }
        if (d == (list ? ']' : '}')) {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (d < 0) {
          return fail(list ? "EOF while parsing a list" : "EOF while parsing an object", pos_);
        }
        return fail(list ? "expected `,` or `]`" : "expected `,` or `}`", pos_);
      }
    }
  }

  // A key and its colon inside an object being skipped.
  bool object_key() {
    skip_ws();
    const int c = peek();
    if (c < 0) return fail("EOF while parsing an object", pos_);
    if (c != '"') return fail("key must be a string", pos_);
    // The key is read only to check that it is a valid string. This may overwrite scratch_, which
    // is harmless: record_object no longer needs the key it was skipping the value of.
    std::string_view ignored;
    if (!string_token(ignored)) return false;
    skip_ws();
    const int d = peek();
    if (d < 0) return fail("EOF while parsing an object", pos_);
    if (d != ':') return fail("expected `:`", pos_);
    ++pos_;
    return true;
  }

  std::string_view in_;
  // Offset of the next byte to read, at most in_.size().
  std::size_t pos_ = 0;
  // Decoded text of the latest string that had escapes; it is shared by keys and values.
  std::string scratch_;
  std::string error_;
  // Byte offset of the fault, meaningful only after a method has returned false.
  std::size_t error_at_ = 0;
};

// The records' keys in key order, each with how its value is read.

bool read_string_value(Parser& p, std::string& s) { return p.string(s); }

// The index of each entry must match the order documented by put_range if arrays are to list
// values as the writer names them. The epoch is read as 32 bits, so a larger number is a fault.
constexpr RecordSpec<DurableWorkRange, 4> kWorkRange{
    "struct DurableWorkRange",
    "DurableWorkRange",
    {{
        {"start_id", false, [](Parser& p, DurableWorkRange& r) { return p.u64(r.start_id); }},
        {"end_id", false, [](Parser& p, DurableWorkRange& r) { return p.u64(r.end_id); }},
        {"epoch", false, [](Parser& p, DurableWorkRange& r) { return p.u32(r.epoch); }},
        {"seed", false, [](Parser& p, DurableWorkRange& r) { return p.u64(r.seed); }},
    }}};

// A named function, so that it can be handed to sequence() and called for the range inside a
// lease.
bool read_range(Parser& p, DurableWorkRange& r) { return p.record(r, kWorkRange); }

bool read_ranges(Parser& p, std::vector<DurableWorkRange>& v) { return p.sequence(v, read_range); }

constexpr RecordSpec<DurableNodeCaps, 4> kNodeCaps{
    "struct DurableNodeCaps",
    "DurableNodeCaps",
    {{
        {"max_fetch_concurrency", false,
         [](Parser& p, DurableNodeCaps& c) { return p.u32(c.max_fetch_concurrency); }},
        {"max_decode_concurrency", false,
         [](Parser& p, DurableNodeCaps& c) { return p.u32(c.max_decode_concurrency); }},
        {"max_inflight_bytes", false,
         [](Parser& p, DurableNodeCaps& c) { return p.u64(c.max_inflight_bytes); }},
        {"max_ram_bytes", false,
         [](Parser& p, DurableNodeCaps& c) { return p.u64(c.max_ram_bytes); }},
    }}};

bool read_caps(Parser& p, DurableNodeCaps& c) { return p.record(c, kNodeCaps); }

bool read_u64_value(Parser& p, std::uint64_t& v) { return p.u64(v); }

// The two optional fields may be null or left out; both give nullopt. The writer always puts them
// in, with null for no value.
constexpr RecordSpec<DurableNodeEntry, 3> kNodeEntry{
    "struct DurableNodeEntry",
    "DurableNodeEntry",
    {{
        {"node_id", false, [](Parser& p, DurableNodeEntry& n) { return p.string(n.node_id); }},
        {"caps", true,
         [](Parser& p, DurableNodeEntry& n) { return p.optional(n.caps, read_caps); }},
        {"last_heartbeat_unix_time_ms", true,
         [](Parser& p, DurableNodeEntry& n) {
           return p.optional(n.last_heartbeat_unix_time_ms, read_u64_value);
         }},
    }}};

bool read_node(Parser& p, DurableNodeEntry& n) { return p.record(n, kNodeEntry); }

constexpr RecordSpec<DurableLease, 5> kLease{
    "struct DurableLease",
    "DurableLease",
    {{
        {"lease_id", false, [](Parser& p, DurableLease& l) { return p.string(l.lease_id); }},
        {"node_id", false, [](Parser& p, DurableLease& l) { return p.string(l.node_id); }},
        {"range", false, [](Parser& p, DurableLease& l) { return read_range(p, l.range); }},
        {"cursor", false, [](Parser& p, DurableLease& l) { return p.u64(l.cursor); }},
        {"expires_unix_time_ms", false,
         [](Parser& p, DurableLease& l) { return p.u64(l.expires_unix_time_ms); }},
    }}};

bool read_lease(Parser& p, DurableLease& l) { return p.record(l, kLease); }

constexpr RecordSpec<DurableProgress, 3> kProgress{
    "struct DurableProgress",
    "DurableProgress",
    {{
        {"node_id", false, [](Parser& p, DurableProgress& g) { return p.string(g.node_id); }},
        {"lease_id", false, [](Parser& p, DurableProgress& g) { return p.string(g.lease_id); }},
        {"cursor", false, [](Parser& p, DurableProgress& g) { return p.u64(g.cursor); }},
    }}};

bool read_progress(Parser& p, DurableProgress& g) { return p.record(g, kProgress); }

constexpr RecordSpec<DurableRangeKey, 2> kRangeKey{
    "struct DurableRangeKey",
    "DurableRangeKey",
    {{
        {"start_id", false, [](Parser& p, DurableRangeKey& k) { return p.u64(k.start_id); }},
        {"end_id", false, [](Parser& p, DurableRangeKey& k) { return p.u64(k.end_id); }},
    }}};

bool read_range_key(Parser& p, DurableRangeKey& k) { return p.record(k, kRangeKey); }

using M = DurableCoordinatorMetrics;
constexpr RecordSpec<M, 12> kMetrics{
    "struct DurableCoordinatorMetrics",
    "DurableCoordinatorMetrics",
    {{
        {"register_total", false, [](Parser& p, M& m) { return p.u64(m.register_total); }},
        {"heartbeat_total", false, [](Parser& p, M& m) { return p.u64(m.heartbeat_total); }},
        {"request_lease_total", false,
         [](Parser& p, M& m) { return p.u64(m.request_lease_total); }},
        {"leases_granted_total", false,
         [](Parser& p, M& m) { return p.u64(m.leases_granted_total); }},
        {"leases_expired_total", false,
         [](Parser& p, M& m) { return p.u64(m.leases_expired_total); }},
        {"ranges_requeued_total", false,
         [](Parser& p, M& m) { return p.u64(m.ranges_requeued_total); }},
        {"progress_total", false, [](Parser& p, M& m) { return p.u64(m.progress_total); }},
        {"resume_checkpoint_applied_total", false,
         [](Parser& p, M& m) { return p.u64(m.resume_checkpoint_applied_total); }},
        {"resume_checkpoint_rejected_total", false,
         [](Parser& p, M& m) { return p.u64(m.resume_checkpoint_rejected_total); }},
        {"resume_ranges_applied_total", false,
         [](Parser& p, M& m) { return p.u64(m.resume_ranges_applied_total); }},
        {"active_leases", false, [](Parser& p, M& m) { return p.u64(m.active_leases); }},
        {"registered_nodes", false, [](Parser& p, M& m) { return p.u64(m.registered_nodes); }},
    }}};

using S = DurableCoordinatorSnapshot;
// rank_ranges, frozen_membership and resume_checkpoint_fingerprint may be null or absent. The
// other fields must be there, with [] for an empty list. The 17 fields take 17 of the 32 bits in
// the mask of seen keys.
constexpr RecordSpec<S, 17> kSnapshot{
    "struct DurableCoordinatorSnapshot",
    "DurableCoordinatorSnapshot",
    {{
        {"schema_version", false, [](Parser& p, S& d) { return p.u32(d.schema_version); }},
        {"manifest_hash", false, [](Parser& p, S& d) { return p.string(d.manifest_hash); }},
        {"epoch", false, [](Parser& p, S& d) { return p.u32(d.epoch); }},
        {"write_term", false, [](Parser& p, S& d) { return p.u64(d.write_term); }},
        {"updated_unix_time_ms", false,
         [](Parser& p, S& d) { return p.u64(d.updated_unix_time_ms); }},
        {"nodes", false, [](Parser& p, S& d) { return p.sequence(d.nodes, read_node); }},
        {"available_ranges", false,
         [](Parser& p, S& d) { return read_ranges(p, d.available_ranges); }},
        {"rank_ranges", true,
         [](Parser& p, S& d) {
           // Null means there are no queues by rank, while [] and [[],[]] are lists of none and of
           // two empty queues. The inner lists keep their places, so the position of a queue
           // survives the round trip.
           return p.optional(d.rank_ranges,
                             [](Parser& q, std::vector<std::vector<DurableWorkRange>>& v) {
                               return q.sequence(v, read_ranges);
                             });
         }},
        {"frozen_membership", true,
         [](Parser& p, S& d) {
           return p.optional(d.frozen_membership, [](Parser& q, std::vector<std::string>& v) {
             return q.sequence(v, read_string_value);
           });
         }},
        {"departed_nodes", false,
         [](Parser& p, S& d) { return p.sequence(d.departed_nodes, read_string_value); }},
        {"leases", false, [](Parser& p, S& d) { return p.sequence(d.leases, read_lease); }},
        {"progress", false, [](Parser& p, S& d) { return p.sequence(d.progress, read_progress); }},
        {"completed_ranges", false,
         [](Parser& p, S& d) { return p.sequence(d.completed_ranges, read_range_key); }},
        {"resume_checkpoint_fingerprint", true,
         [](Parser& p, S& d) {
           return p.optional(d.resume_checkpoint_fingerprint, read_u64_value);
         }},
        {"next_lease_id", false, [](Parser& p, S& d) { return p.u64(d.next_lease_id); }},
        {"drained_emitted", false, [](Parser& p, S& d) { return p.boolean(d.drained_emitted); }},
        {"metrics", false, [](Parser& p, S& d) { return p.record(d.metrics, kMetrics); }},
    }}};

}  // namespace

// Copies everything into the document, which then holds no reference to the live state. The state
// must not change during the call, or parts of the document would disagree.
DurableCoordinatorSnapshot build_durable_snapshot(const CoordinatorState& state,
                                                  const CoordinatorMetrics& metrics,
                                                  std::string manifest_hash, std::uint32_t epoch,
                                                  std::uint64_t write_term,
                                                  std::uint64_t updated_unix_time_ms) {
  DurableCoordinatorSnapshot doc;
  doc.schema_version = 1;
  doc.manifest_hash = std::move(manifest_hash);
  doc.epoch = epoch;
  doc.write_term = write_term;
  doc.updated_unix_time_ms = updated_unix_time_ms;

  doc.nodes.reserve(state.nodes.size());
  for (const auto& [id, entry] : state.nodes) {
    DurableNodeEntry& n = doc.nodes.emplace_back();
    n.node_id = id;
    // A node without caps keeps an empty optional and is written with null, which differs from
    // caps whose values are all zero.
    if (entry.caps) {
      const NodeCaps& c = *entry.caps;
      n.caps = DurableNodeCaps{.max_fetch_concurrency = c.max_fetch_concurrency,
                               .max_decode_concurrency = c.max_decode_concurrency,
                               .max_inflight_bytes = c.max_inflight_bytes,
                               .max_ram_bytes = c.max_ram_bytes};
    }
    n.last_heartbeat_unix_time_ms = entry.last_heartbeat_unix_time_ms;
  }

  doc.available_ranges = to_durable(state.available_ranges);
  // What counts is whether the queues exist, not whether they hold ranges: a set of empty queues
  // must not come back as no queues.
  if (state.rank_ranges) {
    auto& ranks = doc.rank_ranges.emplace();
    ranks.reserve(state.rank_ranges->size());
    for (const auto& queue : *state.rank_ranges) ranks.push_back(to_durable(queue));
  }

  doc.leases.reserve(state.leases.size());
  // Only the lease itself is stored, not the map's key. The rebuild uses lease_id as the key, so
  // the two have to be equal for the lease to come back under the same key.
  for (const auto& [id, lease] : state.leases) {
    doc.leases.push_back(DurableLease{.lease_id = lease.lease_id,
                                      .node_id = lease.node_id,
                                      .range = to_durable(lease.range),
                                      .cursor = lease.cursor,
                                      .expires_unix_time_ms = lease.expires_unix_time_ms});
  }

  doc.progress.reserve(state.progress.size());
  // The pair is node first, lease second, and the rebuild puts it together in the same order.
  for (const auto& [key, cursor] : state.progress) {
    doc.progress.push_back(
        DurableProgress{.node_id = key.first, .lease_id = key.second, .cursor = cursor});
  }

  // The set's own iteration order must never reach the document.
  doc.completed_ranges.reserve(state.completed_ranges.size());
  for (const auto& [start, end] : state.completed_ranges) {
    doc.completed_ranges.push_back(DurableRangeKey{.start_id = start, .end_id = end});
  }
  std::sort(doc.completed_ranges.begin(), doc.completed_ranges.end());

  doc.frozen_membership = state.frozen_membership;
  doc.departed_nodes.assign(state.departed_nodes.begin(), state.departed_nodes.end());
  doc.resume_checkpoint_fingerprint = state.resume_checkpoint_fingerprint;
  doc.next_lease_id = state.next_lease_id;
  doc.drained_emitted = state.drained_emitted;
  doc.metrics = read_metric_values(metrics);
  return doc;
}

std::string encode_durable_snapshot_json(const DurableCoordinatorSnapshot& doc) {
  std::string out;
  out.reserve(128);
  // The keys are written in the order of kSnapshot, with no whitespace between tokens. A key added
  // here but not to that table would be skipped on reading, and its value lost without an error.
  out += "{\"schema_version\":";
  core::append_u64(out, doc.schema_version);
  out += ",\"manifest_hash\":";
  put_string(out, doc.manifest_hash);
  out += ",\"epoch\":";
  core::append_u64(out, doc.epoch);
  out += ",\"write_term\":";
  core::append_u64(out, doc.write_term);
  out += ",\"updated_unix_time_ms\":";
  core::append_u64(out, doc.updated_unix_time_ms);
  out += ",\"nodes\":";
  put_array(out, doc.nodes, put_node);
  out += ",\"available_ranges\":";
  put_ranges(out, doc.available_ranges);
  out += ",\"rank_ranges\":";
  // The put functions nest: the optional passes the list of ranks to this lambda, and put_array
  // passes each rank to put_ranges.
  put_optional(out, doc.rank_ranges,
               [](std::string& o, const auto& ranks) { put_array(o, ranks, put_ranges); });
  out += ",\"frozen_membership\":";
  put_optional(out, doc.frozen_membership,
               [](std::string& o, const auto& ids) { put_array(o, ids, put_text); });
  out += ",\"departed_nodes\":";
  put_array(out, doc.departed_nodes, put_text);
  out += ",\"leases\":";
  put_array(out, doc.leases, put_lease);
  out += ",\"progress\":";
  put_array(out, doc.progress, put_progress);
  out += ",\"completed_ranges\":";
  put_array(out, doc.completed_ranges, put_range_key);
  out += ",\"resume_checkpoint_fingerprint\":";
  put_optional(out, doc.resume_checkpoint_fingerprint, core::append_u64);
  out += ",\"next_lease_id\":";
  core::append_u64(out, doc.next_lease_id);
  out += ",\"drained_emitted\":";
  put_bool(out, doc.drained_emitted);
  out += ",\"metrics\":";
  put_metrics(out, doc.metrics);
  out += '}';
  return out;
}

std::expected<DurableCoordinatorSnapshot, std::string> decode_durable_snapshot_json(
    std::string_view json) {
  Parser parser(json);
  DurableCoordinatorSnapshot doc;
  // On a fault the partly filled document is dropped, and the caller gets just the message with
  // its line and column. Returned strings are the document's own, so `json` is not needed
  // afterwards.
  if (!parser.document(doc, kSnapshot)) return std::unexpected(parser.error_text());
  return doc;
}

RebuiltState rebuild_from_durable_snapshot(const DurableCoordinatorSnapshot& doc) {
  RebuiltState out;
  CoordinatorState& st = out.state;

  // Written documents are sorted, so the end hint makes each insertion constant time; a later
  // entry with the same key replaces the earlier one.
  for (const DurableNodeEntry& n : doc.nodes) {
    NodeEntry entry;
    if (n.caps) {
      entry.caps = NodeCaps{.max_fetch_concurrency = n.caps->max_fetch_concurrency,
                            .max_decode_concurrency = n.caps->max_decode_concurrency,
                            .max_inflight_bytes = n.caps->max_inflight_bytes,
                            .max_ram_bytes = n.caps->max_ram_bytes};
    }
    entry.last_heartbeat_unix_time_ms = n.last_heartbeat_unix_time_ms;
    st.nodes.insert_or_assign(st.nodes.end(), n.node_id, std::move(entry));
  }

  st.available_ranges = from_durable(doc.available_ranges);
  if (doc.rank_ranges) {
    // Made even when the list is empty, so that an empty list and null stay apart, as they do in
    // the document.
    auto& ranks = st.rank_ranges.emplace();
    ranks.reserve(doc.rank_ranges->size());
    for (const auto& queue : *doc.rank_ranges) ranks.push_back(from_durable(queue));
  }

  for (const DurableLease& l : doc.leases) {
    // The lease is filed under its own id, and the id is also kept inside the lease.
    st.leases.insert_or_assign(st.leases.end(), l.lease_id,
                               Lease{.lease_id = l.lease_id,
                                     .node_id = l.node_id,
                                     .range = from_durable(l.range),
                                     .cursor = l.cursor,
                                     .expires_unix_time_ms = l.expires_unix_time_ms});
  }

  for (const DurableProgress& g : doc.progress) {
    st.progress.insert_or_assign(st.progress.end(), std::make_pair(g.node_id, g.lease_id),
                                 g.cursor);
  }

  st.completed_ranges.reserve(doc.completed_ranges.size());
  for (const DurableRangeKey& k : doc.completed_ranges) {
    // A set holds a pair once, so a range listed twice in the document counts once.
    st.completed_ranges.emplace(k.start_id, k.end_id);
  }

  st.frozen_membership = doc.frozen_membership;
  for (const std::string& id : doc.departed_nodes) {
    // The hint affects speed alone: an id out of order still goes to its right place, and a
    // repeated id is not added again.
    st.departed_nodes.insert(st.departed_nodes.end(), id);
  }
  st.resume_checkpoint_fingerprint = doc.resume_checkpoint_fingerprint;
  st.next_lease_id = doc.next_lease_id;
  st.drained_emitted = doc.drained_emitted;
  // The document has no field for this view, so a rebuilt state starts with a default one.
  st.elastic_view = ElasticTransitionView{};
  // The counters are returned as plain values beside the state; they reach the live metrics only
  // through store_metric_values.
  out.metrics = doc.metrics;
  return out;
}

// Each value is set, not added, so whatever the metrics held before is replaced. The list mirrors
// read_metric_values; a counter added to only one of the two would not survive a save and reload.
void store_metric_values(const DurableCoordinatorMetrics& v, CoordinatorMetrics& m) {
  m.register_total.set(v.register_total);
  m.heartbeat_total.set(v.heartbeat_total);
  m.request_lease_total.set(v.request_lease_total);
  m.leases_granted_total.set(v.leases_granted_total);
  m.leases_expired_total.set(v.leases_expired_total);
  m.ranges_requeued_total.set(v.ranges_requeued_total);
  m.progress_total.set(v.progress_total);
  m.resume_checkpoint_applied_total.set(v.resume_checkpoint_applied_total);
  m.resume_checkpoint_rejected_total.set(v.resume_checkpoint_rejected_total);
  m.resume_ranges_applied_total.set(v.resume_ranges_applied_total);
  m.active_leases.set(v.active_leases);
  m.registered_nodes.set(v.registered_nodes);
}

}  // namespace qz4::coordinator
