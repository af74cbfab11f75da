# shmem-gst-bench (bench/gstreamer.cpp): the GStreamer elements against
# shmsink/shmsrc, built with the plugin; bench/gst_bench.sh runs it.
if(TARGET gstshmem)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SHMEM_GST_BENCH REQUIRED IMPORTED_TARGET gstreamer-1.0)
  add_executable(shmem-gst-bench ${CMAKE_CURRENT_LIST_DIR}/gstreamer.cpp)
  target_link_libraries(shmem-gst-bench PRIVATE shmem PkgConfig::SHMEM_GST_BENCH)
  add_dependencies(shmem-gst-bench gstshmem)
else()
  message(STATUS "shmem-gst-bench: left out, the GStreamer plugin is not built")
endif()
