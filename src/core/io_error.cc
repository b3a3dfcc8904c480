/*
 * Turns an IoError into text, where an empty message marks an errno failure.
 */
#include "core/io_error.h"

#include <system_error>

namespace qz4::core {

std::string IoError::to_string() const {
  if (!message_.empty()) return message_;
  return std::generic_category().message(code_) + " (os error " + std::to_string(code_) + ")";
}

}  // namespace qz4::core
