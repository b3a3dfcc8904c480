#!/usr/bin/env bash
# Installs what is missing, builds the coordinator and starts it.
#
# Unless a dataset link or a manifest hash is given (as an option or through its variable), the
# coordinator serves a one-node job over the small sample dataset in examples/sample-dataset; its
# manifest store, state, leader lease and lease log then live under build/sample-run (ignored by
# git), so nothing is written to $HOME. Other options go to qz4-coordinator after the sample's
# (see `./run.sh --help`).
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

build_dir=${QZ4_RUN_BUILD_DIR:-build/run}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ4_SANITIZE=OFF \
  -DQZ4_BUILD_TESTS=OFF -DQZ4_BUILD_BENCH=OFF
cmake --build "$build_dir" -j "$(nproc)"

# given FLAG VARIABLE ARGS...: whether ARGS or the environment set the option. The coordinator
# refuses an option given twice, so the sample adds none that the user set.
given() {
  local flag=$1 variable=$2
  shift 2
  [ -n "${!variable+set}" ] && return 0
  local arg
  for arg in "$@"; do
    case $arg in "$flag" | "$flag="*) return 0 ;; esac
  done
  return 1
}

sample=()
if ! given --dataset-link QZ4_DATASET_LINK "$@" && ! given --manifest-hash QZ4_MANIFEST_HASH "$@"; then
  sample=(--dataset-link "$(pwd)/examples/sample-dataset")
  if ! given --manifest-store-root QZ4_MANIFEST_STORE_ROOT "$@"; then
    sample+=(--manifest-store-root "$(pwd)/build/sample-run/manifests")
  fi
  if ! given --world-size QZ4_WORLD_SIZE "$@"; then
    sample+=(--world-size 1)
  fi
fi
exec "$build_dir/src/app/qz4-coordinator" "${sample[@]}" "$@"
