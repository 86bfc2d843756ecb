# Cross build for 32-bit ARM Debian devices (ARMv7, hard float), with
# Debian's cross compiler (crossbuild-essential-armhf) and the armhf
# development packages installed beside the native ones (dpkg multiarch):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(ZAVO_CROSS_TRIPLET arm-linux-gnueabihf)
set(ZAVO_DEB_ARCH armhf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-multiarch.cmake)
