# Binutils started without --plugin load every plugin in the system's plugin
# folder, whatever they are for. So that no build of tov starts ar or ranlib
# bare, its own static libraries are archived and indexed with an explicit
# plugin (LLVMgold.so when there is one; an empty setting keeps CMake's plain
# rules). Only for the binutils archiver: llvm-ar needs no plugin.
set(_tov_plugin_hints "")
file(GLOB _tov_llvm_dirs LIST_DIRECTORIES true /usr/lib/llvm-*/lib)
list(SORT _tov_llvm_dirs COMPARE NATURAL ORDER DESCENDING)
find_file(TOV_ARCHIVER_PLUGIN LLVMgold.so HINTS ${_tov_llvm_dirs}
          DOC "Plugin passed to ar and ranlib when tov's own static libraries are made")
if(TOV_ARCHIVER_PLUGIN AND NOT CMAKE_AR MATCHES "llvm-ar")
  foreach(_lang C CXX)
    set(CMAKE_${_lang}_ARCHIVE_CREATE
        "<CMAKE_AR> --plugin \"${TOV_ARCHIVER_PLUGIN}\" qc <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${_lang}_ARCHIVE_APPEND
        "<CMAKE_AR> --plugin \"${TOV_ARCHIVER_PLUGIN}\" q <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${_lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> --plugin \"${TOV_ARCHIVER_PLUGIN}\" <TARGET>")
  endforeach()
endif()
