/*
 * Trims, splits, parses, validates and quotes text by looking straight at its UTF-8 bytes. The two
 * white-space matchers report a length in bytes, and the trimming and token loops cut by that
 * length until it is 0. Trimmed texts and tokens are views into the caller's buffer, which must
 * outlive them. The validator stops at the first fault, and the lossy decoder calls it again on
 * the bytes after each one. No state is kept between calls.
 */
#include "core/text.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace qz4::core {
namespace {

// The range covers tab, line feed, vertical tab, form feed and carriage return.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// Length of the white-space character that starts `s`, or 0.
std::size_t leading_space_len(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (n == 0) return 0;
  if (p[0] < 0x80) return is_ascii_space(p[0]) ? 1 : 0;
  if (n >= 2 && p[0] == 0xc2 && (p[1] == 0x85 || p[1] == 0xa0)) return 2;
  // What is left to match takes three bytes, so this check keeps the reads of p[2] in bounds and
  // makes a cut-off character count as no white space.
  if (n < 3) return 0;
  if (p[0] == 0xe1 && p[1] == 0x9a && p[2] == 0x80) return 3;  // U+1680
  if (p[0] == 0xe2 && p[1] == 0x80) {
    const unsigned char c = p[2];
    // U+2000..U+200A end in 0x80..0x8a, U+2028 and U+2029 in 0xa8 and 0xa9, U+202F in 0xaf. The
    // zero width space U+200B ends in 0x8b and so is not matched.
    if ((c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf) return 3;
    return 0;
  }
  if (p[0] == 0xe2 && p[1] == 0x81 && p[2] == 0x9f) return 3;  // U+205F
  if (p[0] == 0xe3 && p[1] == 0x80 && p[2] == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends `s`, or 0. A continuation byte at the end can
// only belong to the lead byte found one or two places before it, so matching the tail is exact.
std::size_t trailing_space_len(std::string_view s) {
  const std::size_t n = s.size();
  if (n == 0) return 0;
  const auto last = static_cast<unsigned char>(s[n - 1]);
  if (last < 0x80) return is_ascii_space(last) ? 1 : 0;
  // The length must equal the whole tail: for a space followed by a stray 0xa0 the matcher returns
  // 1 for the space, and that must not trim the stray byte.
  if (n >= 2 && leading_space_len(s.substr(n - 2)) == 2) return 2;
  if (n >= 3 && leading_space_len(s.substr(n - 3)) == 3) return 3;
  return 0;
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  // Only one plus is dropped, so "++1" still starts with a sign and fails below, and a lone "+"
  // becomes empty.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  // from_chars accepts neither a sign nor white space, so only digits reach it.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value too large for T sets ec; trailing text such as the "a" of "1a" leaves end short of the
  // input's end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  while (std::size_t len = leading_space_len(s)) s.remove_prefix(len);
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (std::size_t len = trailing_space_len(s)) s.remove_suffix(len);
  return s;
}

// With rest "  a b" this returns "a" and leaves " b"; the separator stays for the next call to
// trim. The scan can start at 1 because the trimmed text begins with a byte that is not white
// space.
std::optional<std::string_view> next_token(std::string_view& rest) {
  rest = trim_start(rest);
  if (rest.empty()) return std::nullopt;
  // White space characters start with a lead byte, so stepping byte by byte never finds one
  // inside another character.
  std::size_t end = 1;
  while (end < rest.size() && leading_space_len(rest.substr(end)) == 0) ++end;
  const std::string_view token = rest.substr(0, end);
  rest.remove_prefix(end);
  return token;
}

void append_u64(std::string& out, std::uint64_t v) {
  // The largest value, 18446744073709551615, has 20 digits, so to_chars cannot run out of room and
  // ec needs no check.
  char buf[20];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  return parse_unsigned<std::uint64_t>(s);
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  return parse_unsigned<std::uint32_t>(s);
}

std::string Utf8Error::to_string() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

// The lead byte fixes the length and the range of the second byte. Each later byte is first
// checked to exist, then to fit, so input that ends early is told apart from a wrong byte, whose
// error_len counts the good bytes before it.
std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Manifests are mostly ASCII: skip eight ASCII bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      // A set high bit marks a non-ASCII byte somewhere in the word; i stays at the word's start
      // and the code below steps to that byte.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The skip can end exactly at n, for example with 16 ASCII bytes, and p[i] would then be out
    // of bounds.
    if (i >= n) break;
    const unsigned char first = p[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    auto cont = [&](std::size_t k) { return start + k < n; };
    auto is_cont = [&](std::size_t k) { return (p[start + k] & 0xc0) == 0x80; };
    if (first >= 0xc2 && first <= 0xdf) {
      if (!cont(1)) return Utf8Error{start, std::nullopt};
      if (!is_cont(1)) return Utf8Error{start, 1};
      i += 2;
    } else if (first >= 0xe0 && first <= 0xef) {
      if (!cont(1)) return Utf8Error{start, std::nullopt};
      const unsigned char second = p[start + 1];
      // After 0xe0 a smaller second byte would be an overlong form; after 0xed a larger one would
      // encode a surrogate.
      const bool ok = (first == 0xe0)   ? (second >= 0xa0 && second <= 0xbf)
                      : (first == 0xed) ? (second >= 0x80 && second <= 0x9f)
                                        : (second >= 0x80 && second <= 0xbf);
      if (!ok) return Utf8Error{start, 1};
      if (!cont(2)) return Utf8Error{start, std::nullopt};
      if (!is_cont(2)) return Utf8Error{start, 2};
      i += 3;
    } else if (first >= 0xf0 && first <= 0xf4) {
      if (!cont(1)) return Utf8Error{start, std::nullopt};
      const unsigned char second = p[start + 1];
      // These bounds shut out overlong forms after 0xf0 and code points above U+10FFFF after 0xf4.
      const bool ok = (first == 0xf0)   ? (second >= 0x90 && second <= 0xbf)
                      : (first == 0xf4) ? (second >= 0x80 && second <= 0x8f)
                                        : (second >= 0x80 && second <= 0xbf);
      if (!ok) return Utf8Error{start, 1};
      if (!cont(2)) return Utf8Error{start, std::nullopt};
      if (!is_cont(2)) return Utf8Error{start, 2};
      if (!cont(3)) return Utf8Error{start, std::nullopt};
      if (!is_cont(3)) return Utf8Error{start, 3};
      i += 4;
    } else {
      // Stray continuation bytes, 0xc0, 0xc1 and 0xf5..0xff cannot start a character.
      return Utf8Error{start, 1};
    }
  }
  return std::nullopt;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(bytes.size());
  while (true) {
    const auto fault = check_utf8(bytes);
    if (!fault) {
      out.append(bytes);
      return out;
    }
    out.append(bytes.substr(0, fault->valid_up_to));
    out.append(kReplacement);
    // Input that ends inside a character gets one replacement for its whole tail.
    if (!fault->error_len) return out;
    // valid_up_to counts from the start of the shortened view, and error_len is at least 1, so
    // each round makes progress.
    bytes.remove_prefix(fault->valid_up_to + *fault->error_len);
  }
}

std::string escape_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The continue statements move on to the next byte; with break, a tab would also be written as
    // a hex escape below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u{";
      if (c >= 0x10) out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
      out.push_back('}');
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // C1 control characters U+0080..U+009F.
      const auto cp = static_cast<unsigned char>(s[i + 1]);
      out += "\\u{";
      out.push_back(kHex[cp >> 4]);
      out.push_back(kHex[cp & 0xf]);
      out.push_back('}');
      // Skips the second byte of the pair, which the escape already stands for.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qz4::core
