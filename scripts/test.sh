#!/usr/bin/env bash
# Builds everything and runs every test: the native unit tests, the Python
# suite against the release build and again against an ASan+UBSan build, and a
# bounded fuzz run of the WAV reader and scaler.
#   VD_FUZZ_SECONDS  fuzzing time (default 60; 0 skips it)
#   VD_SANITIZE=0    skips the sanitizer pass
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ensure_deps.sh
vd_ensure_packages

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

echo "== release build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
echo "== native tests"
ctest --test-dir build --output-on-failure -j"$jobs"
echo "== python tests"
VD_BUILD="$PWD/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests

if [ "${VD_SANITIZE:-1}" != 0 ]; then
    echo "== sanitizer build (ASan + UBSan)"
    san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$san" >/dev/null
    cmake --build build-asan -j"$jobs"
    ctest --test-dir build-asan --output-on-failure -j"$jobs"
    # The interpreter itself is not instrumented: the runtime goes in first, and
    # its own allocations are not reported as leaks.
    LD_PRELOAD="$(g++ -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        VD_BUILD="$PWD/build-asan" VD_SANITIZED=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider tests
fi

if [ "${VD_FUZZ_SECONDS:-60}" != 0 ]; then
    echo "== fuzzing the WAV reader and scaler for ${VD_FUZZ_SECONDS:-60} s"
    bash fuzz/run.sh "${VD_FUZZ_SECONDS:-60}"
fi
echo "== all tests passed"
