# Where an installation puts things, relative to its prefix, as the
# build-time settings lay them out; shared by the install rules and the
# manual pages.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/common_prefix.cmake)

# The prefix of the Debian package (cpack -G DEB).
set(TOV_PACKAGE_PREFIX "/usr")

# The three configured directories share a root (/usr/ by default); below the
# install prefix they keep their places relative to that root, which is what
# relocation relies on.
function(_tov_common_root out)
  set(first TRUE)
  foreach(dir IN LISTS ARGN)
    string(REGEX MATCHALL "[^/]+/" parts "${dir}")
    if(first)
      set(common_parts ${parts})
      set(first FALSE)
    else()
      tov_common_prefix_length(n "${common_parts}" "${parts}")
      if(n EQUAL 0)
        set(common_parts "")
      else()
        list(SUBLIST common_parts 0 ${n} common_parts)
      endif()
    endif()
  endforeach()
  string(JOIN "" common ${common_parts})
  set(${out} "/${common}" PARENT_SCOPE)
endfunction()

_tov_common_root(_tov_root "${install_bindir}" "${install_libdir}" "${install_libexecdir}")
foreach(_dir install_bindir install_libdir install_libexecdir)
  string(LENGTH "${_tov_root}" _len)
  string(SUBSTRING "${${_dir}}" ${_len} -1 _rel)
  set(TOV_REL_${_dir} "${_rel}")
endforeach()
set(TOV_REL_versioned_libdir "${TOV_REL_install_libdir}${build_target_triple}/${build_target_version}/")
set(TOV_REL_versioned_libexecdir "${TOV_REL_install_libexecdir}${build_target_triple}/${build_target_version}/")
cmake_path(SET TOV_REL_tooldir NORMALIZE
           "${TOV_REL_versioned_libdir}${tooldir_offset}${build_target_triple}/bin/")

set(TOV_CONFIGURED_ROOT "${_tov_root}")

# The same layout for scripts and tests that put files into an installed
# tree (a plugin, the tools): sourced by sh as <build>/tov-layout.sh.
set(_tov_layout "# The installation layout of this build, relative to the install prefix.\n")
foreach(_pair
    "tov_triple|${build_target_triple}" "tov_version|${build_target_version}"
    "tov_plugin_file|${lto_plugin_file}" "tov_rel_bindir|${TOV_REL_install_bindir}"
    "tov_rel_versioned_libdir|${TOV_REL_versioned_libdir}"
    "tov_rel_versioned_libexecdir|${TOV_REL_versioned_libexecdir}"
    "tov_rel_tooldir|${TOV_REL_tooldir}")
  string(REPLACE "|" ";" _fields "${_pair}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _value)
  string(REPLACE "'" "'\\''" _value "${_value}")
  string(APPEND _tov_layout "${_name}='${_value}'\n")
endforeach()
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/tov-layout.sh" CONTENT "${_tov_layout}")
