# Checks over the fuzz corpora that need programs outside the fuzz loop (GNU tar, BusyBox tar);
# they run in the ordinary builds with the other unit tests.
add_executable(unit_fuzz_corpus ${CMAKE_CURRENT_LIST_DIR}/check/payload_corpus_test.cpp)
target_link_libraries(unit_fuzz_corpus PRIVATE qv_session GTest::gtest_main)
target_include_directories(unit_fuzz_corpus PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(unit_fuzz_corpus PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
gtest_discover_tests(unit_fuzz_corpus DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "unit")
