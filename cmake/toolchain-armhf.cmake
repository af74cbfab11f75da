# Cross build for the device: 32-bit ARM, hard float (Debian's armhf), with
# Debian's arm-linux-gnueabihf-gcc/g++ 12 and the armhf Expat and GoogleTest
# from the multiarch packages (libexpat1-dev:armhf, libgtest-dev:armhf).
# The multiarch packages put headers in /usr/include and libraries in
# /usr/lib/arm-linux-gnueabihf; the cross compiler's own libc and libstdc++
# are in /usr/arm-linux-gnueabihf.  Target programs run on the host through
# qemu-user, so ctest and gtest_discover_tests work unchanged.  Usage:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Without this the host's libexpat.so (and libgtest.a) are found first.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# pkg-config must describe the armhf libraries, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")

# Every target program (tests and their discovery included) runs under qemu,
# with the cross toolchain's dynamic loader, libc and libstdc++ (what the
# cross compiler linked against).  LD_LIBRARY_PATH keeps that loader on that
# libc: libexpat1:armhf pulls in the multiarch libc6:armhf, which the loader
# finds first in /lib/arm-linux-gnueabihf otherwise, and a loader and a libc
# from two builds crash every forked child.  The multiarch Expat is still
# found there.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-arm-static;-L;/usr/arm-linux-gnueabihf;-E;LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib)
