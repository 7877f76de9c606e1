# Install-time links to an existing plugin and tools, included by the install
# rules (cmake --install and cpack). A link is only ever made where nothing
# is: a file already at its place, whatever it is, belongs to someone else
# (most often the toolchain tov is installed into) and is left as it is.

# Sets `out` to a description of what lies at `path` ("" when nothing does).
function(_tov_what_is_there out path)
  if(IS_SYMLINK "${path}")
    file(READ_SYMLINK "${path}" target)
    set(${out} "a symbolic link to ${target}" PARENT_SCOPE)
  elseif(IS_DIRECTORY "${path}")
    set(${out} "a directory" PARENT_SCOPE)
  elseif(EXISTS "${path}")
    set(${out} "a file" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# tov_install_links(DIR <dir relative to the prefix> WHAT <text>
#                   [PACKAGE_OWNER <packages>] LINKS <name> <target>...)
# Links each <name> in DIR to its <target>, all or none: when any of the
# names is already taken, at the staging place ($DESTDIR<prefix>) or at the
# final one (<prefix>, when staging), nothing is linked. Links left by an
# earlier install of the same settings count as taken and are kept. For the
# Debian package, a DIR that other packages own (PACKAGE_OWNER, found by
# dpkg -S at configure time) gets nothing.
function(tov_install_links)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "DIR;WHAT;PACKAGE_OWNER" "LINKS")
  set(final_dir "${CMAKE_INSTALL_PREFIX}/${arg_DIR}")
  set(dir "$ENV{DESTDIR}${final_dir}")
  if("$ENV{TOV_CPACK_GENERATOR}" STREQUAL "DEB" AND NOT "${arg_PACKAGE_OWNER}" STREQUAL "")
    message(STATUS "Not linking ${arg_WHAT} into ${dir}: in the Debian package, the "
                   "directory belongs to ${arg_PACKAGE_OWNER}")
    return()
  endif()

  set(names "")
  set(targets "")
  set(taken "")
  set(ours TRUE)
  set(links ${arg_LINKS})
  while(links)
    list(POP_FRONT links name target)
    list(APPEND names "${name}")
    list(APPEND targets "${target}")
    set(places "${dir}${name}")
    if(NOT "$ENV{DESTDIR}" STREQUAL "")
      list(APPEND places "${final_dir}${name}")
    endif()
    foreach(place IN LISTS places)
      _tov_what_is_there(what "${place}")
      if(NOT what STREQUAL "")
        list(APPEND taken "${place} (${what})")
        if(NOT what STREQUAL "a symbolic link to ${target}")
          set(ours FALSE)
        endif()
      endif()
    endforeach()
  endwhile()

  if(taken)
    list(JOIN taken "\n  " taken_text)
    if(ours)
      message(STATUS "Up-to-date: ${arg_WHAT} already linked:\n  ${taken_text}")
    else()
      message(NOTICE "Not linking ${arg_WHAT} into ${dir}: the place is already taken, "
                     "and an installation never removes or replaces a file it did not make; "
                     "the wrappers will use what is there:\n  ${taken_text}")
    endif()
    return()
  endif()

  file(MAKE_DIRECTORY "${dir}")
  foreach(name target IN ZIP_LISTS names targets)
    file(CREATE_LINK "${target}" "${dir}${name}" SYMBOLIC)
    message(STATUS "Linking: ${dir}${name} -> ${target}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dir}${name}")
  endforeach()
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
