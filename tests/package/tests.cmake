# The Debian package as users get it: tools/package builds it (Release, tests off, GoogleTest out
# of reach); the test checks its contents and metadata and runs lintian, then installs it, starts
# the installed assistant from PATH and from its menu entry, and removes it again. Installing
# needs root; a machine-wide lock keeps two runs on one machine apart.
add_test(NAME package_deb COMMAND ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(package_deb PROPERTIES LABELS "package" TIMEOUT 3600 SKIP_RETURN_CODE 77)
