# Host builds of kernel and test sources, each compiled once per flag set and
# shared by every host test and benchmark that links it.
#
#   varno_host_flavor(<flavor> [INCLUDES <dirs>] [DEFINITIONS <defs>]
#                     [OPTIONS <options>] [LIBS <libs>])
#
# names a base flag set: the include path, definitions, options and the
# libraries whose usage requirements (include paths, definitions) the sources
# compile with.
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
  cmake_parse_arguments(F "" "" "INCLUDES;DEFINITIONS;OPTIONS;LIBS" ${ARGN})
  foreach(what INCLUDES DEFINITIONS OPTIONS LIBS)
    set_property(GLOBAL PROPERTY VARNO_HOST_FLAVOR_${flavor}_${what} "${F_${what}}")
  endforeach()
  set_property(GLOBAL PROPERTY VARNO_HOST_FLAVOR_${flavor} TRUE)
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
      foreach(what INCLUDES DEFINITIONS OPTIONS LIBS)
        get_property(f_${what} GLOBAL PROPERTY VARNO_HOST_FLAVOR_${O_FLAVOR}_${what})
      endforeach()
      target_include_directories(${lib} PRIVATE ${includes} ${f_INCLUDES})
      target_compile_definitions(${lib} PRIVATE ${f_DEFINITIONS})
      target_compile_options(${lib} PRIVATE ${f_OPTIONS} ${O_OPTIONS})
      if(f_LIBS)
        target_link_libraries(${lib} PRIVATE ${f_LIBS})
      endif()
    endif()
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  list(REMOVE_DUPLICATES objects)
  set(${out} ${objects} PARENT_SCOPE)
endfunction()
