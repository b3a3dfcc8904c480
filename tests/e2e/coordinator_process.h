// Runs the real qz4-coordinator binary for end-to-end tests: on a free loopback port, with its
// standard output and standard error captured to files of a private temporary directory.
//
// Processes are started with fork/exec from the calling thread and are killed (SIGKILL) when the
// harness is destroyed; a child also dies with the test process. Start and destroy a harness
// from the same thread (GoogleTest's main thread): the child's parent-death signal follows the
// thread that forked it.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files_for_testing.h"
#include "qz4/v0/coordinator.grpc.pb.h"

namespace qz4::e2e {

// Variables set for the child on top of the test's environment. QZ4_* variables of the test's
// environment are removed (the developer's shell cannot change a test) and HOME is the
// harness's temporary directory. A variable named here replaces the inherited one of that name
// (PATH, HOME, ...).
using Env = std::vector<std::pair<std::string, std::string>>;

// How many times slower the binary under test, built like the tests, runs than a plain build:
// ThreadSanitizer slows every thread several times. Latency bounds of tests are scaled by it, so
// that they catch the same stalls in a plain build.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// The outcome of a run to completion.
struct RunResult {
  // The exit status, or 128 + the signal number when a signal ended the process, or -1 when the
  // process did not end in time (it is then killed).
  int exit_status = -1;
  std::string out;
  std::string err;
};

// A port on 127.0.0.1 that was free a moment ago, below the range of ephemeral ports.
int pick_free_port();

// The arguments of every channel the tests open to a coordinator: a refused connection is tried
// again within 50 to 200 ms (the first attempts race the server's start), while an attempt that
// connects is given seconds to finish its handshake, which a busy machine can take.
grpc::ChannelArguments test_channel_args();

using core::file_text;
using core::put_file;

class CoordinatorProcess {
 public:
  // Creates the private temporary directory (with an empty manifest-store root inside); nothing
  // runs yet.
  CoordinatorProcess();
  // Kills the process, if one runs. The temporary directory is removed once no harness is left,
  // so that no coordinator of another harness can still write into it.
  ~CoordinatorProcess();
  CoordinatorProcess(const CoordinatorProcess&) = delete;
  CoordinatorProcess& operator=(const CoordinatorProcess&) = delete;

  // The manifest-store root passed to the binary unless the arguments name one. Files written
  // here before start() are seen by the coordinator.
  const std::string& store_root() const { return store_root_; }
  const std::string& temp_dir() const { return dir_; }

  // Starts the binary with `args`, adding "--addr 127.0.0.1:<free port>" and
  // "--manifest-store-root <store_root()>", and waits until the port answers gRPC. Fails (with
  // the process's standard error in the message) when it exits first or is not serving within
  // `timeout`. A port taken meanwhile by someone else is retried with another one.
  ::testing::AssertionResult start(std::vector<std::string> args, const Env& env = {},
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // start() in two halves, for tests that need several processes starting at the same moment:
  // launch() spawns the binary (with the same added arguments) and returns at once;
  // wait_serving() then waits as start() does. A port lost to someone else meanwhile is not
  // retried here.
  ::testing::AssertionResult launch(std::vector<std::string> args, const Env& env = {});
  ::testing::AssertionResult wait_serving(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Runs the binary with exactly `args` (nothing added) until it exits or `timeout` passes.
  RunResult run_to_completion(const std::vector<std::string>& args, const Env& env = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

  int port() const { return port_; }
  // The process id of the started process; -1 when none runs. Names the temporary files its
  // saves write.
  pid_t pid() const { return pid_; }
  // "127.0.0.1:<port>".
  std::string addr() const;

  // The channel and stub the harness made when the server became ready (gRPC's default limits).
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  v0::Coordinator::Stub& stub() const { return *stub_; }
  // A fresh channel to the server; `max_receive_bytes` -1 means no receive limit, nullopt keeps
  // gRPC's default.
  std::shared_ptr<grpc::Channel> make_channel(std::optional<int> max_receive_bytes = {}) const;

  // Standard output so far (the log lines) and standard error so far.
  std::string log() const;
  std::vector<std::string> log_lines() const;
  std::string err() const;
  // The log lines containing every one of `needles`.
  std::vector<std::string> log_lines_with(std::initializer_list<std::string_view> needles) const;
  // Polls the log until a line contains every one of `needles`, or `timeout` passes.
  bool wait_for_log(std::initializer_list<std::string_view> needles,
                    std::chrono::milliseconds timeout) const;

  // Starts processes from now on under `wrapper`, a command (its program by absolute path) that
  // runs the rest of its arguments: "<wrapper...> <binary> <args...>". The harness then knows
  // only the wrapper's process: kill() and pause() reach the wrapper, which must pass them on
  // (unshare --kill-child does for a kill).
  void set_wrapper(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }

  // Gives processes started from now on a standard output whose reading end is already closed,
  // as when the program the output was piped into has died. Nothing is captured then.
  void give_closed_stdout() { closed_stdout_ = true; }

  // True while the started process has not exited.
  bool running();
  // Waits at most `timeout` for the started process to end by itself and returns its status (as
  // RunResult::exit_status); nullopt when it still runs (it is left running) or was killed. The
  // status of a process that ended before start() or wait_serving() saw it serve is kept for
  // this call.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  // Sends SIGKILL and reaps the process; nothing happens when none runs.
  void kill();
  // Stops the process where it stands (SIGSTOP), or lets it go on (SIGCONT); nothing happens
  // when none runs. A stopped process can still be killed.
  void pause();
  void resume();

 private:
  // Starts the binary with `args`; the child's standard output and error go to the two files.
  pid_t spawn(const std::vector<std::string>& args, const Env& env, const std::string& out_path,
              const std::string& err_path) const;
  // Adds the default arguments, picks a port and spawns; no waiting.
  ::testing::AssertionResult spawn_on_free_port(std::vector<std::string> args, const Env& env);
  // Waits until the launched process serves, exits (`lost_port` tells whether it failed to bind)
  // or `deadline` passes; the process is killed in the last case.
  ::testing::AssertionResult await_serving(std::chrono::steady_clock::time_point deadline,
                                           bool& lost_port);
  // Waits for `pid` to exit, at most `timeout`; returns its status as RunResult::exit_status.
  static std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);

  std::string dir_;
  std::string store_root_;
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;  // of the last started process, once it ended by itself
  int port_ = 0;
  bool closed_stdout_ = false;
  std::vector<std::string> wrapper_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v0::Coordinator::Stub> stub_;
};

}  // namespace qz4::e2e
