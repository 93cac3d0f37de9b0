# Little-endian MIPS without an FPU (MT7621 1004Kc, MT7628 24KEc routers),
# soft-float musl, static: make cross ARCH=mipsel-sf
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(TOVRA_ARCH mipsel-sf)
set(TOVRA_TRIPLET mipsel-linux-gnu)
set(TOVRA_MUSL_TRIPLET mipsel-linux-musl)
set(TOVRA_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/softfloat.cmake)
