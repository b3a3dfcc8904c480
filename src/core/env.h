// Environment lookups that tests can replace.
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace qz4::core {

// Looks a variable up; an empty function stands for the process environment.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The value of `name` through `env`, or from the process environment when `env` is empty.
inline std::optional<std::string> read_env(const EnvLookup& env, const char* name) {
  if (env) return env(name);
  if (const char* v = std::getenv(name); v != nullptr) return std::string(v);
  return std::nullopt;
}

}  // namespace qz4::core
