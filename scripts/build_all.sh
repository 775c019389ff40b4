#!/usr/bin/env bash
# Builds both modules 64-bit (build/) and 32-bit (build32/), with the native
# tests and the stand-in host of each, and stages one app folder holding both
# builds, with its release archive, in dist/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ensure_deps.sh
vd_ensure_packages
vd_ensure_i386

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
cmake -S . -B build32 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i386.cmake >/dev/null
cmake --build build32 -j"$jobs"
/usr/bin/python3 scripts/stage_release.py build build build32 dist
