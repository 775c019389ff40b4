#!/bin/bash
# Fuzzes the WAV reader and scaler for a bounded time: bash fuzz/run.sh [SECONDS]
# (default 60). Builds straight from the sources with libFuzzer, ASan and UBSan,
# works on a copy of the seed corpus, and exits non-zero on any finding.
set -euo pipefail

seconds="${1:-60}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

have_fuzzer_runtime() {
  command -v clang++ >/dev/null 2>&1 || return 1
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer - -o /dev/null >/dev/null 2>&1
}
if ! have_fuzzer_runtime; then
  echo "fuzz: installing clang and its fuzzer runtime" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq </dev/null
  apt-get install -y -qq clang libclang-rt-14-dev </dev/null >/dev/null
  have_fuzzer_runtime || { echo "fuzz: clang++ cannot link -fsanitize=fuzzer" >&2; exit 1; }
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/fuzz_wav.XXXXXX")"
keep=0
cleanup() { if [ "$keep" = 0 ]; then rm -rf "$work"; fi; }
trap cleanup EXIT

clang++ -std=c++17 -O1 -g -fno-omit-frame-pointer -ffp-contract=off \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Wall -Wextra -Werror -I"$root" \
  "$root/fuzz/fuzz_wav.cpp" "$root/app/sounds/wav_codec.cpp" "$root/app/sounds/shared_scaler.cpp" -pthread \
  -o "$work/fuzz_wav"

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
  "$work/fuzz_wav" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -dict="$work/wav.dict" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
  "$work/corpus" </dev/null || status=$?

if [ "$status" != 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
  keep=1
  echo "fuzz: FINDING (exit $status); reproducers kept in $work/artifacts" >&2
  ls -l "$work/artifacts" >&2 || true
  exit 1
fi
echo "fuzz: no finding in ${seconds}s"
