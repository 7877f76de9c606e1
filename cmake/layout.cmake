# Where an installation puts things, relative to its prefix, as the
# build-time settings lay them out; shared by the install rules and the
# manual pages.
include(GNUInstallDirs)

# The prefix of the Debian package (cpack -G DEB).
set(TOV_PACKAGE_PREFIX "/usr")

# The three configured directories share a root (/usr/ by default); below the
# install prefix they keep their places relative to that root, which is what
# relocation relies on.
function(_tov_common_root out)
  set(common "")
  set(first TRUE)
  foreach(dir IN LISTS ARGN)
    string(REGEX MATCHALL "[^/]+/" parts "${dir}")
    if(first)
      set(common_parts ${parts})
      set(first FALSE)
    else()
      set(kept "")
      list(LENGTH common_parts n1)
      list(LENGTH parts n2)
      set(i 0)
      while(i LESS n1 AND i LESS n2)
        list(GET common_parts ${i} a)
        list(GET parts ${i} b)
        if(NOT a STREQUAL b)
          break()
        endif()
        list(APPEND kept ${a})
        math(EXPR i "${i} + 1")
      endwhile()
      set(common_parts ${kept})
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
