# Image tests beyond the unit sources: the unit tests start the local HTTPS server from the
# source tree and read the build's release files; the release tooling and the stand-in helper
# service have their own checks.
if(TARGET unit_images)
  target_compile_definitions(unit_images PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(unit_images qv_release_files)
endif()
if(TARGET integ_images)
  add_dependencies(integ_images qv_release_files)
endif()

add_test(NAME images_release_tooling
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/release_test.py ${CMAKE_SOURCE_DIR}
                 ${CMAKE_BINARY_DIR})
set_tests_properties(images_release_tooling PROPERTIES LABELS "unit")
find_program(QV_NODE node)
if(QV_NODE)
  add_test(NAME images_payload_service
           COMMAND ${QV_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/payload_service.test.js)
  set_tests_properties(images_payload_service PROPERTIES LABELS "unit")
endif()
