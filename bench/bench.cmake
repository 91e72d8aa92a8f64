# Benchmarks: built with everything, run by hand (never a ctest test).

# A benchmark linked against one of the project's libraries, with the tests' fixtures at hand.
function(qv_bench name source library)
  add_executable(${name} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${source})
  target_link_libraries(${name} PRIVATE ${library})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ${ARGN})
endfunction()

qv_bench(bench_nas_stream nas_stream.cpp qv_nas)
qv_bench(bench_status_load status_load.cpp qv_session)

# Request bodies that stall against the built assistant: peak memory and how long they are held.
add_executable(bench_stalled_bodies ${CMAKE_CURRENT_LIST_DIR}/stalled_bodies.cpp)
target_compile_definitions(bench_stalled_bodies PRIVATE
                           QV_ASSISTANT="$<TARGET_FILE:quorvia-helper-setup>")
target_include_directories(bench_stalled_bodies PRIVATE ${CMAKE_SOURCE_DIR}/tests)
add_dependencies(bench_stalled_bodies quorvia-helper-setup)

# Time from a silently vanished NAS to the failed command, with the shipped link-watch figures.
qv_bench(bench_link_watch link_watch.cpp qv_nas)

# The local image check at the install request, with and without the check done ahead.
qv_bench(bench_image_check image_check.cpp qv_images)

# A retry after a cut at half of the image transfer against a first installation: bytes and time.
qv_bench(bench_retry retry.cpp qv_install QV_BINARY_DIR="${CMAKE_BINARY_DIR}")

# A retry after a transfer cut at half of a 480 MB image, against a first load: bytes and time.
qv_bench(bench_resume_transfer resume_transfer.cpp qv_images)

# Install request to „Bereit“ on the NAS's real engine against the same steps by hand with OpenSSH.
qv_bench(bench_ready_time ready_time.cpp qv_session QV_ENGINE_DIR="${QV_ENGINE_DIR}")
add_dependencies(bench_ready_time qv_engine_images)

# The shipped configuration on a home line: download paced, „Installieren“ 0 s and 30 s after the
# sign-in, against the image on the computer and an expert by hand.
qv_bench(bench_shipped_download shipped_download.cpp qv_install QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
