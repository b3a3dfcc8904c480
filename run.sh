#!/usr/bin/env bash
# Installs what is missing, builds the coordinator and starts it.
#
# Without arguments the coordinator serves a one-node job over the small sample dataset in
# examples/sample-dataset; its manifest store, state, leader lease and lease log live under
# build/sample-run (ignored by git), so nothing is written to $HOME. With arguments, they are
# passed to qz4-coordinator unchanged and nothing is added (see `./run.sh --help`).
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

build_dir=${QZ4_RUN_BUILD_DIR:-build/run}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ4_SANITIZE=OFF \
  -DQZ4_BUILD_TESTS=OFF -DQZ4_BUILD_BENCH=OFF
cmake --build "$build_dir" -j "$(nproc)"

if [ $# -eq 0 ]; then
  set -- --dataset-link "$(pwd)/examples/sample-dataset" \
    --manifest-store-root "$(pwd)/build/sample-run/manifests" \
    --world-size 1
fi
exec "$build_dir/src/app/qz4-coordinator" "$@"
