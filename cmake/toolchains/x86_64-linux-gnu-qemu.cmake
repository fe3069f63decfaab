# SPDX-License-Identifier: MIT
# Builds for x86-64 as usual, but runs the tests, and the programs the tests
# start, under qemu's user-mode emulator, so that they meet the CPU it
# emulates rather than the machine's: the choice of kernel is then checked on
# CPUs the machine is not.  Choose the CPU when the tests run, for example
#   QEMU_CPU=Nehalem ctest --test-dir build/x86-emulated
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

find_program(PARCLIP_QEMU_X86_64 qemu-x86_64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${PARCLIP_QEMU_X86_64}")
