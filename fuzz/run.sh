#!/bin/bash
# Fuzzes the WAV reader and scaler for a bounded time: bash fuzz/run.sh [SECONDS]
# (default 60). Builds the fuzz_wav target with clang++, libFuzzer, ASan and
# UBSan into build-fuzz/, works on a copy of the seed corpus, and exits non-zero
# on any finding.
set -euo pipefail

seconds="${1:-60}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

cd "$root"
. scripts/ensure_deps.sh
vd_ensure_packages   # clang and its fuzzer runtime among them
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF \
  -DVD_FUZZ=ON -DVD_PYTHON="$VD_PYTHON" >/dev/null
cmake --build build-fuzz --target fuzz_wav -j"$VD_JOBS"

work="$(mktemp -d "${TMPDIR:-/tmp}/fuzz_wav.XXXXXX")"
keep=0
cleanup() { if [ "$keep" = 0 ]; then rm -rf "$work"; fi; }
trap cleanup EXIT

mkdir -p "$work/corpus" "$work/artifacts"
cp "$here"/corpus/* "$work/corpus/"
cat > "$work/wav.dict" <<'DICT'
"RIFF"
"WAVE"
"fmt "
"data"
"LIST"
"\x01\x00"
"\x10\x00\x00\x00"
"\x12\x00\x00\x00"
"\xff\xff\xff\xff"
"\x00\x80"
"\xff\x7f"
"\x03\x00"
"\xfe\xff"
"\x16\x00"
"\x28\x00\x00\x00"
"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
"\x00\x00\x80\x7f"
"fact"
DICT

status=0
ASAN_OPTIONS="abort_on_error=1:detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  build-fuzz/fuzz/fuzz_wav -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -dict="$work/wav.dict" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
  "$work/corpus" </dev/null || status=$?

if [ "$status" != 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
  keep=1
  echo "fuzz: FINDING (exit $status); reproducers kept in $work/artifacts" >&2
  ls -l "$work/artifacts" >&2 || true
  exit 1
fi
echo "fuzz: no finding in ${seconds}s"
