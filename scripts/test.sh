#!/usr/bin/env bash
# Builds everything and runs every test: the ABI check of every module built,
# Linux and Windows, both bitnesses; the native unit tests and the Python
# suite for the 64-bit build (under Debian's python3) and the 32-bit build
# (inside the 32-bit embedded interpreter), the release checks, the Python
# suite again under Debian's debug interpreter (with the leak hunt) and against
# an ASan+UBSan build, and a bounded fuzz run of the WAV reader and scaler.
#   VD_FUZZ_SECONDS  fuzzing time (default 60; 0 skips it)
#   VD_SANITIZE=0    skips the sanitizer pass
#   VD_STABLE_ABI_LIST  the names 3.3's stable-ABI DLL exports (default
#                       cmake/windows/python3.3-stable-abi.txt), for the builds and the checks
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

echo "== building both builds and the release archive"
bash scripts/build_all.sh
. scripts/ensure_deps.sh
vd_ensure_debug_python
pytest_args=(-q -p no:cacheprovider tests)

echo "== ABI check: every module, Linux and Windows, both bitnesses"
"$VD_PYTHON" scripts/check_abi.py "$VD_STABLE_ABI_LIST" \
    build/apps build32/apps build-mingw64/apps build-mingw32/apps dist

echo "== 64-bit: native tests"
ctest --test-dir build --output-on-failure -j"$VD_JOBS"
echo "== 64-bit: python tests"
VD_BUILD="$root/build" VD_DIST="$root/dist" "$VD_PYTHON" -m pytest "${pytest_args[@]}"
# Configuring a clone alone needs no interpreter of its own: once a run is enough.
export VD_CLONE_CONFIGURED=1
# The release modules load unchanged in the debug interpreter (one ABI since
# 3.8), which aborts where a module calls into it with an exception set.
# Its leak hunt (tests/test_leaks.py) runs a build whose own reference changes
# count in the interpreter's total, as the debug interpreter's do.
echo "== 64-bit: python tests under the debug interpreter (python3.11-dbg -X dev)"
cmake -S . -B build-refdebug -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVD_PYTHON="$VD_PYTHON" \
    -DCMAKE_CXX_FLAGS=-DPy_REF_DEBUG >/dev/null
cmake --build build-refdebug -j"$VD_JOBS"
VD_BUILD="$root/build" VD_DIST="$root/dist" VD_REFDEBUG_BUILD="$root/build-refdebug" \
    /usr/bin/python3.11-dbg -X dev -m pytest "${pytest_args[@]}"

echo "== 32-bit: native tests"
ctest --test-dir build32 --output-on-failure -j"$VD_JOBS"
echo "== 32-bit: python tests, inside the 32-bit interpreter"
VD_BUILD="$root/build32" VD_DIST="$root/dist" build32/host/embedded_python -m pytest "${pytest_args[@]}"

if [ "${VD_SANITIZE:-1}" != 0 ]; then
    echo "== sanitizer build (ASan + UBSan)"
    san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVD_PYTHON="$VD_PYTHON" -DCMAKE_CXX_FLAGS="$san" >/dev/null
    cmake --build build-asan -j"$VD_JOBS"
    ctest --test-dir build-asan --output-on-failure -j"$VD_JOBS"
    # The interpreter itself is not instrumented: the runtime goes in first, and
    # the interpreter's own allocations are not reported as leaks.
    LD_PRELOAD="$(g++ -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        VD_BUILD="$root/build-asan" "$VD_PYTHON" -m pytest "${pytest_args[@]}"
fi

if [ "${VD_FUZZ_SECONDS:-60}" != 0 ]; then
    echo "== fuzzing the WAV reader and scaler for ${VD_FUZZ_SECONDS:-60} s"
    bash fuzz/run.sh "${VD_FUZZ_SECONDS:-60}"
fi
echo "== all tests passed"
