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
# qemu takes "/" itself from the -L folder, so the programs would see that
# folder's owner and mode as the root's (the service checks the folders
# above a hook). -L names a folder of the build's own instead, which holds
# links to the target tree's entries: the loader and libraries are found
# through them, and "/" is a folder owned by whoever builds.
set(TOVRA_QEMU_ROOT ${CMAKE_BINARY_DIR}/qemu-root)
if(NOT EXISTS ${TOVRA_QEMU_ROOT})
  file(MAKE_DIRECTORY ${TOVRA_QEMU_ROOT})
  file(GLOB TOVRA_TARGET_ENTRIES LIST_DIRECTORIES true /usr/${TOVRA_TRIPLET}/*)
  foreach(entry ${TOVRA_TARGET_ENTRIES})
    get_filename_component(name ${entry} NAME)
    # The target tree's bin/ holds the host's cross tools, nothing the
    # programs run: without it, "/bin" is the host's, where hook scripts'
    # interpreters are.
    if(name STREQUAL "bin")
      continue()
    endif()
    file(CREATE_LINK ${entry} ${TOVRA_QEMU_ROOT}/${name} SYMBOLIC)
  endforeach()
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVRA_QEMU} -L ${TOVRA_QEMU_ROOT}
    -E LD_LIBRARY_PATH=/usr/${TOVRA_TRIPLET}/lib)
