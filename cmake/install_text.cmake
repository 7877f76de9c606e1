# Install-time writing of the files whose text depends on where the tree is
# installed (tov.pc, the Meson fragment), included by the install rules
# (cmake --install and cpack).

# tov_install_text(SOURCE <file> DESTINATION <dir> TEXT <text>)
# Installs a file of the given text as <dir>/<name of SOURCE>, the way the
# install rules install every other file (file(INSTALL): DESTDIR applies, the
# file is listed in the install manifest): the text is first written to
# SOURCE, in the build tree, and then installed from there. What lies at the
# destination is replaced, never written through: a symbolic link there
# (to a file anywhere, or to nothing) gives way to the file itself, as it
# does for the programs.
function(tov_install_text)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "SOURCE;DESTINATION;TEXT" "")
  get_filename_component(name "${arg_SOURCE}" NAME)
  set(old "")
  if(EXISTS "${arg_SOURCE}")
    file(READ "${arg_SOURCE}" old)
  endif()
  if(NOT EXISTS "${arg_SOURCE}" OR NOT old STREQUAL arg_TEXT)
    file(WRITE "${arg_SOURCE}" "${arg_TEXT}")
  endif()
  # file(INSTALL) replaces a link, but keeps a file whose time equals the
  # source's as up to date: one of other content is removed first.
  set(target "$ENV{DESTDIR}${arg_DESTINATION}/${name}")
  if(IS_SYMLINK "${target}")
    file(REMOVE "${target}")
  elseif(EXISTS "${target}" AND NOT IS_DIRECTORY "${target}")
    file(READ "${target}" installed)
    if(NOT installed STREQUAL arg_TEXT)
      file(REMOVE "${target}")
    endif()
  endif()
  file(INSTALL DESTINATION "${arg_DESTINATION}" TYPE FILE FILES "${arg_SOURCE}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
