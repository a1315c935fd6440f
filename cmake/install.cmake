# Install layout and the Debian package.
#
# `cmake --install` puts the program and its companion commands in bin/, and
# the example configuration with the README in share/doc/dbstress/.
# `cpack -G DEB` (run in the build tree) packs the same layout; the package's
# dependencies are worked out from the libraries the binary links
# (dpkg-shlibdeps, from dpkg-dev), not listed by hand.

include(GNUInstallDirs)

install(TARGETS dbstress RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/examples/db.json ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The per-instance entry of the container image and the Kubernetes Job:
# renders this instance's db.json and then runs dbstress.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/deploy/kubernetes/dbstress-instance
        DESTINATION ${CMAKE_INSTALL_BINDIR})

# Companion commands (tools/dbstress-*), whichever are in the tree.
file(GLOB DBSTRESS_COMPANIONS LIST_DIRECTORIES false CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tools/dbstress-*)
if(DBSTRESS_COMPANIONS)
  install(PROGRAMS ${DBSTRESS_COMPANIONS} DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# Their Python modules, which each command finds in ../share/dbstress.
file(GLOB DBSTRESS_COMPANION_MODULES LIST_DIRECTORIES false CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tools/dbstress_*/*.py)
foreach(module ${DBSTRESS_COMPANION_MODULES})
  get_filename_component(package_dir ${module} DIRECTORY)
  get_filename_component(package ${package_dir} NAME)
  install(FILES ${module} DESTINATION ${CMAKE_INSTALL_DATADIR}/dbstress/${package})
endforeach()

set(CPACK_PACKAGE_NAME dbstress)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "dbstress developers <dbstress@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MongoDB load generator: 8000 writers of 18000-byte documents")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The companion commands are Python scripts; the load generator is not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS python3)
# What dbstress-watch draws and parses with; the container image has no use
# for it, so it is only suggested.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-rich, python3-matplotlib, python3-prometheus-client")
# Debug information stays out of the package; the exported symbols that name
# the frames of the termination trace are in the dynamic table and stay.
set(CPACK_STRIP_FILES ON)
include(CPack)
