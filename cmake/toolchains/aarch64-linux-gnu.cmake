# SPDX-License-Identifier: MIT
# Cross-builds for aarch64 Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu), against the arm64 libraries installed beside the
# machine's own (dpkg --add-architecture arm64; libgtest-dev:arm64).  CTest
# runs every test program through qemu's user-mode emulator, and the tests
# that start the programs start them through it as well.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The arm64 packages live under /usr (multiarch), the C library and the
# dynamic loader the emulated programs need under /usr/aarch64-linux-gnu.
# The library path makes the loader take the C library that comes with it:
# where libc6:arm64 is installed too, /etc/ld.so.cache lists that one, and
# a loader and C library of two versions hang in fork().
find_program(PARCLIP_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${PARCLIP_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu;-E;LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib")
