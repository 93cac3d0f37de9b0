# Shared part of the soft-float toolchain files (mips-sf, mipsel-sf): for
# routers whose CPU has no FPU. Debian's cross compiler for TOVRA_TRIPLET
# makes soft-float code for musl, and links it statically against the
# soft-float libraries of a sysroot that softfloat-sysroot builds once into
# a cache outside the checkout (make cross passes it as TOVRA_SYSROOT; a
# bare cmake run builds or finds it here).
# The including file sets TOVRA_ARCH, TOVRA_TRIPLET, TOVRA_MUSL_TRIPLET,
# TOVRA_QEMU and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)

if(NOT TOVRA_SYSROOT AND DEFINED ENV{TOVRA_SYSROOT})
  set(TOVRA_SYSROOT $ENV{TOVRA_SYSROOT})
endif()
if(NOT TOVRA_SYSROOT)
  # Without make's variables, which would reach the sysroot's own make runs
  # (a make that runs this cmake may carry ARCH=... in MAKEFLAGS).
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MAKELEVEL --unset=MFLAGS
    ${CMAKE_CURRENT_LIST_DIR}/softfloat-sysroot ${TOVRA_ARCH}
    OUTPUT_VARIABLE TOVRA_SYSROOT OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "softfloat-sysroot ${TOVRA_ARCH} failed")
  endif()
endif()
if(NOT EXISTS ${TOVRA_SYSROOT}/.complete)
  message(FATAL_ERROR "${TOVRA_SYSROOT} is no soft-float sysroot (cmake/toolchains/softfloat-sysroot builds one)")
endif()
set(TOVRA_SYSROOT ${TOVRA_SYSROOT} CACHE PATH "Soft-float sysroot of softfloat-sysroot")
# The checks CMake compiles (try_compile) read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVRA_SYSROOT)

set(CMAKE_C_COMPILER ${TOVRA_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TOVRA_TRIPLET}-g++)
set(CMAKE_AR ${TOVRA_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOVRA_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${TOVRA_TRIPLET}-strip CACHE FILEPATH "")

execute_process(COMMAND ${TOVRA_TRIPLET}-gcc -print-file-name=include
  OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
file(READ ${TOVRA_SYSROOT}/gcc-version gcc_version)
string(STRIP "${gcc_version}" gcc_version)
set(cxx_include ${TOVRA_SYSROOT}/include/c++/${gcc_version})
# Soft float, MIPS32r2 (every MIPS router CPU of the last 15 years) for
# musl, without position-independent code (static: direct addressing, no
# GOT, as the sysroot's libraries are built); only the sysroot's headers
# and the compiler's built-in ones.
set(target_flags "-mmusl -msoft-float -march=mips32r2 -mno-abicalls -fno-pie")
set(CMAKE_C_FLAGS_INIT "${target_flags} -nostdinc -isystem ${gcc_include} -isystem ${TOVRA_SYSROOT}/include")
set(CMAKE_CXX_FLAGS_INIT "${target_flags} -nostdinc -isystem ${cxx_include} -isystem ${cxx_include}/${TOVRA_MUSL_TRIPLET} -isystem ${cxx_include}/backward -isystem ${gcc_include} -isystem ${TOVRA_SYSROOT}/include")
# Static only (the sysroot has no shared libraries), the sysroot's
# startfiles and libraries before Debian's hard-float ones.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -no-pie -B${TOVRA_SYSROOT}/lib -L${TOVRA_SYSROOT}/lib")
# A build folder configured with an earlier version of these flags gets the
# new ones (the cache keeps the first flags; old objects do not link with
# the sysroot's libraries).
set(flags_id "${CMAKE_C_FLAGS_INIT}|${CMAKE_CXX_FLAGS_INIT}|${CMAKE_EXE_LINKER_FLAGS_INIT}")
if(DEFINED CACHE{CMAKE_CXX_FLAGS} AND NOT "$CACHE{TOVRA_TOOLCHAIN_FLAGS}" STREQUAL "${flags_id}")
  set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS_INIT}" CACHE STRING "" FORCE)
  set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS_INIT}" CACHE STRING "" FORCE)
  set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS_INIT}" CACHE STRING "" FORCE)
endif()
set(TOVRA_TOOLCHAIN_FLAGS "${flags_id}" CACHE INTERNAL "The toolchain file's flags of this build folder")
set(TOVRA_STATIC ON CACHE BOOL "Link the programs fully static" FORCE)
set(TOVRA_SOFTFLOAT ON)

set(CMAKE_FIND_ROOT_PATH ${TOVRA_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests run as the router's CPU: a 24Kc has no FPU, so one FPU
# instruction anywhere ends a test with SIGILL. Static: no -L needed.
set(TOVRA_QEMU_CPU 24Kc CACHE STRING "CPU that qemu-user emulates for the tests")
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVRA_QEMU} -cpu ${TOVRA_QEMU_CPU})

# A router stores one program: tovra is tovra-ctl too (a symbolic link).
set(TOVRA_MULTICALL ON CACHE BOOL "One tovra program that is also tovra-ctl (a symbolic link)")
