# The simulated NAS as a ctest fixture: every test against it requires "simnas". The setup
# waits while another test run on this machine holds the NAS, then starts and empties it.
add_test(NAME simnas_up COMMAND ${CMAKE_CURRENT_LIST_DIR}/simnas lease-up)
set_tests_properties(simnas_up PROPERTIES FIXTURES_SETUP simnas RESOURCE_LOCK simnas
                     LABELS "nas" TIMEOUT 1600)
add_test(NAME simnas_down COMMAND ${CMAKE_CURRENT_LIST_DIR}/simnas lease-down)
set_tests_properties(simnas_down PROPERTIES FIXTURES_CLEANUP simnas RESOURCE_LOCK simnas
                     LABELS "nas" TIMEOUT 120)

# The simulated NAS changes nothing on this machine: accounts, /etc files, diversions, network
# namespaces, links, mounts, docker client and daemons are the same before "up" and after
# "down", and the NAS's accounts exist only inside it.
add_test(NAME simnas_host_state COMMAND ${CMAKE_CURRENT_LIST_DIR}/host_state_test.sh)
set_tests_properties(simnas_host_state PROPERTIES LABELS "nas" FIXTURES_REQUIRED simnas
                     RESOURCE_LOCK simnas TIMEOUT 600)

# The command channel's cross-thread paths (two callers at once, Close and cancellation from
# other threads) also run in the ThreadSanitizer suite.
if(TARGET integ_nas_access)
  add_test(NAME nas_access_threads
           COMMAND integ_nas_access --gtest_filter=*NeverOverlap*:*CloseStops*:*CancelReturns*)
  set_tests_properties(nas_access_threads PROPERTIES LABELS "nas;concurrency"
                       FIXTURES_REQUIRED simnas RESOURCE_LOCK simnas TIMEOUT 600)
endif()

# The real Docker Engine inside the simulated NAS (tests/integration/engine, bash only): the
# runnable helper image from the release tooling and the base image of the on-NAS build.
if(TARGET integ_engine AND TARGET qv_engine_images)
  set(QV_ENGINE_BASE ${QV_ENGINE_DIR}/build-base.tar.gz)
  add_custom_command(
    OUTPUT ${QV_ENGINE_BASE}
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/engine/build-base.py
            --payload-dir ${CMAKE_SOURCE_DIR}/payload --output ${QV_ENGINE_BASE}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/engine/build-base.py ${QV_RELEASE_TOOL}
            ${CMAKE_SOURCE_DIR}/payload/Dockerfile
    COMMENT "Building the base image of the on-NAS build")
  add_custom_target(qv_engine_base DEPENDS ${QV_ENGINE_BASE})
  add_dependencies(integ_engine qv_engine_images qv_engine_base)
  target_compile_definitions(integ_engine PRIVATE QV_ENGINE_DIR="${QV_ENGINE_DIR}")
endif()
