// Thread creation as the coordinator sees it through pthread_create, loaded with LD_PRELOAD into
// the binary under test. Variables steer it (the harness drops QZ4_* variables it inherits, so
// these carry another prefix):
//   THREAD_SHIM_FAIL_AT  a number N: the Nth call of pthread_create in the process (counting
//                        from 1) creates no thread and fails with EAGAIN, as when the process
//                        has run out of memory or of threads;
//   THREAD_SHIM_MAIN_DELAY_AFTER_FAIL_MS  a number of milliseconds: the first call of the
//                        process's first thread after the failing one sleeps that long before it
//                        creates its thread (the server's start, for a failure on another
//                        thread), so that what the failure brings about comes first;
//   THREAD_SHIM_TRACE    a file to which one line is appended per call, in the order of the
//                        calls: "<n> <caller's file> main|other created|failed". The file is the
//                        shared object or program that called (libstdc++.so.6 for a
//                        std::thread, one of gRPC's libraries for gRPC's own threads); "main"
//                        when the process's first thread called.
// Built without sanitizers: it runs before their runtime is set up.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shim_trace.h"

namespace {

std::atomic<long> calls{0};
std::atomic<bool> failed{false};   // the failing call has been made
std::atomic<bool> delayed{false};  // the delay after it has been spent

long fail_at() {
  const char* v = std::getenv("THREAD_SHIM_FAIL_AT");
  return v == nullptr || *v == '\0' ? 0 : std::atol(v);
}

// The base name of the object that holds `address`.
std::string object_of(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "?";
  const char* slash = std::strrchr(info.dli_fname, '/');
  return slash != nullptr ? slash + 1 : info.dli_fname;
}

void trace(const std::string& line) { qz4::e2e::append_trace_line("THREAD_SHIM_TRACE", line); }

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const long n = calls.fetch_add(1) + 1;
  const bool fail = n == fail_at();
  const int saved = errno;
  trace(std::to_string(n) + " " + object_of(__builtin_return_address(0)) +
        (gettid() == getpid() ? " main" : " other") + (fail ? " failed" : " created"));
  errno = saved;
  if (fail) {
    failed.store(true);
    return EAGAIN;
  }
  if (gettid() == getpid() && failed.load() && !delayed.exchange(true)) {
    if (const char* v = std::getenv("THREAD_SHIM_MAIN_DELAY_AFTER_FAIL_MS"); v != nullptr) {
      const long ms = std::atol(v);
      timespec left{static_cast<time_t>(ms / 1000), (ms % 1000) * 1'000'000L};
      while (nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
      errno = saved;
    }
  }
  return real(thread, attr, start, arg);
}
