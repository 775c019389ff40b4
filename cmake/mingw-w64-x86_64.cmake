# Windows x64 .pyd files, cross-built on Debian (g++-mingw-w64-x86-64-posix).
set(VD_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
