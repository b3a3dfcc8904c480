#include "observe/log.h"

#include <grpc/support/log.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "observe/log_format.h"

namespace qz4::observe {
namespace {

constexpr const char* kLoggerName = "qz4";

// What init_tracing installs. Never freed: events on other threads may still hold a pointer to
// it when reset_tracing_for_testing replaces it, and lines may be logged during process exit.
struct Output {
  LogFilter filter;
  bool colour = false;
  std::shared_ptr<spdlog::logger> logger;
};

std::atomic<const Output*> g_output{nullptr};
std::mutex g_install_mu;

std::vector<std::unique_ptr<Output>>& installed_outputs() {
  static auto* outputs = new std::vector<std::unique_ptr<Output>>();
  return *outputs;
}

// Live captures. The count lets events skip the lock when there are none.
struct Captures {
  std::mutex mu;
  std::vector<CapturedLog*> logs;
};
std::atomic<int> g_capture_count{0};

Captures& captures() {
  static auto* c = new Captures();
  return *c;
}

// The calling thread's span context, rendered once when the span is entered.
struct ThreadSpan {
  std::string output;    // for the output's lines: empty when the filter refused the spans
  std::string captured;  // for captures: every span, plain
};
thread_local ThreadSpan t_span;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::kTrace:
      return spdlog::level::trace;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

std::int64_t now_unix_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void write_output(const Output& out, Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields) {
  thread_local std::string line;
  line.clear();
  internal::append_time(line, now_unix_nanos());
  line.push_back(' ');
  internal::append_body(line, level, t_span.output, target, message, fields, out.colour);
  // The sink writes and flushes the whole line under its own mutex, so lines of concurrent
  // threads never interleave and a killed process has written every line it logged.
  out.logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

void write_captures(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields) {
  std::string line;
  internal::append_body(line, level, t_span.captured, target, message, fields, false);
  Captures& c = captures();
  std::lock_guard lock(c.mu);
  for (CapturedLog* log : c.logs) log->append(line);
}

// gRPC core's informational records are chatty internals (poller set-up and the like), so they
// sit one level below ours: its INFO is our DEBUG and its DEBUG our TRACE.
void forward_grpc(gpr_log_func_args* args) {
  Level level = Level::kError;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) {
    level = Level::kTrace;
  } else if (args->severity == GPR_LOG_SEVERITY_INFO) {
    level = Level::kDebug;
  }
  event(level, "grpc", args->message != nullptr ? args->message : "");
}

// gRPC core drops records below this before formatting them.
gpr_log_severity grpc_verbosity(const LogFilter& filter) {
  const auto level = filter.most_verbose();
  if (!level || *level > Level::kDebug) return GPR_LOG_SEVERITY_ERROR;
  return *level == Level::kDebug ? GPR_LOG_SEVERITY_INFO : GPR_LOG_SEVERITY_DEBUG;
}

}  // namespace

void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::fflush(nullptr);
  std::_Exit(101);
}

std::string fatal_text(const std::exception& e) {
  if (dynamic_cast<const std::system_error*>(&e) != nullptr) {
    return std::string("could not start a thread: ") + e.what();
  }
  return e.what();
}

void init_tracing() {
  std::lock_guard lock(g_install_mu);
  if (g_output.load(std::memory_order_acquire) != nullptr || spdlog::get(kLoggerName) != nullptr) {
    fatal("the log output is already installed");
  }
  auto out = std::make_unique<Output>();
  out->filter = env_filter();
  out->colour = isatty(STDOUT_FILENO) == 1;
  try {
    auto logger = std::make_shared<spdlog::logger>(
        kLoggerName, std::make_shared<spdlog::sinks::stdout_sink_mt>());
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    spdlog::register_logger(logger);
    out->logger = std::move(logger);
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  gpr_set_log_verbosity(grpc_verbosity(out->filter));
  gpr_set_log_function(forward_grpc);
  g_output.store(out.get(), std::memory_order_release);
  installed_outputs().push_back(std::move(out));
}

void reset_tracing_for_testing() {
  std::lock_guard lock(g_install_mu);
  g_output.store(nullptr, std::memory_order_release);
  spdlog::drop(kLoggerName);
  // gRPC keeps forwarding to us; without an output its records reach captures only.
}

bool enabled(Level level, std::string_view target) {
  if (g_capture_count.load(std::memory_order_acquire) > 0) return true;
  const Output* out = g_output.load(std::memory_order_acquire);
  return out != nullptr && out->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  const Output* out = g_output.load(std::memory_order_acquire);
  if (out != nullptr && out->filter.enabled(level, target)) {
    write_output(*out, level, target, message, fields);
  }
  if (g_capture_count.load(std::memory_order_acquire) > 0) {
    write_captures(level, target, message, fields);
  }
}

std::string format_line(std::int64_t unix_nanos, Level level, std::string_view span,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string line;
  internal::append_time(line, unix_nanos);
  line.push_back(' ');
  internal::append_body(line, level, span, target, message, fields, false);
  return line;
}

SpanGuard::SpanGuard(std::string_view name, std::initializer_list<Field> fields, Level level,
                     std::string_view target)
    : previous_output_(t_span.output), previous_captured_(t_span.captured) {
  const Output* out = g_output.load(std::memory_order_acquire);
  if (out != nullptr && out->filter.enabled(level, target)) {
    if (!t_span.output.empty()) t_span.output.push_back(':');
    internal::append_span(t_span.output, name, fields, out->colour);
  }
  if (!t_span.captured.empty()) t_span.captured.push_back(':');
  internal::append_span(t_span.captured, name, fields, false);
}

SpanGuard::~SpanGuard() {
  t_span.output = std::move(previous_output_);
  t_span.captured = std::move(previous_captured_);
}

CapturedLog::CapturedLog() {
  Captures& c = captures();
  std::lock_guard lock(c.mu);
  c.logs.push_back(this);
  g_capture_count.fetch_add(1, std::memory_order_release);
}

CapturedLog::~CapturedLog() {
  Captures& c = captures();
  std::lock_guard lock(c.mu);
  c.logs.erase(std::ranges::find(c.logs, this));
  g_capture_count.fetch_sub(1, std::memory_order_release);
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> CapturedLog::matching(std::string_view needle) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> found;
  for (const std::string& line : lines_) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

void CapturedLog::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

void CapturedLog::append(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

}  // namespace qz4::observe
