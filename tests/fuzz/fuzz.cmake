# libFuzzer targets: every tests/fuzz/<name>.cpp becomes fuzz_<name>, with its seed corpus in
# tests/fuzz/corpus/<name>/ and, when present, the dictionary tests/fuzz/<name>.dict. Needs clang
# (a build folder of its own: CMAKE_CXX_COMPILER=clang++-19, QV_FUZZ=ON); the project's
# libraries are then built with the fuzzer's coverage hooks and the sanitizers, and the target
# fuzz_all builds only what the fuzz targets need.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QV_FUZZ needs clang as the C++ compiler (e.g. CMAKE_CXX_COMPILER=clang++-19)")
endif()

set(QV_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all
                     -fno-omit-frame-pointer)
# clang warns about a few things g++ does not; the g++ builds keep warnings as errors.
set(QV_FUZZ_WARNINGS -Wno-error)
# The project's own libraries, as the program links them, get the coverage hooks and the
# sanitizers; the targets call the same functions the program calls.
foreach(lib qv_core qv_nas qv_search qv_inspection qv_images qv_install qv_http qv_session)
  target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link ${QV_FUZZ_SANITIZE}
                                        ${QV_FUZZ_WARNINGS})
endforeach()

file(GLOB QV_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_custom_target(fuzz_all)
set(QV_FUZZ_TARGETS "")
foreach(src IN LISTS QV_FUZZ_SOURCES)
  get_filename_component(name ${src} NAME_WE)
  add_executable(fuzz_${name} ${src})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${QV_FUZZ_SANITIZE}
                                              ${QV_FUZZ_WARNINGS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${QV_FUZZ_SANITIZE})
  target_link_libraries(fuzz_${name} PRIVATE qv_session)
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(fuzz_${name} PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(fuzz_all fuzz_${name})
  list(APPEND QV_FUZZ_TARGETS ${name})
endforeach()
