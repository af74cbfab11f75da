# Debian packages from the install components, by cpack -G DEB in a build
# tree configured with -DCMAKE_INSTALL_PREFIX=/usr (scripts/package does it):
#   lib        libshmem1            the shared library (shlibs file, ldconfig trigger)
#   dev        libshmem-dev         header, static library, shmem.pc, CMake package
#   utils      shmem-utils          the utility and its role links, man pages, the
#                                   example configuration and the systemd units
#   gstreamer  gstreamer1.0-shmem   the GStreamer plugin and shmem-rtsp, when they are built
#   python     python3-shmem        the Python module, when it is built
# The run-time dependencies on other packages come from dpkg-shlibdeps; the
# packages of this project depend on libshmem1 of the same version.
set(SHMEM_PACKAGE_MAINTAINER "shmem developers <shmem-dev@shmem.invalid>" CACHE STRING
  "The Maintainer field of the Debian packages")

get_cmake_property(shmem_components COMPONENTS)
set(shmem_packages "")
foreach(entry lib:libshmem1 dev:libshmem-dev utils:shmem-utils gstreamer:gstreamer1.0-shmem
              python:python3-shmem)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  if(component IN_LIST shmem_components)
    list(APPEND CPACK_COMPONENTS_ALL ${component})
    list(APPEND shmem_packages ${package})
    string(TOUPPER ${component} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
    set(SHMEM_PACKAGE_OF_${component} ${package})
  endif()
endforeach()
list(REMOVE_ITEM shmem_components ${CPACK_COMPONENTS_ALL})
if(shmem_components)
  message(WARNING "install rules without a packaged component: ${shmem_components} (cmake/packaging.cmake)")
endif()

# Every package carries the project's copyright and its changelog (native
# packages: the project is its own Debian source) in
# /usr/share/doc/<package>/, installed only when its component is (cpack),
# not by a plain cmake --install.
string(TIMESTAMP shmem_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(shmem_docs ${CMAKE_BINARY_DIR}/package-docs)
file(WRITE ${shmem_docs}/changelog
  "shmem (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- ${SHMEM_PACKAGE_MAINTAINER}  ${shmem_changelog_date}\n")
execute_process(COMMAND gzip -9nf ${shmem_docs}/changelog RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${shmem_docs}/changelog")
endif()
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REGEX REPLACE "\n([^\n])" "\n \\1" license_text "${license_text}")
file(WRITE ${shmem_docs}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: shmem\nSource: ${SHMEM_PACKAGE_ORIGIN}\n\n"
  "Files: *\nCopyright: 2026 the shmem developers\nLicense: MIT\n ${license_text}")
foreach(component ${CPACK_COMPONENTS_ALL})
  install(FILES ${shmem_docs}/copyright ${shmem_docs}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${SHMEM_PACKAGE_OF_${component}}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME shmem)
set(CPACK_PACKAGE_VENDOR "the shmem developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${SHMEM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libshmem.so.1 is found in the build tree; its package is named below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/library)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
if(SHMEM_PACKAGE_ORIGIN MATCHES "^https?://")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${SHMEM_PACKAGE_ORIGIN}")
endif()
if(CMAKE_CROSSCOMPILING)
  # cpack would take the build machine's architecture.
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(same "libshmem1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# ldconfig runs by dpkg's trigger, not from the maintainer scripts cpack
# would write (which replace them by these that do nothing).
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/triggers ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
  ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_COMPONENT_LIB_DESCRIPTION "video frames between processes through System V shared memory
libshmem carries compressed video frames between the processes of a device
through System V shared memory: one producer writes a ring of frames, up to
16 readers hold frames by reference counts, and cache sectors keep whole items.
This package holds the shared library libshmem.so.1.")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${same}")
set(CPACK_COMPONENT_DEV_DESCRIPTION "video frames through System V shared memory - development files
The header shmem.h (C99 and C++), the static library libshmem.a, the
pkg-config file shmem.pc and the CMake package shmem (find_package(shmem))
for programs that use libshmem.")
set(CPACK_DEBIAN_UTILS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_UTILS_PACKAGE_DEPENDS "${same}")
set(CPACK_COMPONENT_UTILS_DESCRIPTION "video frames through System V shared memory - utility
The utility shmem with its role names shmem-allocate, shmem-delete,
shmem-reconfig, shmem-read and shmem-peek creates, removes, re-sizes and
watches the blocks described in /etc/conf.d/config_shmem.xml; the systemd
unit shmem-blocks.service makes them at boot; the example programs
shmem-producer and shmem-consumer write and read H.264 frames.")
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_SECTION video)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_DEPENDS "${same}")
# shmem-rtsp's parsers (h264parse, h265parse) and payloaders (rtph264pay,
# rtph265pay); the plugin itself needs neither.
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad")
set(CPACK_COMPONENT_GSTREAMER_DESCRIPTION "video frames through System V shared memory - GStreamer plugin
The GStreamer 1.x elements shmemsink (writes a stream into a frame queue)
and shmemsrc (reads one), for pipelines beside the other programs of a
device that use libshmem, and the program shmem-rtsp, which serves the
frame queues of a block over RTSP with GStreamer's RTSP server.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${same}, python3")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "video frames through System V shared memory - Python 3 module
The Python 3 module of libshmem, for scripts and tests that read and write
its blocks.")
include(CPack)
