/*
 * Remembers the last error warned for each lock path and logs when a path is new or its error text
 * differs.
 */
#include "observe/lock_warning.h"

#include <map>
#include <mutex>
#include <string>

#include "observe/log.h"

namespace qz4::observe {
namespace {

struct Warned {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> errors;  // by path: the last error warned
};

Warned& warned() {
  static auto* w = new Warned();
  return *w;
}

}  // namespace

void warn_lock_failed(std::string_view target, std::string_view path, std::string_view error) {
  {
    Warned& w = warned();
    std::lock_guard lock(w.mu);
    // Errors A, A, B, A on one path log three times: the second is a repeat, while the last
    // differs from the remembered B.
    auto [it, added] = w.errors.try_emplace(std::string(path), error);
    if (!added) {
      if (it->second == error) return;
      it->second = error;
    }
  }
  event(Level::kWarn, target, "lock failed for a reason other than another holder",
        {display("path", path), display("error", error)});
}

void reset_lock_warnings_for_testing() {
  Warned& w = warned();
  std::lock_guard lock(w.mu);
  w.errors.clear();
}

}  // namespace qz4::observe
