# Cross build for 64-bit Windows with Debian's mingw-w64, posix-threads
# variant.  The -posix compiler names are used on purpose: installing the
# win32 variant repoints the unsuffixed names, and that variant has no
# std::thread.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-posix.cmake \
#         -DVEXLOR_WIN_TCL=$HOME/.cache/vexlor3/tcl-win
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VEXLOR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VEXLOR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEXLOR_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VEXLOR_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VEXLOR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
