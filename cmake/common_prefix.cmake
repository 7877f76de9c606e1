# tov_common_prefix_length(OUT LIST_A LIST_B): sets OUT to the number of
# leading elements the two lists (given by value) have in common, compared
# as text. Shared by the installation layout (cmake/layout.cmake) and the
# manual pages' relocation example (docs/man/relocate_example.cmake); usable
# in a script (cmake -P) too.
function(tov_common_prefix_length out list_a list_b)
  list(LENGTH list_a length_a)
  list(LENGTH list_b length_b)
  set(common 0)
  while(common LESS length_a AND common LESS length_b)
    list(GET list_a ${common} a)
    list(GET list_b ${common} b)
    if(NOT a STREQUAL b)
      break()
    endif()
    math(EXPR common "${common} + 1")
  endwhile()
  set(${out} ${common} PARENT_SCOPE)
endfunction()
