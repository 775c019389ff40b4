#!/usr/bin/env bash
# Builds both modules 64-bit (build/) and 32-bit (build32/), with the native
# tests and the stand-in host of each, cross-builds them for Windows x64
# (build-mingw64/) and x86 (build-mingw32/), and stages in dist/ the app folder
# of each platform holding both bitnesses, with its release archive.
#   VD_CONFIGURE_ONLY=1  configures the four builds and stops there
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ensure_deps.sh
vd_ensure_packages
vd_ensure_i386
vd_ensure_mingw

configured_or_built() {
    [ "${VD_CONFIGURE_ONLY:-0}" = 1 ] || cmake --build "$1" -j"$VD_JOBS"
}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVD_PYTHON="$VD_PYTHON" >/dev/null
configured_or_built build
cmake -S . -B build32 -DCMAKE_BUILD_TYPE=Release -DVD_PYTHON="$VD_PYTHON" -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i386.cmake >/dev/null
configured_or_built build32
for target in 64:x86_64 32:i686; do
    cmake -S . -B "build-mingw${target%%:*}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVD_PYTHON="$VD_PYTHON" \
        -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-w64-${target#*:}.cmake" \
        -DVD_STABLE_ABI_LIST:FILEPATH="$VD_STABLE_ABI_LIST" >/dev/null
    configured_or_built "build-mingw${target%%:*}"
done
[ "${VD_CONFIGURE_ONLY:-0}" = 1 ] && exit 0
"$VD_PYTHON" scripts/stage_release.py build build build32 dist
"$VD_PYTHON" scripts/stage_release.py build --windows build-mingw64 build-mingw32 dist
