#!/usr/bin/env bash
# What a slow lease-log disk and a stopped leader cost a coordinator under leader election, with
# its state store and lease log on (a manifest hash other than "dev"). Three measurements, each on
# its own or all in a row; a benchmark, not a test: it never fails on a figure.
#
#   bench/slow_disk.sh failures [seconds]    # calls failed and leaderships ended, with every
#                                            # lease-log sync (or every sync under the job's
#                                            # directory) delayed by the file-system shim; 20 s
#   bench/slow_disk.sh lock-share [seconds]  # share of /proc/locks samples in which the leader
#                                            # holds "<lease>.lock", 64 nodes, 64 reports a
#                                            # lease; 10 s (QZ4_BENCH_SYNC_MS=150: with every
#                                            # sync under the job's directory that much slower)
#   bench/slow_disk.sh takeover [seconds]    # three coordinators, 16 nodes, a 1 s lease renewed
#                                            # every 200 ms; the leader stopped for 2.5 s about
#                                            # every 4 s: in how many stops another coordinator
#                                            # holds the lease by the stop's end; 120 s
#   bench/slow_disk.sh all
#
# QZ4_BENCH_BUILD_DIR names the Release build (build/rel). The shim is compiled here, as the
# Release build leaves the tests (and so the shim's target) out.
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}
seconds_arg=${2:-}
build=${QZ4_BENCH_BUILD_DIR:-build/rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ4_SANITIZE=OFF \
  -DQZ4_BUILD_TESTS=OFF -DQZ4_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${QZ4_BENCH_JOBS:-$(nproc)}" --target qz4-coordinator qz4-load-gen \
  >/dev/null
coordinator=$build/src/app/qz4-coordinator
load_gen=$build/bench/qz4-load-gen
shim=$build/bench-shim/libqz4_fs_shim.so
mkdir -p "$(dirname "$shim")"
if [ ! "$shim" -nt tests/e2e/fs_shim.cc ]; then
  c++ -std=c++20 -O2 -Wall -Wextra -shared -fPIC -o "$shim" tests/e2e/fs_shim.cc -ldl
fi
run_dir=$(realpath -m "$build/slow-disk-run")
hash=h1

# shellcheck source=bench/ports.sh
. bench/ports.sh

# Starts a coordinator of the job in directory $1 (its files under it) on port $2 with leader id
# $3 for $4 nodes; further arguments are environment assignments (NAME=value) and then the
# coordinator's own. Sets `pid`.
start_coordinator() {
  local dir=$1 port=$2 id=$3 nodes=$4
  shift 4
  local envs=()
  while [ $# -gt 0 ] && [[ $1 == *=* && $1 != -* ]]; do
    envs+=("$1")
    shift
  done
  mkdir -p "$dir/store"
  env QZ4_LOG=warn "${envs[@]}" "$coordinator" --addr "127.0.0.1:$port" --world-size "$nodes" \
    --manifest-store-root "$dir/store" --manifest-hash "$hash" --dev-total-samples 10240000 \
    --dev-block-size 1024 --ha-leader-id "$id" "$@" >>"$dir/$id.log" 2>&1 &
  pid=$!
  wait_port "$port"
}

stop() {
  kill -CONT "$@" 2>/dev/null || true
  kill "$@" 2>/dev/null || true
  wait "$@" 2>/dev/null || true
}

# One load against a coordinator whose syncs of paths containing $3 (a part under its directory)
# take $1 ms, with $2 nodes, for $seconds.
failures_case() {
  local sync_ms=$1 nodes=$2 part=$3
  local dir=$run_dir/failures-$sync_ms-$nodes-${part//\//} port
  rm -rf "$dir"
  mkdir -p "$dir"
  port=$(free_port)
  start_coordinator "$dir" "$port" coord-a "$nodes" LD_PRELOAD="$shim" \
    FS_SHIM_SLOW_SYNC_MS="$sync_ms" FS_SHIM_SLOW_SYNC_PATH_PART="$dir$part"
  "$load_gen" --addr "127.0.0.1:$port" --nodes "$nodes" --seconds "$seconds" --want 1 \
    --progress-steps 3 --heartbeat-every 8 >"$dir/load.txt" 2>"$dir/load.err"
  stop "$pid"
  local calls failed ended
  calls=$(awk '$1 == "all" { print $2 }' "$dir/load.txt")
  failed=$(awk '$1 == "all" { print $4 }' "$dir/load.txt")
  ended=$(grep -c "leadership ended without a renewal" "$dir/coord-a.log" || true)
  printf '%-34s %6s / %-6s calls failed  leaderships ended %s\n' \
    "sync ${sync_ms} ms, $nodes nodes, ${part}" "$failed" "$calls" "$ended"
}

failures() {
  seconds=${seconds_arg:-20}
  echo "== failed calls with slow syncs ($seconds s each)"
  for nodes in 8 16; do
    for sync_ms in 150 300; do failures_case "$sync_ms" "$nodes" /lease_logs/; done
  done
  failures_case 150 8 /
}

lock_share() {
  seconds=${seconds_arg:-10}
  local dir=$run_dir/lock-share port
  rm -rf "$dir"
  mkdir -p "$dir"
  port=$(free_port)
  # QZ4_BENCH_SYNC_MS, when set, delays every sync under the job's directory by that much.
  local slow=()
  if [ -n "${QZ4_BENCH_SYNC_MS:-}" ]; then
    slow=(LD_PRELOAD="$shim" FS_SHIM_SLOW_SYNC_MS="$QZ4_BENCH_SYNC_MS" FS_SHIM_SLOW_SYNC_PATH_PART="$dir/")
  fi
  start_coordinator "$dir" "$port" coord-a 64 "${slow[@]}"
  "$load_gen" --addr "127.0.0.1:$port" --nodes 64 --seconds $((seconds + 4)) --want 1 \
    --progress-steps 63 --heartbeat-every 8 >"$dir/load.txt" 2>"$dir/load.err" &
  local load_pid=$!
  sleep 2
  local lock=$dir/ha/$hash.leader_lease.lock
  # One look at /proc/locks every millisecond or so: does the leader hold the lock file?
  python3 - "$pid" "$(stat -c %i "$lock")" "$seconds" <<'EOF'
import sys, time
pid, inode, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
held = samples = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    with open("/proc/locks") as f:
        for line in f:
            w = line.split()
            # "1: FLOCK ADVISORY WRITE <pid> <maj:min:inode> 0 EOF"; waiters carry "->".
            if w[1] == "FLOCK" and w[4] == pid and w[5].rsplit(":", 1)[1] == inode:
                held += 1
                break
    samples += 1
    time.sleep(0.001)
print(f"leader holds the lease's lock file in {held} of {samples} samples: {held / samples:.2f}")
EOF
  wait "$load_pid" || true
  stop "$pid"
  echo "   load: $(awk '$1 == "all" { print $2 " calls, " $4 " failed" }' "$dir/load.txt")"
}

takeover() {
  seconds=${seconds_arg:-120}
  local dir=$run_dir/takeover
  rm -rf "$dir"
  mkdir -p "$dir"
  local ports=() pids=() ids=(coord-a coord-b coord-c)
  for id in "${ids[@]}"; do
    ports+=("$(free_port)")
    start_coordinator "$dir" "${ports[-1]}" "$id" 16 --ha-lease-ttl-ms 1000 \
      --ha-renew-interval-ms 200
    pids+=("$pid")
  done
  local lease=$dir/ha/$hash.leader_lease
  "$load_gen" --addr "127.0.0.1:${ports[0]},127.0.0.1:${ports[1]},127.0.0.1:${ports[2]}" \
    --nodes 16 --seconds $((seconds + 10)) --want 1 --progress-steps 7 --heartbeat-every 8 \
    >"$dir/load.txt" 2>"$dir/load.err" &
  local load_pid=$!
  sleep 3
  local stops=0 taken=0 end=$((SECONDS + seconds))
  while [ "$SECONDS" -lt "$end" ]; do
    local leader victim=""
    leader=$(sed -n 's/^leader_id=//p' "$lease")
    for i in 0 1 2; do [ "${ids[$i]}" = "$leader" ] && victim=${pids[$i]}; done
    if [ -z "$victim" ]; then
      sleep 0.5
      continue
    fi
    kill -STOP "$victim"
    sleep 2.5
    # Another coordinator holds the lease: the file names it and its lease has not run out.
    local holder expires now_ms
    holder=$(sed -n 's/^leader_id=//p' "$lease" || true)
    expires=$(sed -n 's/^expires_unix_time_ms=//p' "$lease" || true)
    now_ms=$(date +%s%3N)
    stops=$((stops + 1))
    if [ -n "$holder" ] && [ "$holder" != "$leader" ] && [ "${expires:-0}" -gt "$now_ms" ]; then
      taken=$((taken + 1))
    fi
    kill -CONT "$victim"
    sleep 1.5
  done
  echo "== takeover under load ($seconds s, 16 nodes, lease 1 s renewed every 200 ms)"
  echo "another coordinator held the lease at the end of $taken of $stops stops"
  wait "$load_pid" || true
  stop "${pids[@]}"
  echo "   load: $(awk '$1 == "all" { print $2 " calls, " $4 " failed" }' "$dir/load.txt")"
}

case $what in
  failures) failures ;;
  lock-share) lock_share ;;
  takeover) takeover ;;
  all)
    failures
    lock_share
    takeover
    ;;
  *)
    echo "usage: $0 [failures|lock-share|takeover|all] [seconds]" >&2
    exit 2
    ;;
esac
