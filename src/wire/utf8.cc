/*
 * Validates UTF-8 in one forward pass, skipping ASCII by the word and decoding each longer
 * sequence to its code point, which is then checked against the allowed ranges.
 */
#include "wire/utf8.h"

#include <cstdint>
#include <cstring>

namespace qz4::wire {

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    // Ids and hashes are ASCII, so skip eight ASCII bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word;
      // memcpy allows a load from any alignment, and since the mask is the same in every byte,
      // byte order does not matter.
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::ptrdiff_t trail;
    std::uint32_t cp;
    // Smallest code point that needs this length; anything below it is an overlong form.
    std::uint32_t min;
    if ((lead & 0xE0) == 0xC0) {
      trail = 1;
      cp = lead & 0x1F;
      min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      trail = 2;
      cp = lead & 0x0F;
      min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      trail = 3;
      cp = lead & 0x07;
      min = 0x10000;
    } else {
      return false;  // a continuation byte without a lead, or 0xF8..0xFF
    }
    // Must come before the loop, which reads p[1] to p[trail] without further bounds checks.
    if (end - p - 1 < trail) return false;
    for (std::ptrdiff_t k = 1; k <= trail; ++k) {
      const unsigned char b = p[k];
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // For example, c1 bf decodes to 0x7F, below the two-byte minimum of 0x80, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += trail + 1;
  }
  return true;
}

}  // namespace qz4::wire
