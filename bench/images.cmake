# Benchmarks of the helper image path (hashing, download, transfer, peak memory). Built on demand
# (cmake --build ... --target images_bench), run by hand: build/images_bench [all|hash|...].
add_executable(images_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/images_bench.cpp)
target_link_libraries(images_bench PRIVATE qv_session)
target_include_directories(images_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(images_bench PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(images_bench qv_release_files)
