# The simulated NAS as a ctest fixture: every test against it requires "simnas". The setup
# waits while another test run on this machine holds the NAS, then starts and empties it.
add_test(NAME simnas_up COMMAND ${CMAKE_CURRENT_LIST_DIR}/simnas lease-up)
set_tests_properties(simnas_up PROPERTIES FIXTURES_SETUP simnas RESOURCE_LOCK simnas
                     LABELS "nas" TIMEOUT 1600)
add_test(NAME simnas_down COMMAND ${CMAKE_CURRENT_LIST_DIR}/simnas lease-down)
set_tests_properties(simnas_down PROPERTIES FIXTURES_CLEANUP simnas RESOURCE_LOCK simnas
                     LABELS "nas" TIMEOUT 120)

# The command channel's cross-thread paths (two callers at once, Close and cancellation from
# other threads) also run in the ThreadSanitizer suite.
if(TARGET integ_nas_access)
  add_test(NAME nas_access_threads
           COMMAND integ_nas_access --gtest_filter=*NeverOverlap*:*CloseStops*:*CancelReturns*)
  set_tests_properties(nas_access_threads PROPERTIES LABELS "nas;concurrency"
                       FIXTURES_REQUIRED simnas RESOURCE_LOCK simnas TIMEOUT 600)
endif()
