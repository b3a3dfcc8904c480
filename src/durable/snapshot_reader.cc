// The strict reader of the durable snapshot document.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/text.h"
#include "durable/snapshot_document.h"
#include "durable/snapshot_json.h"

namespace qz4::coordinator {

namespace {

// Turns JSON text into a DurableCoordinatorSnapshot in one forward pass, or into one error text
// with line and column. The templates at the end build a constant table per record from the shared
// key lists, pairing each key with a reader chosen from its member's type.
// decode_durable_snapshot_json hands the top table to the parser, which walks the braces and
// commas and calls back through the table for each value; those readers call the parser again for
// nested records, lists and optionals. All of them share one position in the input, one buffer for
// unescaped strings and one recorded error, so after a method returns false the parser must not be
// used except to fetch the error text.
class Parser;

// One key of a record: its name, whether null (or its absence) is allowed, and how its value is
// read into the record.
template <class T>
struct FieldSpec {
  std::string_view name;
  // Consulted only when an object lacks the key. A null value is accepted by the reader of the
  // optional type itself, and the positional form needs a value or null at every place.
  bool optional;
  // A plain function pointer, so that the table can be a compile-time constant; which member to
  // fill is fixed in the function's template arguments.
  bool (*read)(Parser&, T&);
};

// A field's index in `fields` has two uses: it is the value's place in the positional form and the
// bit number that marks the key as seen in the object form. Reordering the keys therefore changes
// which positional documents decode correctly.
template <class T, std::size_t N>
struct RecordSpec {
  std::string_view name;  // "X", named as "struct X" in errors
  std::array<FieldSpec<T>, N> fields;
};

// Takes an int so that the -1 which peek() gives at the end of input is simply not a digit; the
// digit loops rely on that to stop.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Long texts are cut in error messages (at a character boundary) so that a huge value does not
// end up whole in a log line.
std::string abbreviate(std::string_view s) {
  constexpr std::size_t kMax = 64;
  if (s.size() <= kMax) return std::string(s);
  // s[64] exists here because the text is longer than 64 bytes. Bytes of the form 10xxxxxx
  // continue a UTF-8 character, so the cut moves back to the byte that starts one: if a three-byte
  // character occupies bytes 63 to 65, the cut goes from 64 to 63 and drops it whole.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

// Encodes one code point in one to four bytes. For example 0xE9 gives C3 A9, since 0xE9 >> 6 is 3
// and its low six bits are 0x29. The caller must have ruled out surrogates, which this would
// encode without complaint.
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
    // Empty or all-whitespace input gets its own message here, before the record reader looks for
    // a bracket.
    if (peek() < 0) return fail("EOF while parsing a value", pos_);
    if (!record(out, spec)) return false;
    skip_ws();
    if (pos_ != in_.size()) return fail("trailing characters", pos_);
    return true;
  }

  bool u64(std::uint64_t& out) { return unsigned_integer(UINT64_MAX, "u64", out); }

  // Reads through 64 bits and checks the limit before narrowing, so 4294967296 is reported as an
  // invalid value instead of wrapping to 0.
  bool u32(std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!unsigned_integer(UINT32_MAX, "u32", v)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  bool string(std::string& out) {
    skip_ws();
    if (peek() != '"') return type_error("a string");
    std::string_view v;
    if (!string_token(v)) return false;
    // The copy is needed because `v` may view scratch_, which the next string with an escape
    // overwrites.
    out.assign(v);
    return true;
  }

  bool boolean(bool& out) {
    skip_ws();
    if (peek() == 't') {
      // Set before the word is checked; a misspelt word fails the whole decode, so the early value
      // does not get out.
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
    if (peek() == 'n') {
      out.reset();
      return literal("null");
    }
    // The value has to exist before the reader can fill it in place. Anything other than null,
    // including a wrong type, is left to that reader to judge.
    out.emplace();
    return read(*this, *out);
  }

  // Appends to `out` without clearing it, which works because the record starts out fresh and a
  // repeated key is refused, so each list is read at most once.
  template <class T, class F>
  bool sequence(std::vector<T>& out, F read) {
    skip_ws();
    if (peek() != '[') return type_error("a sequence");
    ++pos_;
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      // The reference from emplace_back holds only until the vector grows again, so each element
      // is read completely before the next one is added.
      if (!read(*this, out.emplace_back())) return false;
      skip_ws();
      const int c = peek();
      if (c == ',') {
        ++pos_;
        skip_ws();
        // A comma promises another element. Checking here names the fault as a trailing comma;
        // otherwise the element reader would meet the bracket and report a missing value.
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
    return type_error("struct " + std::string(spec.name));
  }

 private:
  // The next byte as 0 to 255, or -1 at the end of input. Without the unsigned cast a byte of 0x80
  // or more could come out negative on platforms where char is signed, and 0xFF would look like
  // the end.
  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }

  void skip_ws() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Returns false so that callers can write `return fail(...)`. The position is clamped to the
  // input's length because error_text() indexes every byte before it.
  bool fail(std::string what, std::size_t at) {
    error_ = std::move(what);
    error_at_ = std::min(at, in_.size());
    return false;
  }

  template <class T, std::size_t N>
  bool record_object(T& out, const RecordSpec<T, N>& spec) {
    // A shift by 32 or more on a 32-bit value is undefined, so a record with more than 32 keys
    // needs a wider `seen`.
    static_assert(N <= 32, "seen keys are one bit each");
    ++pos_;  // '{'
    std::uint32_t seen = 0;
    std::size_t close_at = 0;
    skip_ws();
    if (peek() == '}') {
      close_at = pos_++;
    } else {
      for (;;) {
        skip_ws();
        int c = peek();
        if (c < 0) return fail("EOF while parsing an object", pos_);
        if (c != '"') return fail("key must be a string", pos_);
        // Kept from before the key is read, so that a duplicate is reported at its opening quote
        // and not after the colon.
        const std::size_t key_at = pos_;
        std::string_view key;
        if (!string_token(key)) return false;
        skip_ws();
        c = peek();
        if (c < 0) return fail("EOF while parsing an object", pos_);
        if (c != ':') return fail("expected `:`", pos_);
        ++pos_;
        // `key` may view scratch_, so the lookup has to finish before any value is read. From here
        // on only `idx` and the table's own name are used.
        std::size_t idx = 0;
        while (idx < N && spec.fields[idx].name != key) ++idx;
        if (idx == N) {
          // An unknown key is tolerated, but its value must still be well-formed JSON. Repeats of
          // an unknown key are not noticed, as it has no bit in `seen`.
          if (!skip_value()) return false;
        } else {
          // For DurableRangeKey, "end_id" is index 1 and so bit 2; once both keys have been read
          // `seen` is 3.
          const std::uint32_t bit = std::uint32_t{1} << idx;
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
    // Runs after the closing brace because keys may come in any order. The first absent required
    // key in key order is the one reported, at the brace's position; an absent optional key leaves
    // its member as it was constructed.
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
    for (std::size_t i = 0; i < N; ++i) {
      skip_ws();
      const int c = peek();
      if (c < 0) return fail("EOF while parsing a list", pos_);
      // Checked ahead of the comma so that a short array is described by its length. A
      // DurableRangeKey closed after one value reports "invalid length 1, expected struct
      // DurableRangeKey with 2 elements".
      if (c == ']') {
        return fail("invalid length " + std::to_string(i) + ", expected struct " +
                        std::string(spec.name) + " with " + std::to_string(N) + " elements",
                    pos_);
      }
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
    // All N values are in, so a comma here is a fault either way; the byte after it only decides
    // which message is given.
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
    // A minus sign is let through to the number scan, so that a negative number is reported as an
    // invalid value and not as a wrong type.
    if (c != '-' && !is_digit(c)) return type_error(type);
    bool integer = false;
    if (!number_token(integer)) return false;
    const std::string_view text = in_.substr(at, pos_ - at);
    // Any fraction or exponent is refused, even where the value is whole: 1.0 and 1e3 are both
    // floating point here.
    if (!integer) {
      return fail(
          "invalid type: floating point `" + abbreviate(text) + "`, expected " + std::string(type),
          at);
    }
    std::uint64_t v = 0;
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
      // JSON allows no leading zeros, so 0 and 0.5 pass but 01 fails at the 1.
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

  // Leaves pos_ on the first wrong byte, so "trux" is reported at the x. What follows a complete
  // word is not looked at: in "truex" the caller finds the x where it expects a comma or a closing
  // bracket.
  bool literal(std::string_view word) {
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
      // Shortened first and escaped second, so the cut cannot fall inside an escape, and a line
      // break in the value shows as \n in the message instead of splitting it.
      put_json_string(found, abbreviate(s));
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
      // Containers are named by their opening bracket alone; their contents are not read, so a
      // fault inside them goes unreported.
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
    // Start of the current stretch of bytes without escapes. Such a stretch is copied to scratch_
    // only if the string turns out to hold an escape, so plain strings cost no copy.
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
      // Checked per stretch, since every byte that ends one is ASCII and cannot lie inside a valid
      // multi-byte character. It comes before the end-of-input test, so a bad byte in an
      // unterminated string is reported as such.
      if (const auto fault = core::check_utf8(plain)) {
        return fail("invalid unicode code point", run + fault->valid_up_to);
      }
      if (i == in_.size()) return fail("EOF while parsing a string", i);
      const char c = in_[i];
      if (c == '"') {
        pos_ = i + 1;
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
        scratch_.clear();
        copied = true;
      }
      scratch_.append(plain);
      // escape() reads from pos_, so the position must be moved just past the reverse solidus
      // first; afterwards pos_ marks where the next stretch begins.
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
    // Two bytes have been consumed, the reverse solidus and the u, so this points back at the
    // reverse solidus for the surrogate errors.
    const std::size_t first_at = pos_ - 2;
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return fail("lone trailing surrogate in hex escape", first_at);
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // At the end of input substr gives a shorter text, which compares unequal, so a cut-off pair
      // is reported as a lone surrogate.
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

  // Exactly four digits in either case, most significant first: 00e9 builds up as 0, 0, 14, 233.
  // Four digits stay below 0x10000, so nothing overflows.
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
    // Holds one byte per level. In [1,{"a":[]}] it grows to "[" and then "[{"; the empty inner
    // list is consumed at once without being pushed, and the two closing brackets then empty it,
    // which ends the skip.
    std::string open;  // '[' or '{' per level
    for (;;) {
      // A value starts here.
      skip_ws();
      const int c = peek();
      const std::size_t at = pos_;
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
          // The key and colon are consumed before the loop goes round, because its top always
          // expects the start of a value. The comma case below does the same for later keys.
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
        // With no container open, the value just finished is the one the caller asked to skip. The
        // byte after it is left for the caller.
        if (open.empty()) return true;
        const bool list = open.back() == '[';
        skip_ws();
        const int d = peek();
        if (d == ',') {
          ++pos_;
          skip_ws();
          if (peek() == (list ? ']' : '}')) return fail("trailing comma", pos_);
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
    std::string_view ignored;
    if (!string_token(ignored)) return false;
    skip_ws();
    const int d = peek();
    if (d < 0) return fail("EOF while parsing an object", pos_);
    if (d != ':') return fail("expected `:`", pos_);
    ++pos_;
    return true;
  }

  // Only a view: the text passed in must outlive the parser.
  std::string_view in_;
  std::size_t pos_ = 0;
  // One buffer serves every string with escapes, so a view from string_token has to be used or
  // copied before the next string is read.
  std::string scratch_;
  std::string error_;
  std::size_t error_at_ = 0;
};

// Reads the value of one key by its type; a record by its spec below.
template <class T>
bool read_value(Parser& p, T& out);

// One function is instantiated per record and key index, which gives each table entry a distinct
// address without storing the member pointer at run time.
template <class T, std::size_t I>
bool read_key(Parser& p, T& rec) {
  return read_value(p, rec.*(kKey<T, I>.member));
}

// Expands the index pack into one table entry per key, in key order. Whether a key may be absent
// follows from its member being a std::optional, so changing a member's type changes both the
// reader and that rule.
template <class T, std::size_t... I>
constexpr RecordSpec<T, sizeof...(I)> make_spec(std::index_sequence<I...>) {
  return {DocumentRecord<T>::kName,
          {{FieldSpec<T>{kKey<T, I>.name, kIsOptional<KeyValue<T, I>>, &read_key<T, I>}...}}};
}

// Each record's keys in key order, each with how its value is read.
template <class T>
constexpr auto kSpec = make_spec<T>(std::make_index_sequence<kKeyCount<T>>());

// Picks the reader at compile time by exact type. Whatever matches no earlier branch is taken as a
// record, so a member of a new scalar type needs its own branch here or the build fails for want
// of a DocumentRecord. Optionals and lists pass on this same template for their inner type.
template <class T>
bool read_value(Parser& p, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return p.boolean(out);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return p.u32(out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return p.u64(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return p.string(out);
  } else if constexpr (kIsOptional<T>) {
    return p.optional(out, read_value<typename T::value_type>);
  } else if constexpr (kIsArray<T>) {
    return p.sequence(out, read_value<typename T::value_type>);
  } else {
    return p.record(out, kSpec<T>);
  }
}

}  // namespace

// Checks the document's form only: schema_version is read like any other key and compared with
// nothing here. The strings in the result are copies, so `json` need only last for the call.
std::expected<DurableCoordinatorSnapshot, std::string> decode_durable_snapshot_json(
    std::string_view json) {
  Parser parser(json);
  DurableCoordinatorSnapshot doc;
  if (!parser.document(doc, kSpec<DurableCoordinatorSnapshot>)) {
    // The partly filled `doc` is dropped here, so a caller gets either a complete snapshot or the
    // error text.
    return std::unexpected(parser.error_text());
  }
  return doc;
}

}  // namespace qz4::coordinator
