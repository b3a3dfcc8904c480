#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/startup.h"

int main(int argc, char** argv) {
  try {
    return qz4::coordinator::coordinator_main(argc, argv);
  } catch (const std::exception& e) {
    // Threads or the runtime could not be built.
    std::fprintf(stderr, "fatal: %s\n", e.what());
    return 101;
  }
}
