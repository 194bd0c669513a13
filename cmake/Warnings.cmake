# Warning flags for the project's own code, linked privately into every target.
add_library(velmora_warnings INTERFACE)
target_compile_options(velmora_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wnull-dereference -Wdouble-promotion
  -Wformat=2 -Wimplicit-fallthrough -Wswitch
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>)
# clang checks every member marked GUARDED_BY, and every REQUIRES and EXCLUDES, against the
# locks held at each use (the lock family of src/vmu/lock.h); g++ has no such analysis. The
# beta group adds the lock order of ACQUIRED_BEFORE/ACQUIRED_AFTER and reports lock
# expressions the analysis cannot resolve (an annotation that would check nothing).
target_compile_options(velmora_warnings INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-Wthread-safety -Wthread-safety-beta>)
if(VELMORA_WERROR)
  target_compile_options(velmora_warnings INTERFACE -Werror)
endif()
# The library's tables (model traits, property rows) name only the fields a row sets, with
# designated initializers; the others are zero, as the language says. Some g++ versions (12
# among them) report each field left out under -Wmissing-field-initializers (part of -Wextra)
# all the same, where clang says nothing; with such a compiler the warning is off for C++.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++20 -Werror=missing-field-initializers")
check_cxx_source_compiles([=[
struct Row { int a; int b; };
constexpr Row kRow{.a = 1};
int main() { return kRow.b; }
]=] VELMORA_DESIGNATED_INITIALIZERS_QUIET)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT VELMORA_DESIGNATED_INITIALIZERS_QUIET)
  target_compile_options(velmora_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
endif()
