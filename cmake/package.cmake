# Installing and packaging: `cmake --install` puts the assistant, its menu entry, icon, manual page
# and (when the build has them) the helper images into the usual places below the prefix;
# `cpack` makes the Debian package of that same tree (tools/package).
include(GNUInstallDirs)

set(QV_PACKAGE_NAME quorvia-helper-setup)
# Reverse-domain name of the desktop entry and of its icon, after the maker's domain.
set(QV_DESKTOP_ID example.quorvia.HelperSetup)
set(QV_PACKAGE_MAINTAINER "Quorvia Support <support@quorvia.example>"
    CACHE STRING "maintainer named in the Debian package")
option(QV_INSTALL_HELPER_IMAGES "install the helper images the build carries" ON)

# An installed assistant finds its images in share/<package>/helper-images, relative to bin/.
set(QV_IMAGE_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/${QV_PACKAGE_NAME}/helper-images)
file(RELATIVE_PATH QV_IMAGE_FROM_BIN ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${QV_IMAGE_INSTALL_DIR})
if(IS_ABSOLUTE ${CMAKE_INSTALL_DATADIR})
  file(RELATIVE_PATH QV_IMAGE_FROM_BIN ${CMAKE_INSTALL_FULL_BINDIR} ${QV_IMAGE_INSTALL_DIR})
endif()
target_compile_definitions(qv_images PRIVATE QV_INSTALLED_IMAGE_FOLDER="${QV_IMAGE_FROM_BIN}")

# The manual page and the changelog take the version from project().
# Debian wants its documentation files compressed with gzip -9n (no name, no time stamp); a
# native package (a version without a Debian revision) names its changelog changelog.gz.
set(QV_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(QV_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
configure_file(${QV_PACKAGING_DIR}/changelog.in ${QV_PACKAGING_OUT}/changelog.Debian @ONLY)
configure_file(${QV_PACKAGING_DIR}/${QV_PACKAGE_NAME}.1.in ${QV_PACKAGING_OUT}/${QV_PACKAGE_NAME}.1 @ONLY)
find_program(QV_GZIP gzip REQUIRED)
set(QV_MANPAGE_GZ ${QV_PACKAGING_OUT}/${QV_PACKAGE_NAME}.1.gz)
set(QV_CHANGELOG_GZ ${QV_PACKAGING_OUT}/changelog.gz)
add_custom_command(
  OUTPUT ${QV_MANPAGE_GZ}
  COMMAND ${QV_GZIP} -9n -c ${QV_PACKAGING_OUT}/${QV_PACKAGE_NAME}.1 > ${QV_MANPAGE_GZ}
  DEPENDS ${QV_PACKAGING_OUT}/${QV_PACKAGE_NAME}.1 VERBATIM)
add_custom_command(
  OUTPUT ${QV_CHANGELOG_GZ}
  COMMAND ${QV_GZIP} -9n -c ${QV_PACKAGING_OUT}/changelog.Debian > ${QV_CHANGELOG_GZ}
  DEPENDS ${QV_PACKAGING_OUT}/changelog.Debian VERBATIM)
add_custom_target(qv_install_files ALL DEPENDS ${QV_MANPAGE_GZ} ${QV_CHANGELOG_GZ})

install(TARGETS quorvia-helper-setup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QV_PACKAGING_DIR}/${QV_DESKTOP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/assets/icon.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME ${QV_DESKTOP_ID}.png)
install(FILES ${QV_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QV_PACKAGING_DIR}/copyright ${QV_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QV_PACKAGE_NAME})
# The release tooling leaves the built images in the build's image folder (tools/tools.cmake).
if(QV_INSTALL_HELPER_IMAGES AND QV_IMAGE_DIR)
  install(DIRECTORY ${QV_IMAGE_DIR}/ DESTINATION ${QV_IMAGE_INSTALL_DIR}
          FILES_MATCHING PATTERN "*.tar.gz")
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvia)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "setup assistant for the Quorvia Helper on a home NAS")
# CPack puts the summary on the Description line itself; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The assistant installs the Quorvia Helper container on a UGREEN, Synology or
QNAP NAS over SSH. It shows a German and English wizard in the web browser,
served on the loopback address of this computer only, and hands the main
Quorvia application the record it needs to reach the installed helper.")
include(CPack)
