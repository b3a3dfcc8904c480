/*
 * Checks logging from two sides: in this process through CapturedLog, which yields lines without
 * their time, and in child processes that install the real output with init_tracing. run_in_child
 * forks, sets the environment, runs a body and hands back what reached standard output; OutputTest
 * then strips styles and times before comparing. Installing is process-wide and a second install
 * exits, so init_tracing is called only in children and death tests. That keeps the tests that
 * expect logging to be off before init independent of the order they run in.
 */
#include "observe/log.h"

#include <fcntl.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "observe/log_test_support.h"

namespace qz4::observe {
namespace {

using test_support::case_name;
using test_support::ScopedEnv;

// ---- Captures and spans ----

TEST(CapturedLogTest, RecordsEveryLevelBeforeInitWithoutTime) {
  // With neither a capture nor an installed output, even errors are disabled. The same check after
  // the block shows that the capture's end restores this state.
  EXPECT_FALSE(enabled(Level::kError, "qz4_proof"));
  {
    CapturedLog log;
    // A capture turns on the lowest level for an arbitrary target, so no filter has to be set up
    // first.
    EXPECT_TRUE(enabled(Level::kTrace, "anything"));
    event(Level::kTrace, "qz4_proof", "lease_granted",
          {text("event", "lease_granted"), text("lease_id", "lease-0")});
    event(Level::kError, "qz4_proof", "failed", {display("error", "disk full")});
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "TRACE qz4_proof: lease_granted event=\"lease_granted\" lease_id=\"lease-0\"",
                  "ERROR qz4_proof: failed error=disk full"}));
  }
  EXPECT_FALSE(enabled(Level::kError, "qz4_proof"));
}

// An inner capture sees only events of its own lifetime, while the outer one goes on recording and
// so also holds "two".
TEST(CapturedLogTest, StackedCapturesEachRecord) {
  CapturedLog outer;
  event(Level::kInfo, "t", "one");
  {
    CapturedLog inner;
    event(Level::kInfo, "t", "two");
    EXPECT_EQ(inner.lines(), std::vector<std::string>{" INFO t: two"});
  }
  event(Level::kWarn, "t", "three");
  EXPECT_EQ(outer.lines(),
            (std::vector<std::string>{" INFO t: one", " INFO t: two", " WARN t: three"}));
  // The argument is a piece of the line's text: "t" occurs in all three lines, "three" only in the
  // last message.
  EXPECT_EQ(outer.matching("t"), outer.lines());
  EXPECT_EQ(outer.matching("three"), std::vector<std::string>{" WARN t: three"});
  outer.clear();
  EXPECT_TRUE(outer.lines().empty());
}

// Four threads log 500 events each, so 2000 lines are due. Counting 500 full matches per thread
// also catches lines that were mixed together, which the total alone would miss.
TEST(CapturedLogTest, ConcurrentEventsStayWhole) {
  CapturedLog log;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        event(Level::kInfo, "t", "m", {num("thread", static_cast<std::uint64_t>(t))});
      }
    });
  }
  for (auto& th : threads) th.join();
  // Read only after the joins, when no thread can still add a line.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    // Thread numbers have one digit here; with ten or more threads, "thread=1" would also match
    // "thread=10".
    EXPECT_EQ(log.matching(" INFO t: m thread=" + std::to_string(t)).size(),
              static_cast<std::size_t>(kEach));
  }
}

TEST(SpanGuardTest, EventsOfTheThreadCarryTheSpanUntilItEnds) {
  CapturedLog log;
  {
    SpanGuard span("qz4-coordinator", {display("addr", "0.0.0.0:50051"), num("world_size", 2),
                                       text("manifest_hash", "dev")});
    event(Level::kInfo, "qz4_coordinator", "starting");
    // A thread started inside the span does not inherit it. Joining at once puts its line between
    // "starting" and "nested", as the expected list requires.
    std::thread([] { event(Level::kInfo, "qz4_coordinator", "elsewhere"); }).join();
    {
      SpanGuard inner("load", {});
      event(Level::kWarn, "qz4_coordinator", "nested");
    }
    event(Level::kInfo, "qz4_coordinator", "back");
  }
  event(Level::kInfo, "qz4_coordinator", "after");
  // Span fields follow the same quoting as event fields: addr comes from display and stays bare,
  // manifest_hash comes from text and is quoted. A nested span is appended after a colon, as in
  // "...}:load".
  const std::string span = "qz4-coordinator{addr=0.0.0.0:50051 world_size=2 manifest_hash=\"dev\"}";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             " INFO " + span + ": qz4_coordinator: starting",
                             " INFO qz4_coordinator: elsewhere",
                             " WARN " + span + ":load: qz4_coordinator: nested",
                             " INFO " + span + ": qz4_coordinator: back",
                             " INFO qz4_coordinator: after",
                         }));
}

// Both spans are open at the same time, yet each line carries only its own thread's span. The join
// before the second event fixes the order of the lines.
TEST(SpanGuardTest, SpansOfOtherThreadsAreTheirOwn) {
  CapturedLog log;
  SpanGuard mine("main", {});
  std::thread([] {
    SpanGuard theirs("worker", {num("id", 7)});
    event(Level::kDebug, "t", "work");
  }).join();
  event(Level::kDebug, "t", "mine");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"DEBUG worker{id=7}: t: work", "DEBUG main: t: mine"}));
}

// ---- The installed output, observed from a child process ----

// Drops ANSI style sequences ("\x1b[...m").
std::string strip_styles(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      // Leaves i on the closing "m", which the loop's increment then skips: "\x1b[32m INFO\x1b[0m"
      // becomes " INFO". If a sequence has no "m", the rest of the text is dropped.
      i = s.find('m', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The line without its leading "YYYY-MM-DDTHH:MM:SS.ffffffZ ", or nullopt when it has none.
std::optional<std::string> without_time(std::string_view line) {
  // Each "d" stands for one digit and every other character for itself. The final blank is part of
  // the form, so what remains begins with the padded level, for example " INFO".
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  // Keeps the index within the line in the loop below.
  if (line.size() < kForm.size()) return std::nullopt;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool ok = kForm[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kForm[i];
    if (!ok) return std::nullopt;
  }
  return std::string(line.substr(kForm.size()));
}

enum class Stdout { kPipe, kTerminal };

// Runs `body` in a forked child whose standard output is a pipe or a pseudo-terminal, with
// QZ4_LOG and SPDLOG_LEVEL set as given, kills the child with SIGKILL right after `body` (so only
// lines flushed at once are seen) and returns what it wrote.
std::string run_in_child(Stdout kind, const std::optional<std::string>& qz4_log,
                         const std::optional<std::string>& spdlog_level,
                         const std::function<void()>& body) {
  int read_fd = -1;
  int write_fd = -1;
  if (kind == Stdout::kPipe) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    read_fd = fds[0];
    write_fd = fds[1];
  } else {
    termios raw{};
    cfmakeraw(&raw);  // no "\r\n" translation
    if (openpty(&read_fd, &write_fd, nullptr, &raw, nullptr) != 0) return "openpty failed";
  }
  // The child inherits copies of the stdio buffers. Text still waiting in them could be written a
  // second time by the child and turn up in the captured output.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // After the two closes, descriptor 1 is the child's only write end, so its death ends the
    // parent's reading.
    dup2(write_fd, STDOUT_FILENO);
    close(read_fd);
    close(write_fd);
    // Set after the fork, so the parent's environment stays as it was, and before body, whose
    // init_tracing call depends on both variables. SIGKILL runs no destructors, so the guards
    // restore nothing in the child.
    ScopedEnv qz4("QZ4_LOG", qz4_log);
    ScopedEnv spd("SPDLOG_LEVEL", spdlog_level);
    body();
    // Also keeps the child from returning into the test runner and carrying on with the parent's
    // tests.
    raise(SIGKILL);
  }
  // While the parent held its own write end open, read would never report the end and the loop
  // below would hang.
  close(write_fd);
  std::string out;
  char buf[4096];
  // Reads to the end before waitpid: a child that filled the pipe would block in its write, and a
  // parent already waiting for it would never empty the pipe.
  for (;;) {
    const ssize_t n = read(read_fd, buf, sizeof buf);
    if (n <= 0) break;  // end of pipe, or EIO once the terminal's last writer is gone
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(read_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // Shows that the child got as far as raise; an exit with 101 from init_tracing or a crash inside
  // body fails here.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  return out;
}

// Child body shared by the OutputTest table. The span closes before the loop, so only the first
// line can carry it.
void log_one_of_each() {
  init_tracing();
  {
    SpanGuard span("qz4-coordinator", {display("addr", "0.0.0.0:50051"), num("world_size", 2),
                                       display("manifest_hash", "dev")});
    event(Level::kWarn, "qz4_coordinator", "in span");
  }
  const char* names[] = {"trace", "debug", "info", "warn", "error"};
  // Relies on the levels being numbered from 0 for trace to 4 for error, in the order of names; n
  // repeats that number in the output.
  for (int l = 0; l <= static_cast<int>(Level::kError); ++l) {
    event(static_cast<Level>(l), "qz4_test", names[l], {num("n", static_cast<std::uint64_t>(l))});
  }
  // gRPC's own messages come out under the target "grpc", the lower two one level down: GPR_DEBUG
  // as TRACE and GPR_INFO as DEBUG. GPR_ERROR stays ERROR.
  gpr_log(GPR_DEBUG, "core %s", "debug");
  gpr_log(GPR_INFO, "core %s", "info");
  gpr_log(GPR_ERROR, "core %s", "error");
}

// An empty optional means the variable is unset in the child. The name becomes part of the test's
// name, so it may hold only letters, digits and underscores.
struct OutputCase {
  const char* name;
  Stdout kind;
  std::optional<std::string> qz4_log;
  std::optional<std::string> spdlog_level;
  std::vector<std::string> bodies;  // the lines without time, in order
};

class OutputTest : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputTest, WritesFilteredLinesToStandardOutput) {
  const OutputCase& c = GetParam();
  std::string out = run_in_child(c.kind, c.qz4_log, c.spdlog_level, log_one_of_each);
  if (c.kind == Stdout::kTerminal) {
    // On a terminal the level is green, padding blank included, the span name bold and its field
    // names italic. This is checked before strip_styles removes the evidence.
    EXPECT_NE(out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[1mqz4-coordinator\x1b[0m{\x1b[3maddr\x1b[0m=0.0.0.0:50051"),
              std::string::npos)
        << out;
    out = strip_styles(out);
  } else {
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  }
  std::vector<std::string> bodies;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto body = without_time(line);
    // Any line without a time in front, such as a stray print to standard output, stops the test
    // here.
    ASSERT_TRUE(body.has_value()) << line;
    bodies.push_back(*body);
  }
  EXPECT_EQ(bodies, c.bodies);
}

const std::string kSpanLine =
    " WARN qz4-coordinator{addr=0.0.0.0:50051 world_size=2 manifest_hash=dev}: qz4_coordinator: "
    "in span";
// What the default level, info, lets through. "core info" is absent because it is logged as DEBUG.
// kSpanLine has to stay defined above this list, which copies it during start-up initialisation.
const std::vector<std::string> kInfoLines = {kSpanLine, " INFO qz4_test: info n=2",
                                             " WARN qz4_test: warn n=3",
                                             "ERROR qz4_test: error n=4", "ERROR grpc: core error"};

// QZ4_LOG decides when it is set, SPDLOG_LEVEL is used when it is not, and an unparsable QZ4_LOG
// on its own gives info. A filter naming one target silences all others, which removes the span
// line and the gRPC errors as well.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputTest,
    testing::Values(
        OutputCase{"NeitherVariable", Stdout::kPipe, std::nullopt, std::nullopt, kInfoLines},
        OutputCase{"UnparsableQz4Log", Stdout::kPipe, "qz4=loud", std::nullopt, kInfoLines},
        // The span is INFO, so at warn it does not exist and the line goes without it.
        OutputCase{"Qz4LogWinsOverSpdlogLevel",
                   Stdout::kPipe,
                   "warn",
                   "debug",
                   {" WARN qz4_coordinator: in span", " WARN qz4_test: warn n=3",
                    "ERROR qz4_test: error n=4", "ERROR grpc: core error"}},
        OutputCase{
            "SpdlogLevelTrace",
            Stdout::kPipe,
            std::nullopt,
            "trace",
            {kSpanLine, "TRACE qz4_test: trace n=0", "DEBUG qz4_test: debug n=1",
             " INFO qz4_test: info n=2", " WARN qz4_test: warn n=3", "ERROR qz4_test: error n=4",
             "TRACE grpc: core debug", "DEBUG grpc: core info", "ERROR grpc: core error"}},
        OutputCase{"OneTargetOnly",
                   Stdout::kPipe,
                   "qz4_test=debug",
                   std::nullopt,
                   {"DEBUG qz4_test: debug n=1", " INFO qz4_test: info n=2",
                    " WARN qz4_test: warn n=3", "ERROR qz4_test: error n=4"}},
        OutputCase{"TerminalIsColoured", Stdout::kTerminal, std::nullopt, std::nullopt,
                   kInfoLines}),
    [](const testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

// An event sent before init_tracing is dropped, not kept and written later.
TEST(OutputTest, NothingReachesStandardOutputBeforeInit) {
  const std::string out = run_in_child(Stdout::kPipe, std::nullopt, std::nullopt, [] {
    event(Level::kError, "qz4_test", "too early");
    init_tracing();
    event(Level::kError, "qz4_test", "in time");
  });
  EXPECT_EQ(out.find("too early"), std::string::npos) << out;
  // The newline in the pattern shows that the whole line was out before the child was killed.
  EXPECT_NE(out.find("ERROR qz4_test: in time\n"), std::string::npos) << out;
}

// ---- Installing twice ----

TEST(InitTracingDeathTest, SecondCallExitsWith101) {
  // This style runs the test binary anew for the child instead of only forking, so the statement
  // starts from fresh logging state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        init_tracing();
        init_tracing();
      },
      testing::ExitedWithCode(101), "log output is already installed");
}

// The logger name "qz4" in spdlog's registry counts as an installed output even when init_tracing
// did not register it.
TEST(InitTracingDeathTest, ExistingLoggerExitsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        spdlog::register_logger(std::make_shared<spdlog::logger>("qz4"));
        init_tracing();
      },
      testing::ExitedWithCode(101), "log output is already installed");
}

TEST(InitTracingDeathTest, ResetAllowsAnotherInit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        init_tracing();
        reset_tracing_for_testing();
        init_tracing();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qz4::observe
