# Sourced by the scripts: installs from Debian's packages whatever a fresh
# machine lacks for building and testing, and nothing when all is there; and
# what every script shares: the interpreter the builds, tests and tools run
# under, and the number of build and test jobs.

# Debian's interpreter: the python3 on PATH may be a pyenv one that cannot see
# Debian's packages (pytest among them). The builds are configured with it too.
VD_PYTHON=${VD_PYTHON:-/usr/bin/python3}
# The names 3.3's stable-ABI DLL exports: what the Windows builds link against
# and what the ABI check holds every module to, one list for both.
VD_STABLE_ABI_LIST=${VD_STABLE_ABI_LIST:-$PWD/cmake/windows/python3.3-stable-abi.txt}
export VD_STABLE_ABI_LIST
# At most four jobs: the machine may be shared.
VD_JOBS=${VD_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$VD_JOBS" -gt 4 ] && VD_JOBS=4

vd_sudo() {
    if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi
}

vd_apt_install() {
    echo "Installing from Debian's packages: $*"
    vd_sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive vd_sudo apt-get install -y -qq "$@" >/dev/null
}

vd_ensure_packages() {
    local missing=()
    command -v cmake >/dev/null || missing+=(cmake)
    command -v g++ >/dev/null || missing+=(g++)
    command -v clang++ >/dev/null || missing+=(clang)
    command -v nm >/dev/null || missing+=(binutils)
    [ -f /usr/include/python3.11/Python.h ] || missing+=(python3-dev)
    "$VD_PYTHON" -c 'import pytest' 2>/dev/null || missing+=(python3-pytest)
    command -v rsvg-convert >/dev/null || missing+=(librsvg2-bin)  # renders the main job's report in a test
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    [ -d /usr/src/googletest ] || missing+=(googletest)  # built from source for the 32-bit tests
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || missing+=(libclang-rt-14-dev)
    [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)  # bench_wav_codec
    [ ${#missing[@]} -eq 0 ] || vd_apt_install "${missing[@]}"
}

# The 32-bit build: g++ -m32 and Debian's i386 Python library beside the 64-bit one.
vd_ensure_i386() {
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        vd_sudo dpkg --add-architecture i386
    fi
    local missing=()
    dpkg -s g++-multilib >/dev/null 2>&1 || missing+=(g++-multilib)
    [ -f /usr/lib/i386-linux-gnu/libpython3.11.so ] || missing+=(libpython3.11-dev:i386)
    [ ${#missing[@]} -eq 0 ] || vd_apt_install "${missing[@]}"
}

# The debug interpreter of one pass of the tests; it shares Debian's pytest.
vd_ensure_debug_python() {
    [ -x /usr/bin/python3.11-dbg ] || vd_apt_install python3.11-dbg
}

# The Windows cross build: MinGW-w64 with the posix thread model (the win32 one
# has no std::thread or std::mutex), and its binutils for dlltool.
vd_ensure_mingw() {
    local missing=()
    command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
    command -v i686-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-i686-posix)
    { command -v x86_64-w64-mingw32-dlltool && command -v i686-w64-mingw32-dlltool; } >/dev/null ||
        missing+=(binutils-mingw-w64)
    [ ${#missing[@]} -eq 0 ] || vd_apt_install "${missing[@]}"
}
