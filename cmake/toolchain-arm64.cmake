# Cross build for 64-bit ARM Debian devices (aarch64), with Debian's cross
# compiler (crossbuild-essential-arm64) and the arm64 development packages
# installed beside the native ones (dpkg multiarch):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(ZAVO_CROSS_TRIPLET aarch64-linux-gnu)
set(ZAVO_DEB_ARCH arm64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-multiarch.cmake)
