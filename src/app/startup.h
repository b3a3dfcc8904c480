// app/: options, start-up, the background loops and main; it may use every other folder.
//
// Process start-up: from the command line to a served job.
#pragma once

#include <expected>
#include <string>

#include "app/options.h"
#include "core/error.h"

namespace qz4::coordinator {

// Runs everything after the options are parsed: opens the manifest store, fixes the manifest
// hash, builds the job, starts the loops and serves until the server ends. Returns only on a
// failure or when serving ends.
std::expected<void, core::Error> run_coordinator(const Args& args);

// The whole program: log output, options, start-up; returns the exit status.
int coordinator_main(int argc, char** argv);

}  // namespace qz4::coordinator
