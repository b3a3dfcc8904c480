// A failure as a value: a message and the chain of its underlying causes, outermost first.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace qz4::core {

class Error {
 public:
  explicit Error(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // This failure as the cause of a new, outer one.
  Error context(std::string outer) const {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    causes.push_back(message_);
    causes.insert(causes.end(), causes_.begin(), causes_.end());
    return Error(std::move(outer), std::move(causes));
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The message and then each cause, outermost first, joined by ": ": the whole failure on one
  // line, for a log field.
  std::string joined() const {
    std::string out = message_;
    for (const std::string& cause : causes_) out += ": " + cause;
    return out;
  }

  // The text that ends a failed start-up: "Error: " and the message, then, when there are
  // causes, an empty line, "Caused by:" and the causes one per line (a single cause indented by
  // four blanks; several numbered from 0, the number right-aligned in five columns).
  std::string report() const {
    std::string out = "Error: " + message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
      out += "\n    " + causes_.front();
      return out;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) {
      char num[32];
      std::snprintf(num, sizeof num, "%5zu: ", i);
      out += "\n";
      out += num;
      out += causes_[i];
    }
    return out;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

}  // namespace qz4::core
