# Install layout and the Debian packages.
#
# `cmake --install` puts the program and its companion commands in bin/, the
# example configuration with the README in share/doc/dbstress/, and the
# companions' Python modules in share/dbstress/. Each file belongs to one
# install component, so that a part of the layout can be installed alone
# (`cmake --install build --component NAME`; the container image does):
#
#   dbstress   the load generator, the example db.json and the README
#   instance   dbstress-instance, the per-instance entry of the container
#              image and the Kubernetes Job (Python, standard library only)
#   tools      the companion commands tools/dbstress-* and their modules
#
# `cpack -G DEB` (run in the build tree) makes two packages, as Debian splits
# a program from its tools:
#
#   dbstress_0.1.0_<arch>.deb      the dbstress component; it depends on the
#                                  libraries the binary links, worked out by
#                                  dpkg-shlibdeps (from dpkg-dev), and nothing
#                                  else: what a load host or the image needs
#   dbstress-tools_0.1.0_all.deb   the instance and tools components; it
#                                  depends on python3, the Debian packages of
#                                  the modules the tools import, and dbstress
#                                  (dbstress-instance runs it)

include(GNUInstallDirs)

install(TARGETS dbstress RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT dbstress)
install(FILES ${CMAKE_SOURCE_DIR}/examples/db.json ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dbstress)

# Renders this instance's db.json and then runs dbstress.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/deploy/kubernetes/dbstress-instance
        DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT instance)

# Companion commands (tools/dbstress-*), whichever are in the tree.
file(GLOB DBSTRESS_COMPANIONS LIST_DIRECTORIES false CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tools/dbstress-*)
if(DBSTRESS_COMPANIONS)
  install(PROGRAMS ${DBSTRESS_COMPANIONS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
# Their Python modules, which each command finds in ../share/dbstress.
file(GLOB DBSTRESS_COMPANION_MODULES LIST_DIRECTORIES false CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tools/dbstress_*/*.py)
foreach(module ${DBSTRESS_COMPANION_MODULES})
  get_filename_component(package_dir ${module} DIRECTORY)
  get_filename_component(package ${package_dir} NAME)
  install(FILES ${module} DESTINATION ${CMAKE_INSTALL_DATADIR}/dbstress/${package} COMPONENT tools)
endforeach()

set(CPACK_PACKAGE_NAME dbstress)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "dbstress developers <dbstress@localhost>")
# The first line of each package's description; the rest is its own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MongoDB load generator: 8000 writers of 18000-byte documents")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)

# One package per component group; a component's files go in its group's.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL dbstress instance tools)
set(CPACK_COMPONENT_DBSTRESS_GROUP dbstress)
set(CPACK_COMPONENT_INSTANCE_GROUP tools)
set(CPACK_COMPONENT_TOOLS_GROUP tools)

set(CPACK_DEBIAN_DBSTRESS_PACKAGE_NAME dbstress)
set(CPACK_DEBIAN_DBSTRESS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DBSTRESS_DESCRIPTION "The load generator, with the example db.json and the README.")
set(CPACK_DEBIAN_DBSTRESS_PACKAGE_SUGGESTS dbstress-tools)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME dbstress-tools)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "The companion tools: dbstress-watch, the live view and report of a run,
dbstress-verify, which checks a run's record of acknowledged writes against
the server, and dbstress-instance, which renders one instance's db.json and
runs dbstress.")
# Python scripts only: the same package on every architecture.
set(CPACK_DEBIAN_TOOLS_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS OFF)
# The Debian packages of the modules tools/ imports beyond the standard
# library (the table in tools/dbstress_tools/requires.py names the same), and
# dbstress, which dbstress-instance runs.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "python3, python3-rich, python3-matplotlib, python3-prometheus-client, python3-pymongo, python3-bson, dbstress (= ${CPACK_PACKAGE_VERSION})")

# Debug information stays out of the package; the exported symbols that name
# the frames of the termination trace are in the dynamic table and stay.
set(CPACK_STRIP_FILES ON)
include(CPack)
