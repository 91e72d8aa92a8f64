# Checks on the project as a whole rather than one floor: the versions stand in one place.
add_test(NAME project_versions
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/versions_test.py ${CMAKE_SOURCE_DIR}
                 ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} ${QV_HELPER_VERSION})
set_tests_properties(project_versions PROPERTIES LABELS "unit")
