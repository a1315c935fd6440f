# Makes one compressed document of the Debian packages, at build time:
#
#   cmake -DIN=FILE -DOUT=FILE.gz [-DSCDOC=PROGRAM -DDATE=EPOCH] -P debian_doc.cmake
#
# IN is compressed into OUT with gzip -9n, as Debian wants its manual pages
# and changelogs (no name, no time stamp: the same bytes every build). With
# SCDOC, IN is a manual page's scdoc source, converted first, with DATE
# (seconds since the epoch) as the page's date. OUT is written whole or not
# at all.
cmake_minimum_required(VERSION 3.25)

# Every generator's build runs this, and only Ninja makes a custom command's
# output folder itself: the folder is made here.
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")

if(DEFINED SCDOC)
  if(NOT SCDOC OR NOT EXISTS "${SCDOC}")
    message(FATAL_ERROR "scdoc is missing, which makes the manual pages from docs/man/*.scd: "
                        "install Debian's package scdoc (bash scripts/setup.sh) and configure again")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${DATE}")
  execute_process(COMMAND "${SCDOC}" INPUT_FILE "${IN}" OUTPUT_FILE "${OUT}.page"
                  ERROR_VARIABLE why RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE "${OUT}.page")
    # scdoc says what it refused on standard error; when it could not run at
    # all (or said nothing), the reason is the result execute_process gives.
    string(STRIP "${why}" why)
    if(why STREQUAL "")
      set(why "scdoc ended with ${rc} and said nothing")
    endif()
    message(FATAL_ERROR "scdoc refused ${IN}: ${why}")
  endif()
  set(IN "${OUT}.page")
endif()
execute_process(COMMAND gzip -9n -c INPUT_FILE "${IN}" OUTPUT_FILE "${OUT}.part" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}.part")
  message(FATAL_ERROR "gzip could not compress ${IN}")
endif()
file(RENAME "${OUT}.part" "${OUT}")
if(DEFINED SCDOC)
  file(REMOVE "${IN}")
endif()
