# Install layout and the Debian packages.
#
# `cmake --install` puts the program and its companion commands in bin/, the
# example configuration with the README in share/doc/dbstress/, the
# companions' Python modules in share/dbstress/, and a manual page for each
# command in share/man/man1/. Each package's documentation directory holds
# its copyright file and changelog, as Debian requires. Each file belongs to
# one install component, so that a part of the layout can be installed alone
# (`cmake --install build --component NAME`; the container image does):
#
#   dbstress       the load generator, the example db.json, the README and
#                  the copyright file
#   dbstress_doc   dbstress's manual page and changelog
#   instance       dbstress-instance, the per-instance entry of the container
#                  image and the Kubernetes Job (Python, standard library only)
#   tools          the companion commands tools/dbstress-* and their modules,
#                  and the tools' copyright file
#   tools_doc      the manual pages of dbstress-instance and the companion
#                  commands, and the tools' changelog
#
# The *_doc components are what the build makes from text (target
# dbstress_docs, in the default build): the manual pages, from
# docs/man/NAME.1.scd by scdoc, and the changelog, from
# cmake/debian/changelog.in, compressed with gzip -9n. The container image
# builds the binary alone and so installs neither.
#
# `cpack -G DEB` (run in the build tree) makes two packages, as Debian splits
# a program from its tools:
#
#   dbstress_0.1.0_<arch>.deb      dbstress and dbstress_doc; it depends on the
#                                  libraries the binary links, worked out by
#                                  dpkg-shlibdeps (from dpkg-dev), and nothing
#                                  else: what a load host or the image needs
#   dbstress-tools_0.1.0_all.deb   instance, tools and tools_doc; it
#                                  depends on python3, the Debian packages of
#                                  the modules the tools import, and dbstress
#                                  (dbstress-instance runs it)
#
# The maintainer both packages name is DBSTRESS_MAINTAINER, a cache variable
# (`cmake -DDBSTRESS_MAINTAINER="Name <address>"`). lintian, Debian's
# package checker, finds no error and no warning in either package.

include(GNUInstallDirs)

install(TARGETS dbstress RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT dbstress)
install(FILES ${CMAKE_SOURCE_DIR}/examples/db.json ${CMAKE_SOURCE_DIR}/README.md
              ${CMAKE_SOURCE_DIR}/cmake/debian/copyright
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
# The tools package's own copyright file, as every package has one.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dbstress-tools COMPONENT tools)

set(DBSTRESS_VERSION 0.1.0)
set(DBSTRESS_MAINTAINER "dbstress developers <dbstress@example.org>"
    CACHE STRING "The maintainer the Debian packages name, as \"Name <address>\"")

# The changelog, whose newest entry must be of this version: its date is the
# date of the manual pages too, so that a build makes the same bytes each time.
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
file(STRINGS ${CMAKE_BINARY_DIR}/debian/changelog DBSTRESS_CHANGELOG_TOP LIMIT_COUNT 1)
file(STRINGS ${CMAKE_BINARY_DIR}/debian/changelog DBSTRESS_CHANGELOG_SIGNED REGEX "^ -- ")
if(NOT DBSTRESS_CHANGELOG_TOP MATCHES "^dbstress \\(${DBSTRESS_VERSION}\\) "
   OR NOT DBSTRESS_CHANGELOG_SIGNED)
  message(FATAL_ERROR "cmake/debian/changelog.in: the newest entry is not of version ${DBSTRESS_VERSION}")
endif()
list(GET DBSTRESS_CHANGELOG_SIGNED 0 DBSTRESS_CHANGELOG_SIGNED)
string(REGEX REPLACE "^ -- .*>  " "" DBSTRESS_RELEASE_DATE "${DBSTRESS_CHANGELOG_SIGNED}")
execute_process(COMMAND date -u -d "${DBSTRESS_RELEASE_DATE}" +%s OUTPUT_VARIABLE DBSTRESS_RELEASE_EPOCH
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake/debian/changelog.in: the newest entry's date does not read: ${DBSTRESS_RELEASE_DATE}")
endif()

find_program(DBSTRESS_SCDOC scdoc DOC "scdoc, which makes the manual pages (Debian's package scdoc)")
set(DBSTRESS_DOC_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/debian_doc.cmake)
set(DBSTRESS_DOCS)
# debian_doc(OUT IN [scdoc]): the build tree's OUT, IN compressed (converted
# by scdoc first when asked).
function(debian_doc out in)
  set(convert)
  if(ARGN STREQUAL "scdoc")
    set(convert -DSCDOC=${DBSTRESS_SCDOC} -DDATE=${DBSTRESS_RELEASE_EPOCH})
  endif()
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${out}
                     COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${CMAKE_BINARY_DIR}/${out} ${convert}
                             -P ${DBSTRESS_DOC_SCRIPT}
                     DEPENDS ${in} ${DBSTRESS_DOC_SCRIPT}
                     COMMENT "Making ${out}" VERBATIM)
  set(DBSTRESS_DOCS ${DBSTRESS_DOCS} ${CMAKE_BINARY_DIR}/${out} PARENT_SCOPE)
endfunction()

debian_doc(debian/changelog.gz ${CMAKE_BINARY_DIR}/debian/changelog)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT dbstress_doc)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dbstress-tools
        COMPONENT tools_doc)
# One page per command, docs/man/COMMAND.1.scd, in the package of the command.
file(GLOB DBSTRESS_MAN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.1.scd)
foreach(source ${DBSTRESS_MAN_SOURCES})
  get_filename_component(page ${source} NAME_WLE)
  debian_doc(man/${page}.gz ${source} scdoc)
  if(page STREQUAL "dbstress.1")
    set(component dbstress_doc)
  else()
    set(component tools_doc)
  endif()
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ${component})
endforeach()
add_custom_target(dbstress_docs ALL DEPENDS ${DBSTRESS_DOCS})

set(CPACK_PACKAGE_NAME dbstress)
set(CPACK_PACKAGE_VERSION ${DBSTRESS_VERSION})
set(CPACK_PACKAGE_CONTACT ${DBSTRESS_MAINTAINER})
# The first line of each package's description; the rest is its own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MongoDB load generator: 8000 writers of 18000-byte documents")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)

# One package per component group; a component's files go in its group's.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL dbstress dbstress_doc instance tools tools_doc)
set(CPACK_COMPONENT_DBSTRESS_GROUP dbstress)
set(CPACK_COMPONENT_DBSTRESS_DOC_GROUP dbstress)
set(CPACK_COMPONENT_INSTANCE_GROUP tools)
set(CPACK_COMPONENT_TOOLS_GROUP tools)
set(CPACK_COMPONENT_TOOLS_DOC_GROUP tools)

set(CPACK_DEBIAN_DBSTRESS_PACKAGE_NAME dbstress)
set(CPACK_DEBIAN_DBSTRESS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DBSTRESS_DESCRIPTION
    "Started in a directory that holds db.json, dbstress connects to the MongoDB
deployment named there and ramps up 8000 workers, one every 100 ms, each of
which upserts its own 18000-byte document every 60 s, for ever. This package
holds the load generator, its manual page, the README and an example db.json.")
set(CPACK_DEBIAN_DBSTRESS_PACKAGE_SUGGESTS dbstress-tools)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME dbstress-tools)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "The companion tools: dbstress-watch, the live view and report of a run,
dbstress-verify, which checks a run's record of acknowledged writes against
the server, dbstress-config, which checks a db.json before a run, and
dbstress-instance, which renders one instance's db.json and runs dbstress.")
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
