// Loading the file-system shim (fs_shim.cc) into the coordinator under test.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "coordinator_process.h"
#include "preload_env.h"

namespace qz4::e2e {

// The child's variables that load the shim at `shim` with `settings`.
inline Env fs_shim_env(const std::string& shim, Env settings) {
  return preload_env(shim, std::move(settings));
}

// The temporary directory of `c` as the shim sees paths: symbolic links resolved.
inline std::string shim_dir(const CoordinatorProcess& c) {
  return std::filesystem::weakly_canonical(c.temp_dir()).string();
}

}  // namespace qz4::e2e
