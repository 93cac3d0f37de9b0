# Shared part of the toolchain files: Debian's cross compilers for
# TOVRA_TRIPLET, the target's libraries under /usr/<triplet>, and qemu-user
# as the emulator that runs the target's programs (tests, test discovery).
# The including file sets TOVRA_TRIPLET, TOVRA_QEMU and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${TOVRA_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TOVRA_TRIPLET}-g++)
set(CMAKE_AR ${TOVRA_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOVRA_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${TOVRA_TRIPLET}-strip CACHE FILEPATH "")

# Libraries and headers come from the target's tree only; programs (tools the
# build runs) from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TOVRA_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L points qemu at the target's dynamic loader and libraries; the library
# path keeps that loader from taking a multiarch libc of the same CPU from
# the host's loader cache (a mixed pair crashes at the first thread).
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVRA_QEMU} -L /usr/${TOVRA_TRIPLET}
    -E LD_LIBRARY_PATH=/usr/${TOVRA_TRIPLET}/lib)
