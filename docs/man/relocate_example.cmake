# The wrappers' relocation rule at configure time, for the worked example of
# the manual pages: where a configured directory lies for a program started
# from another directory. It follows src/search/relocate.cpp; both are checked
# against the cases in tests/search/relocate_cases.txt.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/common_prefix.cmake)

# Components of a path: each run of text up to and including a run of "/",
# then the text after the last run, if any ("/usr//bin/x" -> /;usr//;bin/;x).
function(tov_man_split_directories out path)
  string(REGEX MATCHALL "[^/]*/+|[^/]+" parts "${path}")
  set(${out} "${parts}" PARENT_SCOPE)
endfunction()

# Sets `out` to `configured_dir` moved to the directory of `program_path`,
# judged from where `bin_dir` (the configured program directory) lies; to the
# empty string when no relocation applies: the program sits in `bin_dir`, an
# argument is empty, or `bin_dir` and `configured_dir` share no leading
# component. Components compare as text, separators included, and ".." steps
# are kept. `program_path` is taken as it stands: links are not resolved.
function(tov_man_relocate out program_path bin_dir configured_dir)
  set(${out} "" PARENT_SCOPE)
  if(program_path STREQUAL "" OR bin_dir STREQUAL "" OR configured_dir STREQUAL "")
    return()
  endif()
  tov_man_split_directories(program "${program_path}")
  list(POP_BACK program)  # the program's own file name
  tov_man_split_directories(bin "${bin_dir}")
  if(program STREQUAL bin)
    return()
  endif()
  tov_man_split_directories(configured "${configured_dir}")

  list(LENGTH bin bin_count)
  list(LENGTH configured configured_count)
  tov_common_prefix_length(common "${bin}" "${configured}")
  if(common EQUAL 0)
    return()
  endif()

  list(JOIN program "" result)
  math(EXPR ups "${bin_count} - ${common}")
  string(REPEAT "../" ${ups} up)
  string(APPEND result "${up}")
  # All of `configured_dir` may be common (it equals `bin_dir`): nothing follows.
  if(common LESS configured_count)
    list(SUBLIST configured ${common} -1 rest)
    list(JOIN rest "" rest)
    string(APPEND result "${rest}")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
