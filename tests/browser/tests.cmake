# The page in headless chromium (playwright-core from npm, Debian's chromium) and the catalog
# check, both run by node's own test runner. Screenshots go to browser-artifacts in the build folder.
find_program(QV_NODE node)
find_program(QV_CHROMIUM NAMES chromium chromium-browser)
if(NOT QV_NODE)
  message(WARNING "node not found: browser tests and the catalog check are not registered")
  return()
endif()

set(QV_BROWSER_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QV_BROWSER_ENV
    "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "QV_CHROMIUM=${QV_CHROMIUM}"
    "QV_BROWSER_ARTIFACTS=${CMAKE_BINARY_DIR}/browser-artifacts"
    "QV_ASSISTANT=$<TARGET_FILE:quorvia-helper-setup>")

add_test(NAME browser_catalog COMMAND ${QV_NODE} --test ${QV_BROWSER_DIR}/catalog.test.mjs
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(browser_catalog PROPERTIES LABELS "catalog" ENVIRONMENT "${QV_BROWSER_ENV}")

foreach(suite page accessibility assistant)
  add_test(NAME browser_${suite} COMMAND ${QV_NODE} --test ${QV_BROWSER_DIR}/${suite}.test.mjs
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(browser_${suite} PROPERTIES LABELS "browser" TIMEOUT 900
                       ENVIRONMENT "${QV_BROWSER_ENV}" RESOURCE_LOCK chromium)
endforeach()
# Two axe-core scans of each screen in each language: slow on a busy machine.
set_tests_properties(browser_accessibility PROPERTIES TIMEOUT 1800)

# Signing in to the simulated NAS through the page (root, network namespace; see tests/nas).
add_test(NAME browser_assistant_nas COMMAND ${QV_NODE} --test ${QV_BROWSER_DIR}/assistant-nas.test.mjs
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(browser_assistant_nas PROPERTIES LABELS "browser;nas" TIMEOUT 900
                     ENVIRONMENT "${QV_BROWSER_ENV}" FIXTURES_REQUIRED simnas
                     RESOURCE_LOCK "simnas;chromium")

# The README's demo walked to "Bereit" as a newcomer would (tools/run --demo, its own build in
# build/demo and its own hold on the simulated NAS, nested inside a test run's hold).
add_test(NAME browser_demo COMMAND ${QV_NODE} --test ${QV_BROWSER_DIR}/demo.test.mjs
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(browser_demo PROPERTIES LABELS "browser;nas;demo" TIMEOUT 1800
                     ENVIRONMENT "${QV_BROWSER_ENV}" RESOURCE_LOCK "simnas;chromium")
