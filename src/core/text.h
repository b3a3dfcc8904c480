// Text helpers shared by the dataset code: Unicode white-space trimming, strict unsigned decimal
// parsing, UTF-8 validation with a positioned error, lossy UTF-8 decoding and quoted rendering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz4::core {

// Removes Unicode White_Space characters (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) encoded as UTF-8. Bytes that are not
// valid UTF-8 are never trimmed.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// The next run of characters that are not white space in `rest`, which it consumes with the
// white space before it; nullopt (and `rest` empty) when only white space is left.
std::optional<std::string_view> next_token(std::string_view& rest);

// True when `s` holds nothing but white space (the empty text included).
inline bool is_blank(std::string_view s) { return trim_start(s).empty(); }

// Yields the lines of a text: split at "\n", one "\r" before it dropped, a last line without
// "\n" included, nothing after a final "\n" (so the empty text has no lines).
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const std::size_t nl = rest_.find('\n');
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = rest_;
      rest_ = {};
    } else {
      line = rest_.substr(0, nl);
      rest_.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return line;
  }

  // The text not yet yielded.
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Appends the decimal digits of `v` to `out`.
void append_u64(std::string& out, std::uint64_t v);

// An unsigned decimal: one optional leading "+", then one or more ASCII digits, nothing else,
// within the type's range. Leading zeros are accepted.
std::optional<std::uint64_t> parse_u64(std::string_view s);
std::optional<std::uint32_t> parse_u32(std::string_view s);

// Where and how a byte sequence stops being UTF-8.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence, or nullopt when the input ends inside a sequence.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string to_string() const;
};

// nullopt when `bytes` is valid UTF-8, else the first fault.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// `s` in double quotes with quotes, backslashes and control characters escaped ("\t", "\r",
// "\n", "\0", "\\", "\"" and "\u{..}" for the other control characters).
std::string escape_quoted(std::string_view s);

// `s` with the ASCII capitals A-Z lowered; every other byte kept as it is.
std::string ascii_lower(std::string_view s);

}  // namespace qz4::core
