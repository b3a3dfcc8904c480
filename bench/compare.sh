#!/usr/bin/env bash
# The cost of durability side by side, in one run on this machine: a bare gRPC echo server, the
# coordinator with its state store off, with the lease log alone, and with the defaults at three
# job sizes, each driven by qz4-load-gen (64 nodes, closed loop of RequestLease -> ReportProgress,
# a Heartbeat every 8 rounds); and the raw disk's own write+fsync+rename of a file the size of each
# job's snapshot, and of one leader-lease renewal against one raw fsync. Prints every figure and
# its ratio to its limit. A benchmark, not a test: it never fails on a figure.
#
#   bench/compare.sh            # 10^4 and 10^6 blocks
#   bench/compare.sh --big      # also 2^32 samples in 1024-sample blocks (4.2 * 10^6 blocks)
set -euo pipefail
cd "$(dirname "$0")/.."

big=false
[ "${1:-}" = "--big" ] && big=true
build=${QZ4_BENCH_BUILD_DIR:-build/rel}
seconds=${QZ4_BENCH_SECONDS:-10}
nodes=64

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ4_SANITIZE=OFF \
  -DQZ4_BUILD_TESTS=OFF -DQZ4_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" \
  --target qz4-coordinator qz4-load-gen qz4-echo-server qz4-disk-save >/dev/null
coordinator=$build/src/app/qz4-coordinator
load_gen=$build/bench/qz4-load-gen
run_dir=$build/bench-run
rm -rf "$run_dir"
mkdir -p "$run_dir"

# shellcheck source=bench/ports.sh
. bench/ports.sh

# Runs the load against port $1 and leaves its report in $2; further arguments go to the load
# generator.
load() {
  local port=$1 out=$2
  shift 2
  "$load_gen" --addr "127.0.0.1:$port" --nodes "$nodes" --seconds "$seconds" --want 1 \
    --heartbeat-every 8 "$@" >"$out"
}
field() { awk -v m="$2" -v c="$3" '$1 == m { print $c }' "$1"; }

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

declare -A rate p99 snap_bytes peak_kb

# Runs one coordinator case: $1 label, $2 the load generator's extra arguments (one word list),
# then environment assignments and the coordinator's arguments.
coordinator_case() {
  local label=$1 load_args=$2
  shift 2
  local envs=() args=()
  while [ $# -gt 0 ]; do
    case $1 in
      QZ4_*=*) envs+=("$1") ;;
      *) args+=("$1") ;;
    esac
    shift
  done
  local dir=$run_dir/$label port pid
  mkdir -p "$dir"
  port=$(free_port)
  env QZ4_LOG=warn "${envs[@]}" "$coordinator" --addr "127.0.0.1:$port" --world-size "$nodes" \
    --manifest-store-root "$dir/manifests" "${args[@]}" >"$dir/coordinator.log" 2>&1 &
  pid=$!
  wait_port "$port"
  # shellcheck disable=SC2086
  load "$port" "$dir/load.txt" $load_args
  peak_kb[$label]=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rate[$label]=$(field "$dir/load.txt" all 3)
  local lease_p99 progress_p99
  lease_p99=$(field "$dir/load.txt" RequestLease 5)
  progress_p99=$(field "$dir/load.txt" ReportProgress 5)
  p99[$label]=$(python3 -c "print(max($lease_p99, $progress_p99))")
  local state
  state=$(find "$dir/state" -name '*.json' 2>/dev/null | head -n 1 || true)
  snap_bytes[$label]=$( [ -n "$state" ] && stat -c %s "$state" || echo 0)
  printf '%-22s %9s calls/s  p99 %8s ms  snapshot %11s bytes  peak RSS %8s KiB\n' "$label" \
    "${rate[$label]}" "${p99[$label]}" "${snap_bytes[$label]}" "${peak_kb[$label]}"
}

# The disk's time for one save of $1 bytes, in ms, then the directory sync's part of it.
disk_ms() { "$build/bench/qz4-disk-save" --dir "$run_dir" --bytes "$1" --runs 7; }

# A job of 10^4 blocks would be done within a second at these rates, so its leases are consumed
# in 64 reports each; the echo server gets the same mix. The larger jobs run the plain loop.
small_job_load="--progress-steps 63"

echo "== limits and cases ($nodes nodes, $seconds s each)"
port=$(free_port)
"$build/bench/qz4-echo-server" --addr "127.0.0.1:$port" --seconds $((seconds + 30)) &
echo_pid=$!
wait_port "$port"
# shellcheck disable=SC2086
load "$port" "$run_dir/echo.txt" $small_job_load
kill "$echo_pid"
wait "$echo_pid" 2>/dev/null || true
echo_rate=$(field "$run_dir/echo.txt" all 3)
printf '%-22s %9s calls/s\n' "echo server" "$echo_rate"

off=(QZ4_COORD_STATE_STORE_ENABLE=false QZ4_COORD_HA_ENABLE=false)
blocks_1e4=(--dev-total-samples 10240000 --dev-block-size 1024)
blocks_1e6=(--dev-total-samples 16777216 --dev-block-size 16)
blocks_4e6=(--dev-total-samples 4294967296 --dev-block-size 1024)

coordinator_case "1e4 store off" "$small_job_load" "${off[@]}" --lease-log-path "" \
  "${blocks_1e4[@]}"
coordinator_case "1e4 lease log only" "$small_job_load" "${off[@]}" "${blocks_1e4[@]}"
coordinator_case "1e4 defaults" "$small_job_load" "${blocks_1e4[@]}"
coordinator_case "1e6 lease log only" "" "${off[@]}" "${blocks_1e6[@]}"
coordinator_case "1e6 defaults" "" "${blocks_1e6[@]}"
if $big; then
  coordinator_case "4.2e6 lease log only" "" "${off[@]}" "${blocks_4e6[@]}"
  coordinator_case "4.2e6 defaults" "" "${blocks_4e6[@]}"
fi

echo
echo "== ratios"
printf '%-34s %s\n' "1e4 store off / echo" "$(ratio "${rate[1e4 store off]}" "$echo_rate")"
printf '%-34s %s\n' "1e4 lease log only / echo" "$(ratio "${rate[1e4 lease log only]}" "$echo_rate")"
printf '%-34s %s\n' "1e4 defaults / echo" "$(ratio "${rate[1e4 defaults]}" "$echo_rate")"
sizes=("1e4 defaults" "1e6 defaults")
$big && sizes+=("4.2e6 defaults")
for label in "${sizes[@]}"; do
  read -r ms dir_sync_ms < <(disk_ms "${snap_bytes[$label]}")
  limit=$(python3 -c "print(f'{$nodes * 1000 / $ms:.0f}')")
  printf '%-34s %s  (raw save %s ms with %s ms of directory sync, limit %s calls/s; p99 / raw save %s)\n' \
    "$label / disk limit" "$(ratio "${rate[$label]}" "$limit")" "$ms" "$dir_sync_ms" "$limit" \
    "$(ratio "${p99[$label]}" "$ms")"
done

# One leader-lease renewal's write: now synced (write, fsync, rename, directory fsync), before
# not synced at all; each against one raw fsync of a file of its size in the same run.
read -r fsync_ms lease_before_ms lease_now_ms < <("$build/bench/qz4-disk-save" --dir "$run_dir" --lease)
printf '%-34s %s ms (before, without syncs: %s ms); raw fsync %s ms; synced / raw fsync %s\n' \
  "lease renewal write" "$lease_now_ms" "$lease_before_ms" "$fsync_ms" \
  "$(ratio "$lease_now_ms" "$fsync_ms")"
