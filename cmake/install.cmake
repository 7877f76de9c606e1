# Installation: the wrappers and the directories they look in, laid out as the
# build-time settings say, so that an installed tree finds itself without
# relocation and keeps working when moved; the libraries with an exported
# CMake package; optional links to an existing plugin and tools.
include(CMakePackageConfigHelpers)

set(TOV_INSTALL_PLUGIN "" CACHE FILEPATH
    "Plugin file to link into the installed tree as ${lto_plugin_file} (e.g. an LLVMgold.so)")
set(TOV_INSTALL_TOOLS_PREFIX "" CACHE STRING
    "Path prefix of existing tools to link into the installed tool directory as ar, ranlib and nm (e.g. /usr/bin/mips64-linux-gnuabi64-)")

set(TOV_RELOCATABLE_PC OFF CACHE BOOL
    "Write tov.pc relative to its own directory (\${pcfiledir}) in every installation; archives made by cpack (TGZ, TXZ, ZIP ...) always get it")

# Which files of an installation into the Debian package's prefix belong to
# other packages already: a target tool directory or plugin directory that
# dpkg knows (binutils' own /usr/<triple>/bin/ when tov is configured for a
# triple whose tools are installed). The package then ships nothing there.
find_program(TOV_DPKG dpkg)
# Sets `out` to the packages that own the directory `rel` below the
# package's prefix, and warns that the package leaves out `what` there.
function(_tov_package_dir_owner out rel what)
  set(${out} "" PARENT_SCOPE)
  if(NOT TOV_DPKG)
    return()
  endif()
  cmake_path(SET dir NORMALIZE "${TOV_PACKAGE_PREFIX}/${rel}")
  string(REGEX REPLACE "/$" "" dir "${dir}")
  execute_process(COMMAND ${TOV_DPKG} -S "${dir}" OUTPUT_VARIABLE text
                  ERROR_QUIET RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  # Lines "pkg1, pkg2:arch: path", and "diversion by ..." lines to pass over.
  string(REGEX MATCH "(^|\n)[^/\n]+: /" line "${text}")
  if(NOT rc EQUAL 0 OR NOT line MATCHES "([^/\n]+): /$")
    return()
  endif()
  string(REGEX REPLACE ":[^ ,]+" "" owners "${CMAKE_MATCH_1}")  # no architectures
  if(NOT owners MATCHES "^diversion ")
    message(WARNING "${dir} belongs to the Debian package(s) ${owners}: so that it never "
                    "overwrites their files, the tov package (cpack -G DEB) ships ${what}.")
    set(${out} "${owners}" PARENT_SCOPE)
  endif()
endfunction()
set(_tov_package_tooldir_owner "")
if(NOT TOV_REL_tooldir MATCHES "^\\.\\./")
  _tov_package_dir_owner(_tov_package_tooldir_owner "${TOV_REL_tooldir}"
    "no ar, ranlib or nm there and no links to them; its wrappers use the tools found there")
endif()
_tov_package_dir_owner(_tov_package_plugindir_owner "${TOV_REL_versioned_libexecdir}" "no plugin link there")

# cpack reads this file once for each generator before it runs the install
# rules, in its own process: the rules learn which generator they install
# for from the environment.
configure_file(cmake/package/cpack_project.cmake.in "${PROJECT_BINARY_DIR}/package/cpack_project.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/package/cpack_project.cmake")
# The generators that make archives to be unpacked anywhere.
set(_tov_archive_generators 7Z STGZ TBZ2 TGZ TXZ TZ TZST ZIP)

# The wrappers themselves are installed by src/driver, beside their targets.
# The directories the wrappers look in, created even when empty: path
# resolution of the tool directory walks through the versioned library one.
install(DIRECTORY DESTINATION "${TOV_REL_versioned_libdir}" COMPONENT wrappers)
install(DIRECTORY DESTINATION "${TOV_REL_versioned_libexecdir}" COMPONENT wrappers)
if(NOT TOV_REL_tooldir MATCHES "^\\.\\./")
  if(_tov_package_tooldir_owner)
    install(CODE "
      if(NOT \"\$ENV{TOV_CPACK_GENERATOR}\" STREQUAL \"DEB\")
        file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TOV_REL_tooldir}\")
      endif()
    " COMPONENT wrappers)
  else()
    install(DIRECTORY DESTINATION "${TOV_REL_tooldir}" COMPONENT wrappers)
  endif()
endif()

# Links to the plugin and the tools, only where nothing is yet
# (cmake/install_links.cmake).
if(TOV_INSTALL_PLUGIN OR TOV_INSTALL_TOOLS_PREFIX)
  install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/install_links.cmake\")" COMPONENT wrappers)
endif()
if(TOV_INSTALL_PLUGIN)
  install(CODE "tov_install_links(DIR \"${TOV_REL_versioned_libexecdir}\" WHAT \"the plugin\"
    PACKAGE_OWNER \"${_tov_package_plugindir_owner}\"
    LINKS \"${lto_plugin_file}\" \"${TOV_INSTALL_PLUGIN}\")" COMPONENT wrappers)
endif()
if(TOV_INSTALL_TOOLS_PREFIX)
  set(_tov_tool_links "")
  foreach(_tool ar ranlib nm)
    string(APPEND _tov_tool_links " ${_tool} \"${TOV_INSTALL_TOOLS_PREFIX}${_tool}\"")
  endforeach()
  install(CODE "tov_install_links(DIR \"${TOV_REL_tooldir}\" WHAT \"ar, ranlib and nm\"
    PACKAGE_OWNER \"${_tov_package_tooldir_owner}\" LINKS ${_tov_tool_links})" COMPONENT wrappers)
endif()

# A tree that is not wired says so when installed: the wrappers in it cannot
# work until the plugin and the tools are put where they look.
set(_tov_unwired "")
if(NOT TOV_INSTALL_PLUGIN)
  list(APPEND _tov_unwired "the plugin ${lto_plugin_file} is expected in <prefix>/${TOV_REL_versioned_libexecdir} (TOV_INSTALL_PLUGIN)")
endif()
if(NOT TOV_INSTALL_TOOLS_PREFIX)
  list(APPEND _tov_unwired "ar, ranlib and nm are expected in <prefix>/${TOV_REL_tooldir} or as ${build_target_triple}-ar, -ranlib and -nm along PATH (TOV_INSTALL_TOOLS_PREFIX)")
endif()
if(_tov_unwired)
  if(NOT TOV_INSTALL_PLUGIN AND NOT TOV_INSTALL_TOOLS_PREFIX)
    set(_tov_which "neither TOV_INSTALL_PLUGIN nor TOV_INSTALL_TOOLS_PREFIX was given")
  elseif(NOT TOV_INSTALL_PLUGIN)
    set(_tov_which "TOV_INSTALL_PLUGIN was not given")
  else()
    set(_tov_which "TOV_INSTALL_TOOLS_PREFIX was not given")
  endif()
  list(JOIN _tov_unwired ";\n  " _tov_unwired)
  # Packed into an archive by cpack, the tree is installed into a staging
  # directory first: the message names the places inside the archive's top
  # directory, <root>, wherever it will be unpacked.
  install(CODE "
    set(_archive_generators ${_tov_archive_generators})
    list(FIND _archive_generators \"\$ENV{TOV_CPACK_GENERATOR}\" _archive)
    if(_archive GREATER -1)
      set(_root \"<root>\")
      set(_where \" (<root>: the archive's top directory, where it is unpacked)\")
    else()
      set(_root \"\${CMAKE_INSTALL_PREFIX}\")
      set(_where \"\")
    endif()
    string(REPLACE \"<prefix>\" \"\${_root}\" _what \"${_tov_unwired}\")
    message(WARNING \"This tov tree is not wired to a toolchain: ${_tov_which} when the build was \"
                    \"configured (both are options of the configure step, given with -D), so nothing \"
                    \"was linked in. Until the files are put there, the wrappers cannot run\${_where}:\\n  \${_what}.\")
  " COMPONENT wrappers)
endif()

# The libraries for other projects: find_package(tov CONFIG) gives
# tov::support, tov::search and tov::pex; pkg-config gives tov. Each library
# declares its public headers as a HEADERS file set based at src/, so they
# land in <includedir>/tov/<subsystem>/ and are reached as <tov/pex/pex.h>.
set_target_properties(tov_support PROPERTIES EXPORT_NAME support)
set_target_properties(tov_search PROPERTIES EXPORT_NAME search)
set_target_properties(tov_pex PROPERTIES EXPORT_NAME pex)
set(_tov_libraries tov_support tov_search tov_pex)
foreach(_lib IN LISTS _tov_libraries)
  target_include_directories(${_lib} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
install(TARGETS ${_tov_libraries} EXPORT tovTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
        FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/tov" COMPONENT development)
install(EXPORT tovTargets NAMESPACE tov:: DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/tov"
        COMPONENT development)
configure_package_config_file(cmake/tovConfig.cmake.in "${PROJECT_BINARY_DIR}/tovConfig.cmake"
                              INSTALL_DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/tov")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/tovConfigVersion.cmake"
                                 COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/tovConfig.cmake" "${PROJECT_BINARY_DIR}/tovConfigVersion.cmake"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/tov" COMPONENT development)

# The path from an installed directory back up to the installation root
# ("../.." for share/tov), for files that find the tree from where they lie.
function(_tov_path_to_root out dir)
  if(IS_ABSOLUTE "${dir}")
    message(FATAL_ERROR "${dir}: the integration files of a relocatable tree need installation "
                        "directories relative to the prefix (CMAKE_INSTALL_DATADIR, CMAKE_INSTALL_LIBDIR).")
  endif()
  file(RELATIVE_PATH rel "/tov-root/${dir}" "/tov-root")
  string(REGEX REPLACE "/$" "" rel "${rel}")
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

# pkg-config: tov.pc names its prefix, written at install time. A tree
# installed at a fixed place carries that place itself, so that pkg-config
# knows /usr/include and /usr/lib for the system directories they are; an
# archive that may be unpacked anywhere (a cpack archive generator, or
# TOV_RELOCATABLE_PC) finds it from the file's own directory instead.
_tov_path_to_root(TOV_PC_TO_ROOT "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
foreach(_kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_kind}}")
    set(TOV_PC_${_kind} "${CMAKE_INSTALL_${_kind}}")
  else()
    set(TOV_PC_${_kind} "\${prefix}/${CMAKE_INSTALL_${_kind}}")
  endif()
endforeach()
set(TOV_PC_PREFIX "@TOV_PC_PREFIX@")  # filled in at install time
configure_file(cmake/integration/tov.pc.in "${PROJECT_BINARY_DIR}/integration/tov.pc.in" @ONLY)
install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/install_text.cmake\")" COMPONENT development)
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/integration/tov.pc.in\" _text)
  set(_archive_generators ${_tov_archive_generators})
  list(FIND _archive_generators \"\$ENV{TOV_CPACK_GENERATOR}\" _archive)
  set(_relocatable \"${TOV_RELOCATABLE_PC}\")
  if(_relocatable OR _archive GREATER -1)
    set(_prefix \"\\\${pcfiledir}/${TOV_PC_TO_ROOT}\")
  else()
    string(REGEX REPLACE \"/+\$\" \"\" _prefix \"\${CMAKE_INSTALL_PREFIX}\")
  endif()
  string(REPLACE \"@TOV_PC_PREFIX@\" \"\${_prefix}\" _text \"\${_text}\")
  message(STATUS \"tov.pc: prefix=\${_prefix}\")
  tov_install_text(SOURCE \"${PROJECT_BINARY_DIR}/integration/installed/tov.pc\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TEXT \"\${_text}\")
" COMPONENT development)

# Build-system settings that point ar, ranlib and nm at the wrappers: a CMake
# file found from its own location, and a Meson machine-file fragment whose
# one root line is written at install time with the final prefix (Meson's
# machine files have no way to name their own directory).
set(TOV_TRIPLE "${build_target_triple}")
set(TOV_DATADIR "${CMAKE_INSTALL_DATADIR}/tov")
set(TOV_BINDIR "${TOV_REL_install_bindir}")
_tov_path_to_root(TOV_DATADIR_TO_ROOT "${TOV_DATADIR}")
configure_file(cmake/integration/tools.cmake.in
               "${PROJECT_BINARY_DIR}/integration/${build_target_triple}.cmake" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/integration/${build_target_triple}.cmake"
        DESTINATION "${TOV_DATADIR}" COMPONENT wrappers)
string(REGEX REPLACE "/$" "" TOV_BINDIR_MESON "${TOV_BINDIR}")
set(TOV_BINDIR_MESON "'${TOV_BINDIR_MESON}'")
set(TOV_ROOT "@TOV_ROOT@")  # filled in at install time
configure_file(cmake/integration/tools.ini.in
               "${PROJECT_BINARY_DIR}/integration/${build_target_triple}.ini.in" @ONLY)
install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/install_text.cmake\")" COMPONENT wrappers)
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/integration/${build_target_triple}.ini.in\" _text)
  string(REGEX REPLACE \"/+\$\" \"\" _root \"\${CMAKE_INSTALL_PREFIX}\")
  if(_root STREQUAL \"\")
    set(_root /)
  endif()
  string(REPLACE \"\\\\\" \"\\\\\\\\\" _quoted \"\${_root}\")
  string(REPLACE \"'\" \"\\\\'\" _quoted \"\${_quoted}\")
  string(REPLACE \"@TOV_ROOT@\" \"\${_quoted}\" _text \"\${_text}\")
  message(STATUS \"${build_target_triple}.ini: tov_root = '\${_root}'\")
  tov_install_text(SOURCE \"${PROJECT_BINARY_DIR}/integration/installed/${build_target_triple}.ini\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${TOV_DATADIR}\" TEXT \"\${_text}\")
" COMPONENT wrappers)

# A Debian package of the whole installation: cpack -G DEB in the build dir.
set(CPACK_PACKAGE_NAME "tov")
set(CPACK_PACKAGE_VENDOR "tov")
set(TOV_PACKAGE_CONTACT "tov maintainers <maintainers@tov.example.org>" CACHE STRING
    "Maintainer of the Debian package, also named in its changelog")
set(CPACK_PACKAGE_CONTACT "${TOV_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "LTO plugin wrappers for a cross toolchain's ar, ranlib and nm")
# The extended description, in lines of at most 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "tov-ar, tov-ranlib and tov-nm find the ${build_target_triple} tools and the LTO"
  "plugin relative to their own installation and run the tool with --plugin in"
  "front of the arguments. Also holds the static libraries and headers of the"
  "prefix-list, relocation and process-execution libraries, and settings files"
  "for CMake, Meson and pkg-config.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${TOV_PACKAGE_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Debian's policy: a copyright file and a compressed changelog in the
# package's documentation directory, stripped programs (build with
# -DCMAKE_BUILD_TYPE=Release for packaging).
configure_file(cmake/package/changelog.in "${PROJECT_BINARY_DIR}/package/changelog" @ONLY)
add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/package/changelog.gz"
                   COMMAND gzip -9nc "${PROJECT_BINARY_DIR}/package/changelog"
                           > "${PROJECT_BINARY_DIR}/package/changelog.gz"
                   DEPENDS "${PROJECT_BINARY_DIR}/package/changelog" VERBATIM)
add_custom_target(tov_package_changelog ALL DEPENDS "${PROJECT_BINARY_DIR}/package/changelog.gz")
install(FILES cmake/package/copyright "${PROJECT_BINARY_DIR}/package/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT wrappers)
set(CPACK_STRIP_FILES ON)

# Depends: the C library (from dpkg-shlibdeps), and the packages that hold
# the plugin and the tools the tree is wired to, found with dpkg -S when the
# package is configured, or given as TOV_PACKAGE_DEPENDS.
set(TOV_PACKAGE_DEPENDS "" CACHE STRING
    "Packages the Debian package depends on besides the C library (empty: those owning the wired plugin and tools, by dpkg -S)")
set(_tov_depends "${TOV_PACKAGE_DEPENDS}")
if(_tov_depends STREQUAL "")
  set(_tov_wired_files "")
  if(TOV_INSTALL_PLUGIN)
    list(APPEND _tov_wired_files "${TOV_INSTALL_PLUGIN}")
  endif()
  if(TOV_INSTALL_TOOLS_PREFIX)
    foreach(_tool ar ranlib nm)
      list(APPEND _tov_wired_files "${TOV_INSTALL_TOOLS_PREFIX}${_tool}")
    endforeach()
  endif()
  set(_tov_owners "")
  foreach(_file IN LISTS _tov_wired_files)
    set(_owner "")
    if(TOV_DPKG)
      # dpkg knows a file by the path its package installed, which may be
      # the link's or its target's.
      file(REAL_PATH "${_file}" _real)
      foreach(_path IN ITEMS "${_file}" "${_real}")
        execute_process(COMMAND ${TOV_DPKG} -S "${_path}" OUTPUT_VARIABLE _out
                        ERROR_QUIET RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(_rc EQUAL 0 AND _out MATCHES "^([^:, ]+)(:[^:, ]+)?: ")
          set(_owner "${CMAKE_MATCH_1}")
          break()
        endif()
      endforeach()
    endif()
    if(_owner STREQUAL "")
      message(STATUS "No Debian package owns ${_file}; the package will not depend on it "
                     "(TOV_PACKAGE_DEPENDS names dependencies by hand)")
    else()
      list(APPEND _tov_owners "${_owner}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _tov_owners)
  list(JOIN _tov_owners ", " _tov_depends)
endif()
find_program(TOV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TOV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_tov_depends}")
elseif(_tov_depends STREQUAL "")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, ${_tov_depends}")
endif()
include(CPack)
