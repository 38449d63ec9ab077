# Cross build for the board: 32-bit big-endian MIPS, Debian's mips-linux-gnu toolchain
# (g++-mips-linux-gnu, libc6-dev-mips-cross, libstdc++-12-dev-mips-cross).
#
# The libraries the controller links come from a sysroot that scripts/mips.sh builds from
# Debian's source packages; programs run under qemu-mips with that sysroot as its prefix, so
# ctest and test discovery work unchanged. The sysroot is VZ_MIPS_SYSROOT (cache variable or
# environment), by default .cache/mips/sysroot in the source tree.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE mips-linux-gnu)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_AR mips-linux-gnu-ar CACHE FILEPATH "")
set(CMAKE_RANLIB mips-linux-gnu-ranlib CACHE FILEPATH "")

if(NOT VZ_MIPS_SYSROOT)
  if(DEFINED ENV{VZ_MIPS_SYSROOT} AND NOT "$ENV{VZ_MIPS_SYSROOT}" STREQUAL "")
    set(VZ_MIPS_SYSROOT "$ENV{VZ_MIPS_SYSROOT}")
  else()
    get_filename_component(VZ_MIPS_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../.cache/mips/sysroot" ABSOLUTE)
  endif()
endif()
set(VZ_MIPS_SYSROOT "${VZ_MIPS_SYSROOT}" CACHE PATH "Sysroot with the target's libraries")
# try_compile projects read the toolchain file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VZ_MIPS_SYSROOT)

# The compiler keeps its own sysroot (/usr/mips-linux-gnu: C library, libstdc++); the
# libraries built from source live in VZ_MIPS_SYSROOT/usr.
set(CMAKE_FIND_ROOT_PATH "${VZ_MIPS_SYSROOT}" /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the target's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${VZ_MIPS_SYSROOT}/usr/lib/pkgconfig:${VZ_MIPS_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VZ_MIPS_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

# 64-bit time_t and file offsets for everything built for the board, libraries included:
# a library built with 32-bit time_t would disagree with the controller on every time_t
# and struct timeval that crosses its interface.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
# 64-bit atomics are library calls on 32-bit MIPS.
set(CMAKE_C_STANDARD_LIBRARIES "-latomic" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic" CACHE STRING "")

# The sysroot's lib/ holds the target's C and C++ runtime, so qemu finds the dynamic loader
# and the shared runtime libraries under the same prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips -L "${VZ_MIPS_SYSROOT}")
