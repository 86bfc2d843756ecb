# What every Debian multiarch cross build shares; included by the
# toolchain-ARCH.cmake files, which set ZAVO_CROSS_TRIPLET, ZAVO_DEB_ARCH and
# CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZAVO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZAVO_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZAVO_CROSS_TRIPLET})
# The packages of the target live in /usr/lib/TRIPLET and /usr/include (the
# multiarch paths): pkg-config reads the target's .pc files only.  Programs
# (python3 for the tests' server) are the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZAVO_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# cpack names the packages after the target, not after the build machine.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZAVO_DEB_ARCH} CACHE STRING "Debian architecture of the packages")
# GCC's note that the passing of some aggregates changed in GCC 10 on ARM
# concerns code built by older compilers, which nothing here links.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
# Debian's multiarch library directory: GNUInstallDirs picks it only for
# native builds.
set(CMAKE_INSTALL_LIBDIR lib/${ZAVO_CROSS_TRIPLET} CACHE PATH "Object code libraries")
