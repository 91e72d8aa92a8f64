# Checks on the project as a whole rather than one floor: the versions stand in one place.
add_test(NAME project_versions
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/versions_test.py ${CMAKE_SOURCE_DIR}
                 ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} ${QV_HELPER_VERSION})
set_tests_properties(project_versions PROPERTIES LABELS "unit")
# The floors of src/ point down: tools/lint refuses an include up a floor and names it.
add_test(NAME project_lint_floors
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/lint_floors_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(project_lint_floors PROPERTIES LABELS "unit")
# tools/demo.sh hung up before its assistant runs ends only what it started.
add_test(NAME project_demo_hangup
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/demo_hangup_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(project_demo_hangup PROPERTIES LABELS "unit" TIMEOUT 60)
# tools/demo.sh while another run holds the simulated NAS says so, waits as long as it said and
# gives up in one line.
add_test(NAME project_demo_busy_nas
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/demo_busy_nas_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(project_demo_busy_nas PROPERTIES LABELS "unit" TIMEOUT 60)
