#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

# The sources keep the project's .clang-format: any difference fails the run before the build.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files '*.cc' '*.h')
else
  mapfile -t sources < <(find src tests bench -name '*.cc' -o -name '*.h')
fi
clang-format --dry-run --Werror "${sources[@]}"

build_dir=${QZ4_TEST_BUILD_DIR:-build/test}
jobs=$(nproc)
# -O1 with line tables only: sanitizer reports keep their source lines, and the build stays
# short on small machines.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DQZ4_SANITIZE=ON \
  -DQZ4_BUILD_TESTS=ON -DQZ4_BUILD_BENCH=ON
cmake --build "$build_dir" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600
