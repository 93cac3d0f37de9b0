# Big-endian MIPS without an FPU (ath79 24Kc/74Kc routers), soft-float musl,
# static: make cross ARCH=mips-sf
set(CMAKE_SYSTEM_PROCESSOR mips)
set(TOVRA_ARCH mips-sf)
set(TOVRA_TRIPLET mips-linux-gnu)
set(TOVRA_MUSL_TRIPLET mips-linux-musl)
set(TOVRA_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/softfloat.cmake)
