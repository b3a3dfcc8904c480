#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/startup.h"
#include "observe/log.h"

int main(int argc, char** argv) {
  // A reader of the log output that went away must not end the job: a log line that cannot be
  // written is dropped, and serving goes on.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return qz4::coordinator::coordinator_main(argc, argv);
  } catch (const std::exception& e) {
    // Threads or the runtime could not be built.
    std::fprintf(stderr, "fatal: %s\n", qz4::observe::fatal_text(e).c_str());
    return 101;
  }
}
