#!/bin/bash
# Builds bench_shared_scaler and runs it with the process narrowed to one CPU
# and to four: bash bench/run_shared_scaler.sh [FIRST_CPU] (default 0).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
first="${1:-0}"
case "$first" in
  ''|*[!0-9]*) echo "usage: $0 [FIRST_CPU]" >&2; exit 2 ;;
esac
work="$(mktemp -d "${TMPDIR:-/tmp}/bench_shared.XXXXXX")"
trap 'rm -rf "$work"' EXIT
g++ -std=c++17 -O2 -ffp-contract=off -I"$root" "$root/bench/bench_shared_scaler.cpp" \
  "$root/app/sounds/wav_codec.cpp" "$root/app/sounds/shared_scaler.cpp" -pthread -o "$work/bench_shared_scaler"
echo "== one CPU (taskset -c $first)"
taskset -c "$first" "$work/bench_shared_scaler"
echo "== four CPUs (taskset -c $first-$((first + 3)))"
taskset -c "$first-$((first + 3))" "$work/bench_shared_scaler"
