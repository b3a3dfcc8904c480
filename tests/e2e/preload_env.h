// Loading a shim library (fs_shim.cc, thread_shim.cc) into the coordinator under test with
// LD_PRELOAD.
#pragma once

#include <cstdlib>
#include <string>

#include "coordinator_process.h"

namespace qz4::e2e {

// The child's variables that load the library at `shim` with `settings`. ASan insists on coming
// first in the list of loaded libraries unless told otherwise.
inline Env preload_env(const std::string& shim, Env settings) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  settings.emplace_back("LD_PRELOAD", shim);
  settings.emplace_back("ASAN_OPTIONS", asan_options + "verify_asan_link_order=0");
  return settings;
}

}  // namespace qz4::e2e
