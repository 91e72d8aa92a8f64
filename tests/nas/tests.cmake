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
# The docker stand-in's helper verbs end only helper processes, the named ones when named (no
# NAS needed: a state folder of the test's own).
add_test(NAME simnas_helpers COMMAND ${CMAKE_CURRENT_LIST_DIR}/helpers_test.sh)
set_tests_properties(simnas_helpers PROPERTIES LABELS "unit" TIMEOUT 60)
add_test(NAME simnas_host_state COMMAND ${CMAKE_CURRENT_LIST_DIR}/host_state_test.sh)
set_tests_properties(simnas_host_state PROPERTIES LABELS "nas" FIXTURES_REQUIRED simnas
                     RESOURCE_LOCK simnas TIMEOUT 600)

# The command channel's cross-thread paths (two callers at once, Close and cancellation from
# other threads) also run in the ThreadSanitizer suite.
if(TARGET integ_nas)
  add_test(NAME nas_access_threads
           COMMAND integ_nas --gtest_filter=*NeverOverlap*:*CloseStops*:*CancelReturns*)
  set_tests_properties(nas_access_threads PROPERTIES LABELS "nas;concurrency"
                       FIXTURES_REQUIRED simnas RESOURCE_LOCK simnas TIMEOUT 600)
endif()

# The real Docker Engine inside the simulated NAS (tests/integration/session/engine_api_test.cpp, bash only): the
# runnable helper image from the release tooling and the base image of the on-NAS build.
if(TARGET integ_session AND TARGET qv_engine_images)
  set(QV_ENGINE_BASE ${QV_ENGINE_DIR}/build-base.tar.gz)
  add_custom_command(
    OUTPUT ${QV_ENGINE_BASE}
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/engine/build-base.py
            --payload-dir ${CMAKE_SOURCE_DIR}/payload --output ${QV_ENGINE_BASE}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/engine/build-base.py ${QV_RELEASE_TOOL}
            ${CMAKE_SOURCE_DIR}/payload/Dockerfile
    COMMENT "Building the base image of the on-NAS build")
  add_custom_target(qv_engine_base DEPENDS ${QV_ENGINE_BASE})
  add_dependencies(integ_session qv_engine_images qv_engine_base)
  target_compile_definitions(integ_session PRIVATE QV_ENGINE_DIR="${QV_ENGINE_DIR}")
endif()

# The network search against simulated NAS units (tests/nas/units): namespaces of their own,
# qvfind-*, with avahi-daemon per unit; the assistant runs in the desk namespace, whose links
# lead only to the units. Needs root; one run per machine at a time.
set(QV_UNITS_WORK ${CMAKE_BINARY_DIR}/simunits)
add_test(NAME nas_units_up COMMAND ${CMAKE_CURRENT_LIST_DIR}/units/simunits up ${QV_UNITS_WORK})
set_tests_properties(nas_units_up PROPERTIES FIXTURES_SETUP simunits RESOURCE_LOCK simunits
                     LABELS "nas" TIMEOUT 600)
add_test(NAME nas_units_down COMMAND ${CMAKE_CURRENT_LIST_DIR}/units/simunits down ${QV_UNITS_WORK})
set_tests_properties(nas_units_down PROPERTIES FIXTURES_CLEANUP simunits RESOURCE_LOCK simunits
                     LABELS "nas" TIMEOUT 120)
foreach(desk desk empty)
  add_test(NAME nas_discovery_${desk}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/units/simunits run ${QV_UNITS_WORK} ${desk} python3
                   ${CMAKE_CURRENT_LIST_DIR}/units/discover_test.py
                   $<TARGET_FILE:quorvia-helper-setup> ${desk} ${QV_UNITS_WORK})
  set_tests_properties(nas_discovery_${desk} PROPERTIES LABELS "nas" TIMEOUT 300
                       FIXTURES_REQUIRED simunits RESOURCE_LOCK simunits)
endforeach()
# A hostile device on the same home network (the bed's rogue), one case per test.
foreach(case address-first same-instance forged-flood crowd off-link-flood on-link-flood
             known-make)
  string(REPLACE "-" "_" name ${case})
  add_test(NAME nas_discovery_hostile_${name}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/units/simunits run ${QV_UNITS_WORK} desk python3
                   ${CMAKE_CURRENT_LIST_DIR}/units/hostile_test.py
                   $<TARGET_FILE:quorvia-helper-setup> ${QV_UNITS_WORK} ${case})
  set_tests_properties(nas_discovery_hostile_${name} PROPERTIES LABELS "nas" TIMEOUT 300
                       FIXTURES_REQUIRED simunits RESOURCE_LOCK simunits)
endforeach()
add_test(NAME nas_discovery_refused_outside
         COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/units/discover_test.py
                 $<TARGET_FILE:quorvia-helper-setup> desk)
set_tests_properties(nas_discovery_refused_outside PROPERTIES LABELS "nas"
                     PASS_REGULAR_EXPRESSION "refused: ")
