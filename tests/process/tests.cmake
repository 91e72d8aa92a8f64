# The assistant as a process: exit statuses, serving, quit. And the session's and the server's
# concurrency tests once more under the label "concurrency", which also runs under ThreadSanitizer.
add_executable(session_process ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp)
target_link_libraries(session_process PRIVATE GTest::gtest_main nlohmann_json::nlohmann_json
                      OpenSSL::Crypto)
target_include_directories(session_process PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(session_process PRIVATE
                           QV_ASSISTANT="$<TARGET_FILE:quorvia-helper-setup>")
add_dependencies(session_process quorvia-helper-setup)
gtest_discover_tests(session_process DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "process")

foreach(suite unit_session unit_http unit_images)
  if(TARGET ${suite})
    gtest_discover_tests(${suite} DISCOVERY_MODE PRE_TEST TEST_PREFIX "concurrency."
                         TEST_FILTER "*Concurrency*" PROPERTIES LABELS "concurrency")
  endif()
endforeach()

# Asio uses atomic fences that ThreadSanitizer cannot model; GCC warns about every one of them.
if(QV_SANITIZE MATCHES "thread")
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/http/server.cpp
                              ${CMAKE_SOURCE_DIR}/src/http/connection.cpp PROPERTIES COMPILE_OPTIONS "-Wno-tsan")
endif()

# The sign-in decoder watched through replaced global operator new and delete: a program of its
# own, as the replacement holds for every test in it.
add_executable(session_residue ${CMAKE_CURRENT_LIST_DIR}/residue_test.cpp)
target_link_libraries(session_residue PRIVATE qv_session GTest::gtest_main)
target_include_directories(session_residue PRIVATE ${CMAKE_SOURCE_DIR}/tests)
gtest_discover_tests(session_residue DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "unit")
