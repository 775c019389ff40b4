# Windows x86 .pyd files, cross-built on Debian (g++-mingw-w64-i686-posix).
set(VD_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
# The host is built with MSVC, which keeps the stack only 4-byte aligned when it
# calls into a module or starts a thread, while GCC assumes 16 bytes for its SSE
# spills. -mincoming-stack-boundary=2 makes every function that needs more
# alignment realign its own frame, and costs nothing in those that do not.
set(CMAKE_C_FLAGS_INIT "-mincoming-stack-boundary=2")
set(CMAKE_CXX_FLAGS_INIT "-mincoming-stack-boundary=2")
