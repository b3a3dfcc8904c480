/*
 * Renders the parts of a log line, each function appending to a string the caller owns, so that
 * one buffer can take the time and then the body. Spans are rendered ahead by append_span and
 * handed to append_body as finished text; both write their fields through append_field. No state
 * is kept between calls, so threads with their own buffers do not disturb each other.
 */
#include "observe/log_format.h"

#include <array>
#include <charconv>
#include <chrono>

namespace qz4::observe::internal {
namespace {

// Ends every style at once, so a styled piece cannot be nested in another.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

template <typename T>
void append_number(std::string& out, T v) {
  // The longest 64-bit values take 20 characters, sign included, so 24 is enough.
  std::array<char, 24> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), end);
}

// Zero-padded to `width` digits; `v` is never negative here.
void append_padded(std::string& out, unsigned v, int width) {
  // Limits width to 10. Digits are filled in from the right, so 7 at width 2 gives "07", and
  // digits beyond the width are dropped.
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        // char may be signed; without the cast, bytes from 0x80 up could compare below 0x20 and
        // UTF-8 text would be escaped.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
          out.append("\\u{");
          if (u >= 0x10) out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
}

void append_field(std::string& out, const Field& f, bool colour) {
  if (colour) {
    out.append(kItalic).append(f.name).append(kReset);
  } else {
    out.append(f.name);
  }
  out.push_back('=');
  // The kind alone picks the member that is read; the others keep their zero values.
  switch (f.kind) {
    case Field::Kind::kUnsigned:
      append_number(out, f.u);
      break;
    case Field::Kind::kSigned:
      append_number(out, f.i);
      break;
    case Field::Kind::kBool:
      out.append(f.b ? "true" : "false");
      break;
    case Field::Kind::kDisplay:
      out.append(f.s);
      break;
    case Field::Kind::kText:
      append_quoted(out, f.s);
      break;
  }
}

void append_level(std::string& out, Level level, bool colour) {
  struct Style {
    std::string_view text;
    std::string_view colour;
  };
  // Indexed by the value of Level, so the order must match the enum. INFO and WARN carry a leading
  // blank to keep five columns.
  static constexpr Style kStyles[] = {
      {"TRACE", "\x1b[35m"}, {"DEBUG", "\x1b[34m"}, {" INFO", "\x1b[32m"},
      {" WARN", "\x1b[33m"}, {"ERROR", "\x1b[31m"},
  };
  const Style& s = kStyles[static_cast<std::size_t>(level)];
  if (colour) {
    out.append(s.colour).append(s.text).append(kReset);
  } else {
    out.append(s.text);
  }
}

}  // namespace

void append_time(std::string& out, std::int64_t unix_nanos) {
  using namespace std::chrono;
  const sys_time<nanoseconds> t{nanoseconds{unix_nanos}};
  // floor, unlike a plain cast, also holds before 1970: -1 ns falls on 1969-12-31 at
  // 23:59:59.999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{floor<microseconds>(t - day)};
  // 64-bit nanoseconds reach from 1677 to 2262, so the year has four digits.
  append_padded(out, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  append_padded(out, static_cast<unsigned>(tod.hours().count()), 2);
  out.push_back(':');
  append_padded(out, static_cast<unsigned>(tod.minutes().count()), 2);
  out.push_back(':');
  append_padded(out, static_cast<unsigned>(tod.seconds().count()), 2);
  out.push_back('.');
  append_padded(out, static_cast<unsigned>(tod.subseconds().count()), 6);
  out.push_back('Z');
}

void append_span(std::string& out, std::string_view name, std::initializer_list<Field> fields,
                 bool colour) {
  if (colour) {
    out.append(kBold).append(name).append(kReset);
  } else {
    out.append(name);
  }
  // A span without fields is its bare name, with no empty braces.
  if (fields.size() == 0) return;
  out.push_back('{');
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out.push_back(' ');
    first = false;
    append_field(out, f, colour);
  }
  out.push_back('}');
}

void append_body(std::string& out, Level level, std::string_view span, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields, bool colour) {
  append_level(out, level, colour);
  out.push_back(' ');
  // The span is copied as it was rendered; colour does not affect it here.
  if (!span.empty()) out.append(span).append(": ");
  out.append(target).append(": ").append(message);
  for (const Field& f : fields) {
    out.push_back(' ');
    append_field(out, f, colour);
  }
}

}  // namespace qz4::observe::internal
