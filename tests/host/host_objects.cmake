# Host builds of kernel and test sources, each compiled once per flag set and
# shared by every host test and benchmark that links it.
#
#   varno_host_flavor(<flavor> [INCLUDES <dirs>] [DEFINITIONS <defs>]
#                     [OPTIONS <options>] [LIBS <libs>] [PCH <headers>])
#
# names a base flag set: the include path, definitions, options and the
# libraries whose usage requirements (include paths, definitions) the sources
# compile with. PCH headers (e.g. <gtest/gtest.h> <vector>) are precompiled
# once per variant and put ahead of each of its sources, as if each source
# began by including them.
#
#   varno_host_objects(<out-var> FLAVOR <flavor> SOURCES <files>
#                      [INCLUDES <dirs>] [OPTIONS <options>])
#
# sets <out-var> to the objects of SOURCES ($<TARGET_OBJECTS:...>, in order,
# repeats dropped) for use as the sources of an archive or executable.
# INCLUDES go ahead of the flavor's include path, OPTIONS after its options;
# together with the flavor they make the variant. Each (source, variant) is an
# OBJECT library of its own, made by the first test that asks for it, so that
# building one test compiles only what it links.
include_guard(GLOBAL)

function(varno_host_flavor flavor)
  cmake_parse_arguments(F "" "" "INCLUDES;DEFINITIONS;OPTIONS;LIBS;PCH" ${ARGN})
  foreach(what INCLUDES DEFINITIONS OPTIONS LIBS PCH)
    set_property(GLOBAL PROPERTY VARNO_HOST_FLAVOR_${flavor}_${what} "${F_${what}}")
  endforeach()
  set_property(GLOBAL PROPERTY VARNO_HOST_FLAVOR_${flavor} TRUE)
endfunction()

# Sets out to whether src includes gtest, itself or through a header of its
# own directory (a test fixture).
function(varno_host_uses_gtest src out)
  set(gtest_include "^#include[ \t]*<gtest/gtest\\.h>")
  file(STRINGS ${src} uses LIMIT_COUNT 1 REGEX "${gtest_include}")
  if(NOT uses)
    get_filename_component(dir ${src} DIRECTORY)
    file(STRINGS ${src} locals REGEX "^#include[ \t]*\"[^\"/]+\"")
    foreach(line ${locals})
      string(REGEX REPLACE "^#include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      if(EXISTS ${dir}/${header})
        file(STRINGS ${dir}/${header} uses LIMIT_COUNT 1 REGEX "${gtest_include}")
        if(uses)
          break()
        endif()
      endif()
    endforeach()
  endif()
  if(uses)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# ccache neither caches nor looks up a compile that reads a precompiled
# header unless told that the header's macros and time stamps may be trusted.
function(varno_host_pch_launcher target)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endfunction()

function(varno_host_objects out)
  cmake_parse_arguments(O "" "FLAVOR" "SOURCES;INCLUDES;OPTIONS" ${ARGN})
  get_property(known GLOBAL PROPERTY VARNO_HOST_FLAVOR_${O_FLAVOR})
  if(NOT known)
    message(FATAL_ERROR "varno_host_objects: unknown flavor '${O_FLAVOR}'")
  endif()
  set(includes)
  foreach(dir ${O_INCLUDES})
    get_filename_component(dir ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND includes ${dir})
  endforeach()
  # The variant's name: the flavor alone, or the flavor and a digest of what
  # is added to it.
  set(variant ${O_FLAVOR})
  if(includes OR O_OPTIONS)
    string(MD5 digest "${includes}|${O_OPTIONS}")
    string(SUBSTRING ${digest} 0 8 digest)
    string(APPEND variant _${digest})
  endif()

  foreach(what INCLUDES DEFINITIONS OPTIONS LIBS PCH)
    get_property(f_${what} GLOBAL PROPERTY VARNO_HOST_FLAVOR_${O_FLAVOR}_${what})
  endforeach()
  # A variant's sources share one precompiled header, built by an object
  # library of its own with the variant's flags (a header precompiled with
  # other options would not be used).
  set(pch_lib ${variant}.pch)
  if(f_PCH AND NOT TARGET ${pch_lib})
    set(pch_src ${CMAKE_BINARY_DIR}/tests/host/gen/pch_empty.cpp)
    if(NOT EXISTS ${pch_src})
      file(WRITE ${pch_src} "/* The object that carries a precompiled header. */\n")
    endif()
    add_library(${pch_lib} OBJECT EXCLUDE_FROM_ALL ${pch_src})
    target_include_directories(${pch_lib} PRIVATE ${includes} ${f_INCLUDES})
    target_compile_definitions(${pch_lib} PRIVATE ${f_DEFINITIONS})
    target_compile_options(${pch_lib} PRIVATE ${f_OPTIONS} ${O_OPTIONS})
    if(f_LIBS)
      target_link_libraries(${pch_lib} PRIVATE ${f_LIBS})
    endif()
    target_precompile_headers(${pch_lib} PRIVATE ${f_PCH})
    varno_host_pch_launcher(${pch_lib})
  endif()

  set(objects)
  foreach(src ${O_SOURCES})
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    string(FIND ${src} ${CMAKE_BINARY_DIR}/ in_build)
    if(in_build EQUAL 0)
      file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${src})
      set(rel gen/${rel})
    else()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    endif()
    string(MAKE_C_IDENTIFIER ${rel} id)
    set(lib ${variant}.${id})
    if(NOT TARGET ${lib})
      add_library(${lib} OBJECT EXCLUDE_FROM_ALL ${src})
      target_include_directories(${lib} PRIVATE ${includes} ${f_INCLUDES})
      target_compile_definitions(${lib} PRIVATE ${f_DEFINITIONS})
      target_compile_options(${lib} PRIVATE ${f_OPTIONS} ${O_OPTIONS})
      if(f_LIBS)
        target_link_libraries(${lib} PRIVATE ${f_LIBS})
      endif()
      # Only a source that includes gtest, itself or through a header of its
      # own directory (a fixture), gets the header: the host services that
      # include kernel headers alone must not see the C library's
      # declarations ahead of the kernel's.
      if(f_PCH)
        varno_host_uses_gtest(${src} uses_gtest)
        if(uses_gtest)
          target_precompile_headers(${lib} REUSE_FROM ${pch_lib})
          varno_host_pch_launcher(${lib})
        endif()
      endif()
    endif()
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  list(REMOVE_DUPLICATES objects)
  set(${out} ${objects} PARENT_SCOPE)
endfunction()
