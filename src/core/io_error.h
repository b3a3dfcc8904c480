// An operating-system I/O failure as a value: the errno, or an invalid-input fault with its own
// text.
#pragma once

#include <cerrno>
#include <string>
#include <utility>

namespace qz4::core {

class IoError {
 public:
  static IoError from_errno(int err) { return IoError(err, {}); }
  // An invalid-input fault whose text is `message` alone.
  static IoError invalid_input(std::string message) { return IoError(EINVAL, std::move(message)); }

  int code() const { return code_; }
  bool is_not_found() const { return message_.empty() && code_ == ENOENT; }
  bool is_already_exists() const { return message_.empty() && code_ == EEXIST; }

  // The operating system's text followed by " (os error N)", or the invalid-input text.
  std::string to_string() const;

  bool operator==(const IoError&) const = default;

 private:
  IoError(int code, std::string message) : code_(code), message_(std::move(message)) {}

  int code_;
  std::string message_;
};

}  // namespace qz4::core
