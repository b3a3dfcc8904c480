#include "coordinator_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace qz4::e2e {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStartAttempts = 3;

bool contains_all(std::string_view line, std::initializer_list<std::string_view> needles) {
  return std::all_of(needles.begin(), needles.end(),
                     [line](std::string_view n) { return line.find(n) != std::string_view::npos; });
}

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return std::any_of(args.begin(), args.end(), [flag](const std::string& a) {
    return a == flag || a.starts_with(std::string(flag) + "=");
  });
}

// The test's environment without QZ4_* variables and with HOME in `home` (so that no default
// path reaches the developer's home), then `extra`, whose names replace inherited ones.
std::vector<std::string> child_environment(const std::string& home, const Env& extra) {
  const auto overridden = [&extra](std::string_view var) {
    return std::any_of(extra.begin(), extra.end(), [var](const auto& e) {
      return var.size() > e.first.size() && var.starts_with(e.first) && var[e.first.size()] == '=';
    });
  };
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    if (var.starts_with("QZ4_") || var.starts_with("HOME=") || overridden(var)) continue;
    out.emplace_back(var);
  }
  if (!overridden("HOME=")) out.push_back("HOME=" + home);
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The inode of the socket listening on 127.0.0.1:`port`; 0 when none listens. gRPC may listen on
// an IPv6 socket bound to the IPv4-mapped address, so /proc/net/tcp6 is read too.
unsigned long listening_inode(int port) {
  char v4[16];
  std::snprintf(v4, sizeof v4, "0100007F:%04X", static_cast<unsigned>(port));
  char v6[48];
  std::snprintf(v6, sizeof v6, "0000000000000000FFFF00000100007F:%04X",
                static_cast<unsigned>(port));
  for (const auto& [table, wanted] : {std::pair{"/proc/net/tcp", v4}, {"/proc/net/tcp6", v6}}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column headings
    while (std::getline(in, line)) {
      // sl local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode &&
          local == wanted && state == "0A") {
        return inode;
      }
    }
  }
  return 0;
}

bool has_open_file(pid_t pid, const std::string& wanted) {
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec).string() == wanted) return true;
  }
  return false;
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // pid (comm) state ppid ...: the command may hold blanks and parentheses, its end does not.
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(stat.substr(end + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

// True when the socket listening on 127.0.0.1:`port` is an open file of `pid` or of one of its
// descendants (the coordinator under a wrapper). A port picked as free can be taken by another
// test's process before ours binds it; a connection that succeeds then reaches that process,
// not ours.
bool listens_on(pid_t pid, int port, bool with_descendants) {
  const unsigned long inode = listening_inode(port);
  if (inode == 0) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::vector<pid_t> pids = {pid};
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (has_open_file(pids[i], wanted)) return true;
    if (!with_descendants) break;
    for (const pid_t child : children_of(pids[i])) pids.push_back(child);
  }
  return false;
}

}  // namespace

grpc::ChannelArguments test_channel_args() {
  grpc::ChannelArguments a;
  a.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  a.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  // gRPC takes this as the least time a connection attempt is given, not only as a backoff: at
  // 50 ms a handshake on a loaded machine timed out and failed the call with UNAVAILABLE.
  a.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 5000);
  return a;
}

namespace {

// Whether `port` (0: any) can be bound on 127.0.0.1 now; the port bound, 0 when none.
int bindable(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  int bound = 0;
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    bound = ntohs(sa.sin_port);
  }
  close(fd);
  return bound;
}

}  // namespace

int pick_free_port() {
  // Below the range the system draws ephemeral ports from (32768 and up on Linux): the client
  // connections of every test running beside this one take theirs from there, and one of them
  // could take the port before the coordinator binds it. A start that loses its port is tried
  // again, but it has made its lease attempt by then.
  static std::mt19937 rng{std::random_device{}()};
  static std::mutex mu;
  for (int attempt = 0; attempt < 64; ++attempt) {
    int candidate = 0;
    {
      std::lock_guard lock(mu);
      candidate = std::uniform_int_distribution<int>(20000, 32000)(rng);
    }
    if (const int port = bindable(candidate); port != 0) return port;
  }
  return bindable(0);
}

namespace {

// The temporary directories of destroyed harnesses, removed once no harness is left. A test may
// run a coordinator of one harness on another's directory (the coordinators of one job share the
// first one's store root); while it runs, it writes its lease and state file there, and would
// create a directory already removed anew and leave it behind.
struct Leftovers {
  std::mutex mu;
  int harnesses = 0;  // alive
  std::vector<std::string> dirs;
};

Leftovers& leftovers() {
  static auto* l = new Leftovers();
  return *l;
}

}  // namespace

CoordinatorProcess::CoordinatorProcess() {
  {
    std::lock_guard lock(leftovers().mu);
    ++leftovers().harnesses;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qz4-e2e-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    return;
  }
  dir_ = templ;
  store_root_ = dir_ + "/store";
  std::filesystem::create_directories(store_root_);
  out_path_ = dir_ + "/stdout.txt";
  err_path_ = dir_ + "/stderr.txt";
}

CoordinatorProcess::~CoordinatorProcess() {
  stub_.reset();
  channel_.reset();
  kill();
  Leftovers& l = leftovers();
  std::lock_guard lock(l.mu);
  if (!dir_.empty()) l.dirs.push_back(dir_);
  if (--l.harnesses > 0) return;
  // Every harness has killed its process: nothing writes into these any more.
  for (const std::string& dir : l.dirs) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  l.dirs.clear();
}

pid_t CoordinatorProcess::spawn(const std::vector<std::string>& args, const Env& env,
                                const std::string& out_path, const std::string& err_path) const {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argv_s = wrapper_;
  argv_s.emplace_back(QZ4_COORDINATOR_BIN);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = child_environment(dir_, env);
  std::vector<char*> argv = c_strings(argv_s);
  std::vector<char*> envp = c_strings(env_s);

  int out_fd = -1;
  if (closed_stdout_) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      close(ends[0]);
      out_fd = ends[1];
    }
  } else {
    out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || err_fd < 0 || null_fd < 0) {
    ADD_FAILURE() << "cannot open the capture files in " << dir_;
    for (int fd : {out_fd, err_fd, null_fd}) {
      if (fd >= 0) close(fd);
    }
    return -1;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The coordinator never ends by itself: make sure it does not outlive a crashed test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  close(null_fd);
  if (pid < 0) ADD_FAILURE() << "fork failed: " << std::strerror(errno);
  return pid;
}

std::optional<int> CoordinatorProcess::wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

::testing::AssertionResult CoordinatorProcess::spawn_on_free_port(std::vector<std::string> args,
                                                                  const Env& env) {
  if (pid_ > 0) return ::testing::AssertionFailure() << "a coordinator already runs";
  if (!has_flag(args, "--manifest-store-root")) {
    args.insert(args.end(), {"--manifest-store-root", store_root_});
  }
  exit_status_.reset();
  port_ = pick_free_port();
  if (port_ == 0) return ::testing::AssertionFailure() << "no free loopback port";
  args.insert(args.end(), {"--addr", addr()});
  pid_ = spawn(args, env, out_path_, err_path_);
  if (pid_ < 0) return ::testing::AssertionFailure() << "cannot start " << QZ4_COORDINATOR_BIN;
  channel_ =
      grpc::CreateCustomChannel(addr(), grpc::InsecureChannelCredentials(), test_channel_args());
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult CoordinatorProcess::await_serving(Clock::time_point deadline,
                                                             bool& lost_port) {
  lost_port = false;
  for (;;) {
    if (auto status = wait_exit(pid_, std::chrono::milliseconds(0))) {
      pid_ = -1;
      exit_status_ = status;
      const std::string last_err = err();
      lost_port = last_err.find("in use") != std::string::npos;
      return ::testing::AssertionFailure()
             << "coordinator exited with status " << *status << " before serving; stderr:\n"
             << last_err << "\nstdout:\n"
             << log();
    }
    if (Clock::now() >= deadline) {
      kill();
      return ::testing::AssertionFailure()
             << "coordinator not serving on " << addr() << " in time; stderr:\n"
             << err() << "\nstdout:\n"
             << log();
    }
    if (channel_->WaitForConnected(std::chrono::system_clock::now() +
                                   std::chrono::milliseconds(100))) {
      if (listens_on(pid_, port_, !wrapper_.empty())) {
        stub_ = v0::Coordinator::NewStub(channel_);
        return ::testing::AssertionSuccess();
      }
      // Someone else answers on the port: ours fails to bind and exits, and is started again.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

::testing::AssertionResult CoordinatorProcess::start(std::vector<std::string> args, const Env& env,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  ::testing::AssertionResult last = ::testing::AssertionFailure();
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (auto spawned = spawn_on_free_port(args, env); !spawned) return spawned;
    bool lost_port = false;
    last = await_serving(deadline, lost_port);
    if (last || !lost_port) return last;  // else another process took the port: try another
  }
  return ::testing::AssertionFailure() << "no port could be bound; " << last.message();
}

::testing::AssertionResult CoordinatorProcess::launch(std::vector<std::string> args,
                                                      const Env& env) {
  return spawn_on_free_port(std::move(args), env);
}

::testing::AssertionResult CoordinatorProcess::wait_serving(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return ::testing::AssertionFailure() << "no coordinator was launched";
  bool lost_port = false;
  return await_serving(Clock::now() + timeout, lost_port);
}

RunResult CoordinatorProcess::run_to_completion(const std::vector<std::string>& args,
                                                const Env& env, std::chrono::milliseconds timeout) {
  static int runs = 0;
  const std::string stem = dir_ + "/run-" + std::to_string(runs++);
  RunResult result;
  const pid_t pid = spawn(args, env, stem + ".out", stem + ".err");
  if (pid < 0) return result;
  if (auto status = wait_exit(pid, timeout)) {
    result.exit_status = *status;
  } else {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  result.out = file_text(stem + ".out");
  result.err = file_text(stem + ".err");
  return result;
}

std::string CoordinatorProcess::addr() const { return "127.0.0.1:" + std::to_string(port_); }

std::shared_ptr<grpc::Channel> CoordinatorProcess::make_channel(
    std::optional<int> max_receive_bytes) const {
  grpc::ChannelArguments a = test_channel_args();
  if (max_receive_bytes) a.SetMaxReceiveMessageSize(*max_receive_bytes);
  return grpc::CreateCustomChannel(addr(), grpc::InsecureChannelCredentials(), a);
}

std::string CoordinatorProcess::log() const { return file_text(out_path_); }

std::string CoordinatorProcess::err() const { return file_text(err_path_); }

std::vector<std::string> CoordinatorProcess::log_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> CoordinatorProcess::log_lines_with(
    std::initializer_list<std::string_view> needles) const {
  std::vector<std::string> out;
  for (std::string& line : log_lines()) {
    if (contains_all(line, needles)) out.push_back(std::move(line));
  }
  return out;
}

bool CoordinatorProcess::wait_for_log(std::initializer_list<std::string_view> needles,
                                      std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!log_lines_with(needles).empty()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool CoordinatorProcess::running() {
  if (pid_ <= 0) return false;
  if (auto status = wait_exit(pid_, std::chrono::milliseconds(0))) {
    pid_ = -1;
    exit_status_ = status;
    return false;
  }
  return true;
}

std::optional<int> CoordinatorProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return exit_status_;
  if (auto status = wait_exit(pid_, timeout)) {
    pid_ = -1;
    exit_status_ = status;
  }
  return exit_status_;
}

void CoordinatorProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void CoordinatorProcess::pause() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // Returns once it has stopped, so that whatever the test does next happens while it stands
  // still. WNOWAIT leaves the stop to be reported again; nothing here asks for it.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

void CoordinatorProcess::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace qz4::e2e
