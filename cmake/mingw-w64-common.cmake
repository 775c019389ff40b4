# Shared by the two Windows toolchain files: Debian's MinGW-w64 with the posix
# thread model (the win32 model has no std::thread or std::mutex). The caller
# sets VD_MINGW_TRIPLET and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${VD_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VD_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VD_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VD_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The host's process holds no MinGW runtime: the C++ runtime, libgcc and
# winpthread go into each .pyd, which then imports only the interpreter DLL and
# Windows' own DLLs. -s strips the result.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -s")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -s")
