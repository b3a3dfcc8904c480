// The writer of the durable snapshot document.
//
// The document grows with the job (tens of megabytes at a million blocks) and is written on
// every persist, so the writer makes two passes: the first adds up a bound on the size from the
// array lengths and text sizes alone, the second writes every byte in place into one buffer of
// that size. Untouched bytes of the bound are never zeroed, so their pages are never committed.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "durable/snapshot_document.h"
#include "durable/snapshot_json.h"

namespace qz4::coordinator {

namespace {

int decimal_length(std::uint64_t v) {
  static constexpr std::array<std::uint64_t, 20> kPow10 = [] {
    std::array<std::uint64_t, 20> powers{};
    std::uint64_t power = 1;
    for (std::uint64_t& p : powers) {
      p = power;
      power *= 10;  // wraps after the last one, which is never used
    }
    return powers;
  }();
  // floor(log10(2^bits)) is at most one below the digit count; one comparison settles it.
  // 0 has one digit, as 1 has.
  const std::uint64_t x = v | 1;
  const int guess = static_cast<int>(std::bit_width(x)) * 1233 >> 12;
  return guess + (x >= kPow10[guess] ? 1 : 0);
}

static_assert(std::endian::native == std::endian::little, "digits are stored eight at a time");

// The eight decimal digits of v < 10^8, leading zeros included, as eight ASCII bytes in memory
// order (first digit in the lowest byte): both halves of four digits, then their pairs, then
// their digits are split side by side in one 64-bit word.
std::uint64_t eight_digits(std::uint32_t v) {
  const std::uint64_t halves = (v / 10000) | (std::uint64_t{v % 10000} << 32);
  const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007FULL;  // x / 100
  const std::uint64_t pairs = hundreds | ((halves - hundreds * 100) << 16);
  const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;  // x / 10
  const std::uint64_t digits = tens | ((pairs - tens * 10) << 8);
  return digits + 0x3030303030303030ULL;
}

// "0" to "99" as two bytes each, the second 0 below 10.
constexpr std::array<std::uint16_t, 100> kSmall = [] {
  std::array<std::uint16_t, 100> small{};
  for (int i = 0; i < 100; ++i) {
    small[i] = static_cast<std::uint16_t>(i < 10 ? '0' + i : ('0' + i / 10) | ('0' + i % 10) << 8);
  }
  return small;
}();

// Writes the digits of v < 10^8 without leading zeros. Stores up to eight bytes whatever the
// length. Below 100 (small values, and the leading digits of most ids) a table is quicker.
char* write_up_to_eight(char* out, std::uint32_t v) {
  if (v < 100) {
    std::memcpy(out, &kSmall[v], 2);
    return out + (v < 10 ? 1 : 2);
  }
  const int n = decimal_length(v);
  const std::uint64_t digits = eight_digits(v) >> (8 * (8 - n));
  std::memcpy(out, &digits, 8);
  return out + n;
}

void write_eight(char* out, std::uint32_t v) {
  const std::uint64_t digits = eight_digits(v);
  std::memcpy(out, &digits, 8);
}

// Decimal digits of `v`, no sign and no leading zeros, eight at a time. Stores up to 20 bytes
// (10 for a 32-bit value), beyond the digits when they are fewer: the bound leaves that room, and
// whatever follows overwrites them.
char* write_u64(char* out, std::uint64_t v) {
  constexpr std::uint64_t k8 = 100000000;
  if (v < k8) return write_up_to_eight(out, static_cast<std::uint32_t>(v));
  if (v < k8 * k8) {
    out = write_up_to_eight(out, static_cast<std::uint32_t>(v / k8));
    write_eight(out, static_cast<std::uint32_t>(v % k8));
    return out + 8;
  }
  out = write_up_to_eight(out, static_cast<std::uint32_t>(v / (k8 * k8)));
  const std::uint64_t low = v % (k8 * k8);
  write_eight(out, static_cast<std::uint32_t>(low / k8));
  write_eight(out + 8, static_cast<std::uint32_t>(low % k8));
  return out + 16;
}

template <std::size_t N>
char* write_literal(char* out, const char (&text)[N]) {
  std::memcpy(out, text, N - 1);
  return out + N - 1;
}

// `{"key":` for the first key of a record and `,"key":` for every later one, made once.
template <class T, std::size_t I>
constexpr auto kKeyToken = [] {
  constexpr std::string_view name = kKey<T, I>.name;
  std::array<char, name.size() + 4> token{};
  token[0] = I == 0 ? '{' : ',';
  token[1] = '"';
  std::copy(name.begin(), name.end(), token.begin() + 2);
  token[name.size() + 2] = '"';
  token[name.size() + 3] = ':';
  return token;
}();

// The most bytes any value of type T can take when that does not depend on the value, or 0 when
// it does (T holds a text or an array).
template <class T>
constexpr std::size_t fixed_bound();

template <class T, std::size_t... I>
constexpr std::size_t fixed_record_bound(std::index_sequence<I...>) {
  if (((fixed_bound<KeyValue<T, I>>() == 0) || ...)) return 0;
  return ((kKeyToken<T, I>.size() + fixed_bound<KeyValue<T, I>>()) + ... + 1);
}

template <class T>
constexpr std::size_t fixed_bound() {
  if constexpr (std::is_same_v<T, bool>) {
    return 5;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return 10;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return 20;
  } else if constexpr (kIsOptional<T>) {
    constexpr std::size_t inner = fixed_bound<typename T::value_type>();
    return inner == 0 ? 0 : std::max<std::size_t>(inner, 4);
  } else if constexpr (std::is_same_v<T, std::string> || kIsArray<T>) {
    return 0;
  } else {
    return fixed_record_bound<T>(std::make_index_sequence<kKeyCount<T>>());
  }
}

// The most bytes `v` can take as JSON.
template <class T>
std::size_t bound(const T& v);

template <class T, std::size_t... I>
std::size_t record_bound(const T& rec, std::index_sequence<I...>) {
  return ((kKeyToken<T, I>.size() + bound(rec.*(kKey<T, I>.member))) + ... + 1);
}

template <class T>
std::size_t bound(const T& v) {
  if constexpr (fixed_bound<T>() != 0) {
    return fixed_bound<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json_string_bound(v.size());
  } else if constexpr (kIsOptional<T>) {
    return v ? std::max<std::size_t>(bound(*v), 4) : 4;
  } else if constexpr (kIsArray<T>) {
    using E = typename T::value_type;
    // Brackets, and one comma per element (one more than needed keeps this simple).
    if constexpr (fixed_bound<E>() != 0) {
      return 2 + v.size() * (fixed_bound<E>() + 1);
    } else {
      std::size_t total = 2;
      for (const E& e : v) total += bound(e) + 1;
      return total;
    }
  } else {
    return record_bound(v, std::make_index_sequence<kKeyCount<T>>());
  }
}

// Writes `v` as JSON at `out`, which has room for bound(v) bytes, and returns the end.
template <class T>
char* write_value(char* out, const T& v);

template <class T, std::size_t I>
char* write_key(char* out) {
  std::memcpy(out, kKeyToken<T, I>.data(), kKeyToken<T, I>.size());
  return out + kKeyToken<T, I>.size();
}

template <class T, std::size_t... I>
char* write_record(char* out, const T& rec, std::index_sequence<I...>) {
  ((out = write_value(write_key<T, I>(out), rec.*(kKey<T, I>.member))), ...);
  *out = '}';
  return out + 1;
}

template <class T>
char* write_value(char* out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? write_literal(out, "true") : write_literal(out, "false");
  } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
    return write_u64(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return write_json_string(out, v);
  } else if constexpr (kIsOptional<T>) {
    return v ? write_value(out, *v) : write_literal(out, "null");
  } else if constexpr (kIsArray<T>) {
    // The bytes written may alias anything, so the bounds are read into locals once.
    const auto* e = v.data();
    const auto* const last = e + v.size();
    *out++ = '[';
    if (e != last) out = write_value(out, *e++);
    for (; e != last; ++e) {
      *out++ = ',';
      out = write_value(out, *e);
    }
    *out = ']';
    return out + 1;
  } else {
    return write_record(out, v, std::make_index_sequence<kKeyCount<T>>());
  }
}

// Every page of a fresh buffer costs a fault, a clear and its accounting on first touch; for a
// large document that was half of the encode time. 2 MiB pages take a 512th of the faults. Only
// the whole huge pages inside the buffer can be backed so; the advice changes nothing else, and
// where the system refuses it the buffer stays as it is.
void ask_for_huge_pages(char* buf, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (size < 4 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(buf);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

char* write_json_string(char* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out = std::copy(s.data() + run, s.data() + i, out);
    run = i + 1;
    *out++ = '\\';
    switch (c) {
      case '"':
        *out++ = '"';
        break;
      case '\\':
        *out++ = '\\';
        break;
      case '\b':
        *out++ = 'b';
        break;
      case '\t':
        *out++ = 't';
        break;
      case '\n':
        *out++ = 'n';
        break;
      case '\f':
        *out++ = 'f';
        break;
      case '\r':
        *out++ = 'r';
        break;
      default:
        out = write_literal(out, "u00");
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 0xF];
    }
  }
  out = std::copy(s.data() + run, s.data() + s.size(), out);
  *out = '"';
  return out + 1;
}

void put_json_string(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + json_string_bound(s.size()), [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(write_json_string(buf + at, s) - buf);
  });
}

std::string encode_durable_snapshot_json(const DurableCoordinatorSnapshot& doc) {
  std::string out;
  out.resize_and_overwrite(bound(doc), [&](char* buf, std::size_t size) {
    ask_for_huge_pages(buf, size);
    return static_cast<std::size_t>(write_value(buf, doc) - buf);
  });
  return out;
}

}  // namespace qz4::coordinator
