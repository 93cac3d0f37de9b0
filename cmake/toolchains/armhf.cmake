# Debian armhf: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake (or make cross ARCH=armhf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TOVRA_TRIPLET arm-linux-gnueabihf)
set(TOVRA_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC's notes on an ABI change of GCC 7.1 concern only code built by older compilers.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
