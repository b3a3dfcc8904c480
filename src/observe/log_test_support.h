// Helpers of the log output's tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace qz4::observe::test_support {

// Sets or unsets an environment variable for the guard's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      setenv(name_, v->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A readable test name for the case at `index` of a table: the index, then the case's text with
// every run of characters other than ASCII letters and digits made one "_" ("empty" or
// "no_letters" when nothing is left). The index keeps names unique when texts differ only in
// such characters.
inline std::string case_name(std::size_t index, std::string_view text) {
  std::string name = std::to_string(index);
  bool gap = true;
  for (const char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!kept) {
      gap = true;
      continue;
    }
    if (gap) name += '_';
    name += c;
    gap = false;
  }
  if (name.size() == std::to_string(index).size()) name += text.empty() ? "_empty" : "_no_letters";
  return name;
}

}  // namespace qz4::observe::test_support
