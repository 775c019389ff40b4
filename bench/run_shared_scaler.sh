#!/bin/bash
# Builds bench_shared_scaler and runs it with the process narrowed to one CPU
# and to four: bash bench/run_shared_scaler.sh [FIRST_CPU] (default 0).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
first="${1:-0}"
case "$first" in
  ''|*[!0-9]*) echo "usage: $0 [FIRST_CPU]" >&2; exit 2 ;;
esac
cd "$root"
. scripts/ensure_deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVD_PYTHON="$VD_PYTHON" >/dev/null
cmake --build build --target bench_shared_scaler -j"$VD_JOBS" >/dev/null
bench=build/bench/bench_shared_scaler
echo "== one CPU (taskset -c $first)"
taskset -c "$first" "$bench"
echo "== four CPUs (taskset -c $first-$((first + 3)))"
taskset -c "$first-$((first + 3))" "$bench"
