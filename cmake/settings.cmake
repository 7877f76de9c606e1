# Build-time settings of the wrappers. The defaults are the wrappers' own
# settings for this toolchain; a packager may set others at configure time.

# When the install prefix is chosen, the configured directories follow it
# (unless set themselves), so that an installed tree finds itself without
# relocation; left at CMake's default, they default to the values below. A
# directory that still holds the value derived from the previous prefix was
# not set by the user, and follows a new prefix on the next configure.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(_TOV_UNCHOSEN_PREFIX "${CMAKE_INSTALL_PREFIX}" CACHE INTERNAL "The install prefix CMake chose itself")
endif()
set(_tov_bindir_default "/usr/bin/")
set(_tov_libdir_default "/usr/lib/tov/")
set(_tov_libexecdir_default "/usr/libexec/tov/")
if(NOT (DEFINED _TOV_UNCHOSEN_PREFIX AND CMAKE_INSTALL_PREFIX STREQUAL _TOV_UNCHOSEN_PREFIX))
  string(REGEX REPLACE "/+$" "" _tov_prefix "${CMAKE_INSTALL_PREFIX}")
  set(_tov_bindir_default "${_tov_prefix}/bin/")
  set(_tov_libdir_default "${_tov_prefix}/lib/tov/")
  set(_tov_libexecdir_default "${_tov_prefix}/libexec/tov/")
endif()
foreach(_dir bindir libdir libexecdir)
  if(DEFINED CACHE{install_${_dir}} AND DEFINED CACHE{_TOV_DERIVED_install_${_dir}}
     AND "$CACHE{install_${_dir}}" STREQUAL "$CACHE{_TOV_DERIVED_install_${_dir}}"
     AND NOT "$CACHE{install_${_dir}}" STREQUAL "${_tov_${_dir}_default}")
    message(STATUS "install_${_dir} follows the install prefix: ${_tov_${_dir}_default}")
    set_property(CACHE install_${_dir} PROPERTY VALUE "${_tov_${_dir}_default}")
    unset(install_${_dir})
  endif()
  set(_TOV_DERIVED_install_${_dir} "${_tov_${_dir}_default}" CACHE INTERNAL "Value install_${_dir} got from the prefix")
endforeach()

set(build_target_triple "mips64-linux-qel" CACHE STRING "Target triple of the toolchain the wrappers serve")
set(build_target_version "12" CACHE STRING "Version directory under the library and libexec prefixes")
set(install_bindir "${_tov_bindir_default}" CACHE STRING "Configured directory of the wrappers (reference point for relocation); ends in /")
set(install_libdir "${_tov_libdir_default}" CACHE STRING "Configured library prefix; ends in /")
set(install_libexecdir "${_tov_libexecdir_default}" CACHE STRING "Configured libexec prefix; ends in /")
set(tooldir_offset "../../../../" CACHE STRING "Path from the versioned library directory up to the installation root; ends in /")
set(lto_plugin_file "tov-lto-plugin.so" CACHE STRING "File name of the LTO plugin passed with --plugin")

foreach(_dir install_bindir install_libdir install_libexecdir tooldir_offset)
  if(NOT "${${_dir}}" MATCHES "/$")
    message(FATAL_ERROR "${_dir} must end in \"/\" (got \"${${_dir}}\"): "
                        "directory settings are joined to names without a separator.")
  endif()
endforeach()
foreach(_name build_target_triple build_target_version lto_plugin_file)
  if("${${_name}}" STREQUAL "")
    message(FATAL_ERROR "${_name} must not be empty.")
  endif()
  if("${${_name}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${_name} must not contain quotes or backslashes (got \"${${_name}}\").")
  endif()
endforeach()
foreach(_dir install_bindir install_libdir install_libexecdir tooldir_offset)
  if("${${_dir}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${_dir} must not contain quotes or backslashes (got \"${${_dir}}\").")
  endif()
endforeach()
