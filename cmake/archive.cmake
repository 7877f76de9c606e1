# Relocatable archives of the installation: cpack -G TXZ (or -G TGZ) in the
# build directory packs the tree the install rules lay out, rooted at the
# archive's top directory, for unpacking anywhere by anyone.
# The wrappers find their tree from where they are, the CMake file from its
# own place and the .pc file from ${pcfiledir}; what would name the packing
# machine is finished in the staged tree before it is packed
# (package/archive_finish.cmake.in). The plugin and the tools stay for the
# user to wire; links the build was configured to make are packed as they
# are, and named loudly when they leave the tree. cpack's
# per-generator settings (package/cpack_project.cmake.in, configured with
# the install rules) use the names set here.
set(TOV_MESON_FILE "${CMAKE_INSTALL_DATADIR}/tov/${build_target_triple}.ini")
set(TOV_ARCHIVE_NAME "tov-${PROJECT_VERSION}-${build_target_triple}-${CMAKE_SYSTEM_PROCESSOR}-linux")
configure_file(cmake/package/archive_finish.cmake.in "${PROJECT_BINARY_DIR}/package/archive_finish.cmake" @ONLY)
