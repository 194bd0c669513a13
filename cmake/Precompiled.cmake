# Precompiled headers: the standard library, Boost and GoogleTest headers that most of the
# library's and the suites' sources include are parsed once per build tree instead of once per
# source file. Only headers from outside the project go in, so a source still compiles the same
# with or without them; a build without them (VELMORA_PCH=OFF) shows a missing include.
#
# A precompiled header is only usable by a source compiled with the same options and the same
# definitions of the macros its headers test, so there is one for the library's objects
# (position-independent code), made by velmora_vmu and reused by every object library, and those
# of the test executables, each reused by the suites compiled as it is (tests/CMakeLists.txt); a
# fuzz build has one more, for the instrumented copies of the library's objects that the fuzz
# targets link.
#
# ccache cannot cache a source compiled with a precompiled header unless it is told to be sloppy
# about it, so a build tree with a compiler launcher leaves them off unless asked.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(velmora_pch_default OFF)
else()
  set(velmora_pch_default ON)
endif()
option(VELMORA_PCH "Precompile the common third-party headers" ${velmora_pch_default})

set(VELMORA_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <exception> <filesystem> <fstream> <functional>
  <limits> <map> <memory> <mutex> <optional> <set> <sstream> <stdexcept> <string>
  <string_view> <thread> <utility> <vector>)
# The Boost headers behind the library's locks, threads and register signals.
set(VELMORA_PCH_BOOST_HEADERS
  <boost/date_time/posix_time/posix_time_duration.hpp> <boost/signals2/signal.hpp>
  <boost/thread/condition_variable.hpp> <boost/thread/lock_types.hpp> <boost/thread/mutex.hpp>
  <boost/thread/recursive_mutex.hpp> <boost/thread/thread.hpp>)

# <out>: the headers, each for C++ sources only (the suites have C sources too).
function(velmora_cxx_pch_headers out)
  set(headers)
  foreach(h IN LISTS ARGN)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# The library's object libraries (the list VELMORA_OBJECT_LIBRARIES) share the first one's
# precompiled header.
function(velmora_precompile_library_headers)
  if(NOT VELMORA_PCH)
    return()
  endif()
  velmora_cxx_pch_headers(headers ${VELMORA_PCH_STD_HEADERS} ${VELMORA_PCH_BOOST_HEADERS})
  # The fuzz targets' instrumented copies (if any) are compiled with other options: they share
  # a header of their own.
  foreach(list VELMORA_OBJECT_LIBRARIES VELMORA_FUZZ_OBJECT_LIBRARIES)
    get_property(libs GLOBAL PROPERTY ${list})
    if(NOT libs)
      continue()
    endif()
    list(POP_FRONT libs first)
    target_precompile_headers(${first} PRIVATE ${headers})
    foreach(lib IN LISTS libs)
      target_precompile_headers(${lib} REUSE_FROM ${first})
    endforeach()
  endforeach()
endfunction()
