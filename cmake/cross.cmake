# A cross build for QZ_TRIPLE (set by cmake/arm64.cmake or cmake/s390x.cmake),
# against the target's libraries that cmake/sysroot.sh unpacked into
# build-QZ_DEB_ARCH/sysroot, with the cross compiler's own C and C++ runtime.
# Test programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QZ_PROCESSOR})
set(CMAKE_C_COMPILER ${QZ_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QZ_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QZ_TRIPLE})
get_filename_component(QZ_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build-${QZ_DEB_ARCH}/sysroot ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH ${QZ_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# OpenSSL's configuration.h lives in the target's multiarch include folder.
set(CMAKE_CXX_FLAGS_INIT "-isystem ${QZ_SYSROOT}/usr/include/${QZ_TRIPLE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${QZ_SYSROOT}/usr/lib/${QZ_TRIPLE}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${QZ_SYSROOT}/usr/lib/${QZ_TRIPLE}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${QZ_SYSROOT}/usr/lib/${QZ_TRIPLE}")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${QZ_PROCESSOR} -L /usr/${QZ_TRIPLE}
    -E LD_LIBRARY_PATH=${QZ_SYSROOT}/usr/lib/${QZ_TRIPLE})
