# The library's code is compiled once into object libraries; the static velmora_core (tests,
# fuzz targets, benchmarks) and the shared velmoraamp are both made of the objects of every
# library on one list, the global property VELMORA_OBJECT_LIBRARIES.
#
# velmora_object_library(<name> SOURCES <file>...)
#   Makes the object library <name> of a part of the library from its sources: the public
#   headers and src/ on its include path, VELMORA_BUILDING_LIBRARY defined (so the exports
#   are visible), the project's warnings, linked to velmora_vmu (utilities, platform layer,
#   Boost, threads); and puts it on the list. A subsystem folder of src/ calls it once in its
#   CMakeLists.txt and src/CMakeLists.txt adds the folder with one add_subdirectory line.
function(velmora_object_library name)
  cmake_parse_arguments(L "" "" "SOURCES" ${ARGN})
  if(L_UNPARSED_ARGUMENTS OR NOT L_SOURCES)
    message(FATAL_ERROR "velmora_object_library(${name} SOURCES <file>...): "
                        "sources missing or unexpected arguments '${L_UNPARSED_ARGUMENTS}'")
  endif()
  add_library(${name} OBJECT ${L_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE VELMORA_BUILDING_LIBRARY)
  target_link_libraries(${name} PUBLIC velmora_vmu PRIVATE velmora_warnings)
  set_property(GLOBAL APPEND PROPERTY VELMORA_OBJECT_LIBRARIES ${name})
endfunction()

# velmora_instrumented_copy(<name>)
#   The fuzz targets' copy of the object library <name>: the same sources, include paths,
#   definitions, options and dependencies, compiled with libFuzzer's coverage instrumentation
#   (-fsanitize=fuzzer-no-link) so that the fuzzer steers its inputs by the library's code. The
#   tests and the shared library keep the plain objects: the instrumentation costs every
#   comparison a call. Made after <name> is complete; puts <name>_fuzz on the list
#   VELMORA_FUZZ_OBJECT_LIBRARIES.
function(velmora_instrumented_copy name)
  get_target_property(dir ${name} SOURCE_DIR)
  get_target_property(sources ${name} SOURCES)
  set(absolute)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}")
    list(APPEND absolute "${source}")
  endforeach()
  add_library(${name}_fuzz OBJECT ${absolute})
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_LIBRARIES
                   INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
                   INTERFACE_LINK_LIBRARIES)
    get_target_property(value ${name} ${property})
    if(value)
      set_property(TARGET ${name}_fuzz PROPERTY ${property} "${value}")
    endif()
  endforeach()
  target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer-no-link)
  set_property(GLOBAL APPEND PROPERTY VELMORA_FUZZ_OBJECT_LIBRARIES ${name}_fuzz)
endfunction()
