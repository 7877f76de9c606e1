# The platform: Linux with the GNU C library. Every interface beyond POSIX
# that the code uses is checked here, at configure time, so that a C library
# or kernel headers without one end the configure step with a line naming
# what is missing, never with a compile error deep in a source file. The
# results are written to <build>/generated/platform.h (from
# cmake/platform.h.in), which the sources that use them include as
# "platform.h" through the tov_platform target. What a missing optional
# interface costs is said at each check.
include(CheckCXXSymbolExists)
include(CheckIncludeFileCXX)

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  message(FATAL_ERROR "tov runs on Linux only (the target system is ${CMAKE_SYSTEM_NAME}): "
                      "its process library uses vfork, pipe2, prctl and the process descriptors of Linux.")
endif()

# The checks compile C++ as the sources do (the C++ compilers define
# _GNU_SOURCE on Linux, which the extensions below need in C). Each check
# links a program, as CMake's own compiler checks do: a static library would
# be made by the host's ar, which loads every plugin of the system's plugin
# folder when started without --plugin. A GCC configuration keeps GCC's LTO
# plugin out of these links as out of CMake's own checks, with
# -fno-use-linker-plugin in its flags (see README).
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
set(CMAKE_REQUIRED_QUIET ON)
set(_tov_saved_try_compile_type "${CMAKE_TRY_COMPILE_TARGET_TYPE}")
set(CMAKE_TRY_COMPILE_TARGET_TYPE EXECUTABLE)

# Required: without any of these the project does not build.
#   symbol | header | what uses it
set(_tov_required
  "strerrordesc_np|string.h|the process library's child names a failed exec's error without locale, lock or allocation (glibc 2.32)"
  "vfork|unistd.h|the process library starts every child with it"
  "pipe2|unistd.h|every pipe of the process library is close-on-exec from its creation"
  "F_DUPFD_CLOEXEC|fcntl.h|the process library moves its descriptors above 0, 1 and 2"
  "wait4|sys/wait.h|the processor times of a stage waited for by its pid"
  "prctl|sys/prctl.h|PEX_DIE_WITH_PARENT (the wrappers' tool dies with its wrapper)"
  "PR_SET_PDEATHSIG|sys/prctl.h|PEX_DIE_WITH_PARENT (the wrappers' tool dies with its wrapper)"
  "mkostemps|stdlib.h|temporary files are made close-on-exec from their creation"
  "sbrk|unistd.h|the out-of-memory report's total of allocated memory")
set(_tov_missing "")
foreach(_entry IN LISTS _tov_required)
  string(REPLACE "|" ";" _fields "${_entry}")
  list(GET _fields 0 _symbol)
  list(GET _fields 1 _header)
  list(GET _fields 2 _why)
  string(TOUPPER "TOV_CHECK_${_symbol}" _var)
  check_cxx_symbol_exists(${_symbol} ${_header} ${_var})
  if(NOT ${_var})
    list(APPEND _tov_missing "  ${_symbol} (<${_header}>): ${_why}")
  endif()
endforeach()
if(_tov_missing)
  list(JOIN _tov_missing "\n" _tov_missing)
  message(FATAL_ERROR "The C library lacks what tov needs (Linux with glibc 2.32 or later):\n${_tov_missing}")
endif()

# Optional, each with its fallback.
# Process descriptors: the system-call numbers of pidfd_open,
# pidfd_send_signal and waitid (the back end makes these three calls through
# syscall(), see src/pex/pex_unix.cpp), P_PIDFD, and the kernel's own long
# for the resource usage that waitid reports. Without them every stage is
# held by its pid, as on a kernel older than 5.3.
check_cxx_symbol_exists(SYS_pidfd_open sys/syscall.h TOV_CHECK_SYS_PIDFD_OPEN)
check_cxx_symbol_exists(SYS_pidfd_send_signal sys/syscall.h TOV_CHECK_SYS_PIDFD_SEND_SIGNAL)
check_cxx_symbol_exists(SYS_waitid sys/syscall.h TOV_CHECK_SYS_WAITID)
check_include_file_cxx(asm/posix_types.h TOV_CHECK_ASM_POSIX_TYPES_H)
if(TOV_CHECK_SYS_PIDFD_OPEN AND TOV_CHECK_SYS_PIDFD_SEND_SIGNAL AND TOV_CHECK_SYS_WAITID
   AND TOV_CHECK_ASM_POSIX_TYPES_H)
  set(TOV_HAVE_PIDFD 1)
else()
  set(TOV_HAVE_PIDFD 0)
  message(STATUS "No process descriptors (SYS_pidfd_open, SYS_pidfd_send_signal, SYS_waitid or "
                 "<asm/posix_types.h> missing): stages are held by their pid")
endif()
# waitid through syscall(), which also reports the resource usage; else the
# C library's waitid.
set(TOV_HAVE_SYS_WAITID 0)
if(TOV_CHECK_SYS_WAITID)
  set(TOV_HAVE_SYS_WAITID 1)
endif()
# A larger pipe for the C++ face's input and output: without it the pipe
# keeps the kernel's default size.
check_cxx_symbol_exists(F_SETPIPE_SZ fcntl.h TOV_CHECK_F_SETPIPE_SZ)
set(TOV_HAVE_F_SETPIPE_SZ 0)
if(TOV_CHECK_F_SETPIPE_SZ)
  set(TOV_HAVE_F_SETPIPE_SZ 1)
endif()
# The program's own name for the C++ face's pipelines: without it they are
# named "tov".
check_cxx_symbol_exists(program_invocation_short_name errno.h TOV_CHECK_PROGRAM_INVOCATION_SHORT_NAME)
set(TOV_HAVE_PROGRAM_INVOCATION_SHORT_NAME 0)
if(TOV_CHECK_PROGRAM_INVOCATION_SHORT_NAME)
  set(TOV_HAVE_PROGRAM_INVOCATION_SHORT_NAME 1)
endif()

# The tests close every descriptor above 2 in their children with one call.
if(TOV_BUILD_TESTS)
  check_cxx_symbol_exists(close_range unistd.h TOV_CHECK_CLOSE_RANGE)
  if(NOT TOV_CHECK_CLOSE_RANGE)
    message(FATAL_ERROR "The tests need close_range (<unistd.h>, glibc 2.34); "
                        "configure with -DTOV_BUILD_TESTS=OFF to build without them.")
  endif()
endif()

unset(CMAKE_REQUIRED_DEFINITIONS)
unset(CMAKE_REQUIRED_QUIET)
set(CMAKE_TRY_COMPILE_TARGET_TYPE "${_tov_saved_try_compile_type}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/platform.h.in ${PROJECT_BINARY_DIR}/generated/platform.h @ONLY)
add_library(tov_platform INTERFACE)
target_include_directories(tov_platform INTERFACE $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
