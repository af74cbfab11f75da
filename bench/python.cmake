# The Python reader's benchmark (python_bench.py) and its C peer; with the
# tests, a smoke run of a few frames per cell, not timed.
add_executable(shmem-bench-pypeer ${CMAKE_CURRENT_SOURCE_DIR}/python_peer.c)
target_link_libraries(shmem-bench-pypeer PRIVATE shmem)
set_target_properties(shmem-bench-pypeer PROPERTIES LINKER_LANGUAGE C)
if(SHMEM_BUILD_TESTS AND TARGET _shmem)
  add_test(NAME bench.python_smoke
    COMMAND ${SHMEM_PYTHON_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/python_bench.py --smoke
            --peer $<TARGET_FILE:shmem-bench-pypeer>)
  set_tests_properties(bench.python_smoke PROPERTIES LABELS bench TIMEOUT 120
    ENVIRONMENT "PYTHONPATH=${PROJECT_BINARY_DIR}/python;PYTHONDONTWRITEBYTECODE=1")
endif()
