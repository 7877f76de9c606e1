# Installs the wrappers component of a build into a fresh prefix: the
# installation tree that the end-to-end tests and scripts copy, laid out by
# the install rules themselves. It starts with neither plugin nor tools (a
# build configured to link real ones in has them taken out again).
#   cmake -DBUILD=<build dir> -DPREFIX=<prefix> -DPLUGIN=<rel path> -DTOOLDIR=<rel dir> -P install_tree.cmake
file(REMOVE_RECURSE "${PREFIX}")
set(ENV{DESTDIR} "")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --component wrappers --prefix "${PREFIX}"
                OUTPUT_VARIABLE _out ERROR_VARIABLE _out RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cmake --install of the wrappers into ${PREFIX} failed:\n${_out}")
endif()
file(REMOVE "${PREFIX}/${PLUGIN}" "${PREFIX}/${TOOLDIR}ar" "${PREFIX}/${TOOLDIR}ranlib" "${PREFIX}/${TOOLDIR}nm")
