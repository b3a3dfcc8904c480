// Test support: dataset bases and store roots written in other forms.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>

namespace qz4::core {

// `base` with its scheme (what precedes "://") in capital letters.
inline std::string scheme_in_capitals(std::string base) {
  const std::size_t end = std::min(base.find("://"), base.size());
  for (std::size_t i = 0; i < end; ++i) {
    base[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(base[i])));
  }
  return base;
}

}  // namespace qz4::core
