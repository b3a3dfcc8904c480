// Environment lookups that tests can replace.
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "core/text.h"

namespace qz4::core {

// Looks a variable up; an empty function stands for the process environment.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The value of `name` through `env`, or from the process environment when `env` is empty.
inline std::optional<std::string> read_env(const EnvLookup& env, const char* name) {
  if (env) return env(name);
  if (const char* v = std::getenv(name); v != nullptr) return std::string(v);
  return std::nullopt;
}

// The value of `name` trimmed of white space (and so possibly empty), or nullopt when it is unset
// or not UTF-8.
inline std::optional<std::string> trimmed_env(const EnvLookup& env, const char* name) {
  const std::optional<std::string> raw = read_env(env, name);
  if (!raw || check_utf8(*raw)) return std::nullopt;
  return std::string(trim(*raw));
}

}  // namespace qz4::core
