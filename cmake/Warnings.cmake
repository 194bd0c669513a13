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
