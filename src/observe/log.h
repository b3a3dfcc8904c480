// observe/: log output and counters; it uses the standard library and spdlog only.
//
// Process-wide log output: filter directives, the line form, spans and structured events.
//
// A line is written as
//   2026-01-02T03:04:05.123456Z  INFO span{a=1 b="x"}: target: message f1=1 f2="text"
// with the span part present only on the thread that holds a SpanGuard.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observe/targets.h"

namespace qz4::observe {

enum class Level : std::uint8_t { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// One name=value pair of an event or a span. Texts are borrowed: a Field must not outlive the
// call it is passed to.
struct Field {
  enum class Kind : std::uint8_t { kUnsigned, kSigned, kBool, kDisplay, kText };
  std::string_view name;
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  bool b = false;
  std::string_view s;
};

// A number, written in decimal.
inline Field num(std::string_view name, std::uint64_t v) {
  return Field{name, Field::Kind::kUnsigned, v, 0, false, {}};
}
inline Field snum(std::string_view name, std::int64_t v) {
  return Field{name, Field::Kind::kSigned, 0, v, false, {}};
}
// A boolean, written as true or false.
inline Field flag(std::string_view name, bool v) {
  return Field{name, Field::Kind::kBool, 0, 0, v, {}};
}
// A value recorded by its display form (addresses, paths, errors, hashes): written as is.
inline Field display(std::string_view name, std::string_view v) {
  return Field{name, Field::Kind::kDisplay, 0, 0, false, v};
}
// A value recorded as plain text: written in double quotes with escapes.
inline Field text(std::string_view name, std::string_view v) {
  return Field{name, Field::Kind::kText, 0, 0, false, v};
}

// Filter directives: a comma-separated list of `level`, `target`, or `target=level`, where level
// is one of trace, debug, info, warn, error, off (any letter case) and a bare target means trace
// for it. Blanks around an item and empty items are ignored. A target is made of ASCII letters,
// digits and `_ - . :`; span filters (`[...]`) are not supported and make the value unparsable.
// A target covers every target that begins with it (`qz4` covers `qz4_metrics` and `qz4::a`);
// the longest covering target wins, else the default level (a bare level), else off. So
// "qz4=debug" alone enables every target of the system. When an item repeats a target (or the
// default), the later one wins.
class LogFilter {
 public:
  // Returns nullopt when `directives` does not parse, or holds no directive at all ("", " , ").
  static std::optional<LogFilter> parse(std::string_view directives);
  // INFO and more severe for every target.
  static LogFilter info();

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level enabled for any target, or nullopt when everything is off.
  std::optional<Level> most_verbose() const;

 private:
  static constexpr int kOff = static_cast<int>(Level::kError) + 1;
  struct Directive {
    std::string target;
    int max_level;  // the most verbose Level enabled; kOff: none
  };
  std::vector<Directive> directives_;  // longest target first
  int default_level_ = kOff;
  int most_verbose_ = kOff;  // minimum over every directive, to refuse most events at once
};
// The filter from QZ4_LOG, else from SPDLOG_LEVEL, else "info". A variable that is unset or
// does not parse is passed over silently.
LogFilter env_filter();

// Ends the process, from any thread, as one that cannot build its threads or its log output:
// "fatal: <what>" on standard error and status 101, without unwinding or exit handlers (so
// nothing is released on the way out: a leader lease held runs out by its lifetime).
[[noreturn]] void fatal(const char* what);

// What a fatal line says of `e`, an exception that ended start-up or a thread of the process:
// its text, after "could not start a thread: " for a std::system_error. Only the start of a
// std::thread or std::jthread throws one here (file-system calls take error codes), and its own
// text names the reason alone ("Resource temporarily unavailable").
std::string fatal_text(const std::exception& e);

// Installs the process-wide output: lines to standard output behind env_filter(), coloured
// exactly when standard output is a terminal, each flushed as soon as it is written, and gRPC
// core's own log records routed into it (target "grpc", behind the same filter). A second call,
// or a call when a logger of ours is already registered with spdlog, ends the process with a
// fatal message on standard error and status 101.
void init_tracing();

// True when an event of `level` and `target` is written anywhere (output or a capture).
bool enabled(Level level, std::string_view target);

// Logs one event. Before init_tracing nothing reaches standard output.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Formats one line without colours (the text written to standard output, without the newline).
// `span` is the span text ("name{a=1}") or empty; `unix_nanos` the event time. Text fields are
// quoted with \" \\ \n \r \t escaped and other control characters written as \u{1b}.
std::string format_line(std::int64_t unix_nanos, Level level, std::string_view span,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

// Enters a span on the calling thread for the guard's lifetime; events of this thread carry it
// ("outer{a=1}:inner: target: ..." when spans nest). Like an event, a span has a level and a
// target: when the output's filter refuses them the span does not exist for the output and its
// lines are written without it (captures always see it). The defaults fit the start-up span.
class SpanGuard {
 public:
  SpanGuard(std::string_view name, std::initializer_list<Field> fields, Level level = Level::kInfo,
            std::string_view target = target::kCoordinator);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  // The thread's span texts before this guard: as written to the output (possibly coloured) and
  // as recorded by captures.
  std::string previous_output_;
  std::string previous_captured_;
};

// Test support: while alive, every event of every level and target is also recorded here (and
// in every other live capture) as its line without the time and without colours:
//   "LEVEL span: target: message f1=1 f2=\"text\""
// with LEVEL right-aligned in five characters and "span: " present only inside a span, e.g.
//   " INFO qz4_proof: lease_granted event=\"lease_granted\" lease_id=\"lease-0\""
// Other modules' tests compare these lines exactly; the form is stable.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() const;
  // Lines that contain `needle`.
  std::vector<std::string> matching(std::string_view needle) const;
  void clear();

  // Called by the log output.
  void append(std::string line);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Test support: restores the state before init_tracing so that it may be called again.
void reset_tracing_for_testing();

}  // namespace qz4::observe
