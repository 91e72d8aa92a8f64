# Benchmarks: built with everything, run by hand (never a ctest test).
add_executable(bench_nas_stream ${CMAKE_CURRENT_LIST_DIR}/nas_stream.cpp)
target_link_libraries(bench_nas_stream PRIVATE qv_nas)
target_include_directories(bench_nas_stream PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_nas_stream PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_executable(bench_status_load ${CMAKE_CURRENT_LIST_DIR}/status_load.cpp)
target_link_libraries(bench_status_load PRIVATE qv_session)
target_include_directories(bench_status_load PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_status_load PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# Request bodies that stall against the built assistant: peak memory and how long they are held.
add_executable(bench_stalled_bodies ${CMAKE_CURRENT_LIST_DIR}/stalled_bodies.cpp)
target_compile_definitions(bench_stalled_bodies PRIVATE
                           QV_ASSISTANT="$<TARGET_FILE:quorvia-helper-setup>")
target_include_directories(bench_stalled_bodies PRIVATE ${CMAKE_SOURCE_DIR}/tests)
add_dependencies(bench_stalled_bodies quorvia-helper-setup)

# Time from a silently vanished NAS to the failed command, with the shipped link-watch figures.
add_executable(bench_link_watch ${CMAKE_CURRENT_LIST_DIR}/link_watch.cpp)
target_link_libraries(bench_link_watch PRIVATE qv_nas)
target_include_directories(bench_link_watch PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_link_watch PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# The local image check at the install request, with and without the check done ahead.
add_executable(bench_image_check ${CMAKE_CURRENT_LIST_DIR}/image_check.cpp)
target_link_libraries(bench_image_check PRIVATE qv_images)
target_include_directories(bench_image_check PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_image_check PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# A retry after a cut at half of the image transfer against a first installation: bytes and time.
add_executable(bench_retry ${CMAKE_CURRENT_LIST_DIR}/retry.cpp)
target_link_libraries(bench_retry PRIVATE qv_install)
target_include_directories(bench_retry PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_retry PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                               QV_BINARY_DIR="${CMAKE_BINARY_DIR}")

# A retry after a transfer cut at half of a 480 MB image, against a first load: bytes and time.
add_executable(bench_resume_transfer ${CMAKE_CURRENT_LIST_DIR}/resume_transfer.cpp)
target_link_libraries(bench_resume_transfer PRIVATE qv_images)
target_include_directories(bench_resume_transfer PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_resume_transfer PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# Install request to „Bereit“ on the NAS's real engine against the same steps by hand with OpenSSH.
add_executable(bench_ready_time ${CMAKE_CURRENT_LIST_DIR}/ready_time.cpp)
target_link_libraries(bench_ready_time PRIVATE qv_session)
target_include_directories(bench_ready_time PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_ready_time PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                    QV_ENGINE_DIR="${QV_ENGINE_DIR}")
add_dependencies(bench_ready_time qv_engine_images)
