# The relocation rule behind the manual pages' worked example, over a table of
# cases: cmake -P relocate_example_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../docs/man/relocate_example.cmake)

# program path | configured program directory | configured directory | result ("" for none)
set(cases
  "/opt/x/bin/tov-ar|/usr/bin/|/usr/lib/tov/|/opt/x/bin/../lib/tov/"
  "/opt/x/bin/tov-ar|/usr/bin/|/usr/libexec/tov/|/opt/x/bin/../libexec/tov/"
  "/opt/tc/bin/tov-nm|/usr/local/bin/|/usr/lib/tov/|/opt/tc/bin/../../lib/tov/"
  # the program sits in its configured directory
  "/usr/bin/tov-ar|/usr/bin/|/usr/lib/tov/|"
  # a bare name: the program's directory is empty
  "tov-ar|/usr/bin/|/usr/lib/tov/|../lib/tov/"
  # without its final "/" the configured directory never matches
  "/usr/bin/tov-ar|/usr/bin|/usr/lib/tov/|/usr/bin/../lib/tov/"
  # separators compare as text: usr// is not usr/
  "/opt/x/bin/tov-ar|/usr//bin/|/usr/lib/tov/|/opt/x/bin/../../usr/lib/tov/"
  "/usr//bin/tov-ar|/usr/bin/|/usr/lib/tov/|/usr//bin/../lib/tov/"
  # a directory below the program directory needs no step up
  "/opt/x/bin/tov-ar|/usr/bin/|/usr/bin/plugins/|/opt/x/bin/plugins/"
  # no leading component in common
  "/opt/x/bin/tov-ar|/usr/bin/|lib/tov/|"
  # a program path ending in "/" loses its last directory as the file name
  "/opt/x/bin/|/usr/bin/|/usr/lib/tov/|/opt/x/../lib/tov/"
  # empty arguments
  "|/usr/bin/|/usr/lib/tov/|"
  "/opt/x/bin/tov-ar||/usr/lib/tov/|"
  "/opt/x/bin/tov-ar|/usr/bin/||"
)

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 program)
  list(GET fields 1 bin_dir)
  list(GET fields 2 configured)
  list(GET fields 3 expected)
  tov_man_relocate(result "${program}" "${bin_dir}" "${configured}")
  if(NOT result STREQUAL expected)
    message(SEND_ERROR "relocate(\"${program}\", \"${bin_dir}\", \"${configured}\"): "
                       "got \"${result}\", want \"${expected}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
