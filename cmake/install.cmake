# Installation: the wrappers and the directories they look in, laid out as the
# build-time settings say, so that an installed tree finds itself without
# relocation and keeps working when moved; the libraries with an exported
# CMake package; optional links to an existing plugin and tools.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOV_INSTALL_PLUGIN "" CACHE FILEPATH
    "Plugin file to link into the installed tree as ${lto_plugin_file} (e.g. an LLVMgold.so)")
set(TOV_INSTALL_TOOLS_PREFIX "" CACHE STRING
    "Path prefix of existing tools to link into the installed tool directory as ar, ranlib and nm (e.g. /usr/bin/mips64-linux-gnuabi64-)")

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

install(TARGETS ${TOV_WRAPPER_TARGETS} RUNTIME DESTINATION "${TOV_REL_install_bindir}" COMPONENT wrappers)
# The directories the wrappers look in, created even when empty: path
# resolution of the tool directory walks through the versioned library one.
install(DIRECTORY DESTINATION "${TOV_REL_versioned_libdir}" COMPONENT wrappers)
install(DIRECTORY DESTINATION "${TOV_REL_versioned_libexecdir}" COMPONENT wrappers)
if(NOT TOV_REL_tooldir MATCHES "^\\.\\./")
  install(DIRECTORY DESTINATION "${TOV_REL_tooldir}" COMPONENT wrappers)
endif()

if(TOV_INSTALL_PLUGIN)
  install(CODE "
    set(_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TOV_REL_versioned_libexecdir}\")
    file(MAKE_DIRECTORY \"\${_dir}\")
    file(REMOVE \"\${_dir}${lto_plugin_file}\")
    file(CREATE_LINK \"${TOV_INSTALL_PLUGIN}\" \"\${_dir}${lto_plugin_file}\" SYMBOLIC)
    message(STATUS \"Linking: \${_dir}${lto_plugin_file} -> ${TOV_INSTALL_PLUGIN}\")
  " COMPONENT wrappers)
endif()
if(TOV_INSTALL_TOOLS_PREFIX)
  foreach(_tool ar ranlib nm)
    install(CODE "
      set(_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TOV_REL_tooldir}\")
      file(MAKE_DIRECTORY \"\${_dir}\")
      file(REMOVE \"\${_dir}${_tool}\")
      file(CREATE_LINK \"${TOV_INSTALL_TOOLS_PREFIX}${_tool}\" \"\${_dir}${_tool}\" SYMBOLIC)
      message(STATUS \"Linking: \${_dir}${_tool} -> ${TOV_INSTALL_TOOLS_PREFIX}${_tool}\")
    " COMPONENT wrappers)
  endforeach()
endif()

# The libraries for other projects: find_package(tov CONFIG) gives
# tov::support, tov::search and tov::pex, whose headers are reached as
# <tov/pex/pex.h>, <tov/pex/process.h>, ... The back-end header stays private.
set_target_properties(tov_support PROPERTIES EXPORT_NAME support)
set_target_properties(tov_search PROPERTIES EXPORT_NAME search)
set_target_properties(tov_pex PROPERTIES EXPORT_NAME pex)
install(TARGETS tov_support tov_search tov_pex EXPORT tovTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development)
set(_tov_include "${CMAKE_INSTALL_INCLUDEDIR}/tov")
install(FILES src/support/xalloc.h src/support/concat.h src/support/tempfile.h
        DESTINATION "${_tov_include}/support" COMPONENT development)
install(FILES src/search/prefix_list.h src/search/relocate.h
        DESTINATION "${_tov_include}/search" COMPONENT development)
install(FILES src/pex/pex.h src/pex/process.h DESTINATION "${_tov_include}/pex" COMPONENT development)
install(EXPORT tovTargets NAMESPACE tov:: DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/tov"
        COMPONENT development)
configure_package_config_file(cmake/tovConfig.cmake.in "${PROJECT_BINARY_DIR}/tovConfig.cmake"
                              INSTALL_DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/tov")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/tovConfigVersion.cmake"
                                 COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/tovConfig.cmake" "${PROJECT_BINARY_DIR}/tovConfigVersion.cmake"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/tov" COMPONENT development)

# A Debian package of the whole installation: cpack -G DEB in the build dir.
set(CPACK_PACKAGE_NAME "tov")
set(CPACK_PACKAGE_VENDOR "tov")
set(CPACK_PACKAGE_CONTACT "tov maintainers <tov@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "LTO plugin wrappers for a cross toolchain's ar, ranlib and nm")
set(CPACK_PACKAGE_DESCRIPTION
    "tov-ar, tov-ranlib and tov-nm find the ${build_target_triple} tools and the LTO plugin relative to their own installation and run the tool with --plugin in front of the arguments. Also holds the static libraries and headers of the prefix-list, relocation and process-execution libraries.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
find_program(TOV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TOV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
endif()
include(CPack)
