# Cross build for 64-bit ARM Debian: the aarch64-linux-gnu compilers with their own C library and
# libstdc++ (/usr/aarch64-linux-gnu), every other arm64 library from the private sysroot that
# scripts/test-arm64 unpacks (VRN_ARM64_SYSROOT), and user-mode qemu to run what is built.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT VRN_ARM64_SYSROOT)
  message(FATAL_ERROR "VRN_ARM64_SYSROOT must name the unpacked arm64 sysroot (scripts/test-arm64 makes it)")
endif()
# try_compile projects read this file again and must see the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VRN_ARM64_SYSROOT)

# --sysroot moves the compiler's own /usr/include and /usr/lib/aarch64-linux-gnu searches into the
# sysroot, so arm64 multiarch packages installed on the host are never seen.
set(CMAKE_SYSROOT "${VRN_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${VRN_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test discovery at build time and every ctest run go through qemu. The loader comes from the cross
# C library; LD_LIBRARY_PATH puts the sysroot and the cross C library ahead of the paths that qemu
# would otherwise resolve to the host's arm64 multiarch directories.
find_program(VRN_QEMU_AARCH64 qemu-aarch64)
if(NOT VRN_QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64 not found (Debian package qemu-user)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${VRN_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu;-E;LD_LIBRARY_PATH=${VRN_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu:/usr/aarch64-linux-gnu/lib")
