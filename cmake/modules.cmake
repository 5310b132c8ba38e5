# The module build: a module's sources are compiled with the kernel's flags
# (plus MODULE and the module's name), linked into one relocatable object,
# given its generated part by tools/modpost.py (the module record, the
# version magic, the symbol versions of what it imports) and linked into the
# module file <name>.ko with tools/module.lds.
#
#   varno_module(<name> SOURCES <src>... [USES <module>...] [CORRUPT_CRC <symbol>...]
#                [VERMAGIC <text>] [NO_RETPOLINE])
#
# USES names modules whose exports this one imports (their checksums come
# from their <name>.symvers). VERMAGIC records another version magic than
# the kernel's (for the loader's tests). NO_RETPOLINE compiles the module
# without the indirect-branch thunks and without the "retpoline" key that
# every other module carries (for the mitigation's test). The kernel's own checksums are collected from
# its objects into Module.symvers. The module files go to ${VARNO_MODULE_DIR}.

set(VARNO_MODULE_DIR ${CMAKE_BINARY_DIR}/modules)
set(VARNO_MODPOST ${CMAKE_SOURCE_DIR}/tools/modpost.py)
set(VARNO_MODULE_LDS ${CMAKE_SOURCE_DIR}/tools/module.lds)
set(VARNO_SYMVERS ${CMAKE_BINARY_DIR}/Module.symvers)

add_custom_command(OUTPUT ${VARNO_SYMVERS}
  COMMAND ${VARNO_PYTHON} ${VARNO_MODPOST} symvers --out ${VARNO_SYMVERS} $<TARGET_OBJECTS:kernel_objs>
  DEPENDS kernel_objs $<TARGET_OBJECTS:kernel_objs> ${VARNO_MODPOST}
  COMMAND_EXPAND_LISTS VERBATIM
  COMMENT "Collecting the kernel's symbol versions")
add_custom_target(module_symvers DEPENDS ${VARNO_SYMVERS})

function(varno_module name)
  cmake_parse_arguments(M "NO_RETPOLINE" "VERMAGIC" "SOURCES;USES;CORRUPT_CRC" ${ARGN})
  set(_dir ${VARNO_MODULE_DIR}/${name}.d)
  set(_objs mod_${name}_objs)
  add_library(${_objs} OBJECT ${M_SOURCES})
  target_include_directories(${_objs} PRIVATE ${VARNO_KERNEL_INCLUDES})
  target_compile_definitions(${_objs} PRIVATE __KERNEL__ MODULE KBUILD_MODNAME="${name}")
  # Module functions are traceable as the image's are: each starts with a
  # recorded call to __fentry__ (the table "__mcount_loc").
  set(_cxxflags ${VARNO_KERNEL_CXXFLAGS})
  if(M_NO_RETPOLINE)
    list(REMOVE_ITEM _cxxflags ${VARNO_RETPOLINE_FLAGS})
  endif()
  target_compile_options(${_objs} PRIVATE ${_cxxflags} -g0 -pg -mfentry -mrecord-mcount)

  set(_symvers ${VARNO_SYMVERS})
  set(_symvers_args --symvers ${VARNO_SYMVERS})
  foreach(_u ${M_USES})
    list(APPEND _symvers ${VARNO_MODULE_DIR}/${_u}.symvers)
    list(APPEND _symvers_args --symvers ${VARNO_MODULE_DIR}/${_u}.symvers)
  endforeach()
  set(_corrupt "")
  foreach(_c ${M_CORRUPT_CRC})
    list(APPEND _corrupt --corrupt-crc ${_c})
  endforeach()
  if(M_VERMAGIC)
    list(APPEND _corrupt --vermagic ${M_VERMAGIC})
  endif()
  if(M_NO_RETPOLINE)
    list(APPEND _corrupt --no-retpoline)
  endif()

  set(_o ${_dir}/${name}.o)
  set(_modcpp ${_dir}/${name}.mod.cpp)
  set(_modo ${_dir}/${name}.mod.o)
  set(_ko ${VARNO_MODULE_DIR}/${name}.ko)
  get_target_property(_defs ${_objs} COMPILE_DEFINITIONS)
  set(_inc "")
  foreach(_i ${VARNO_KERNEL_INCLUDES})
    list(APPEND _inc -I${_i})
  endforeach()

  add_custom_command(OUTPUT ${_o} ${_modcpp} ${VARNO_MODULE_DIR}/${name}.symvers
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${CMAKE_LINKER} -r -o ${_o} $<TARGET_OBJECTS:${_objs}>
    COMMAND ${VARNO_PYTHON} ${VARNO_MODPOST} module --name ${name} --object ${_o} ${_symvers_args}
            --out-cpp ${_modcpp} --out-symvers ${VARNO_MODULE_DIR}/${name}.symvers ${_corrupt}
    DEPENDS ${_objs} $<TARGET_OBJECTS:${_objs}> ${_symvers} ${VARNO_MODPOST}
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Post-processing module ${name}")
  add_custom_command(OUTPUT ${_ko}
    COMMAND ${CMAKE_CXX_COMPILER} ${_cxxflags} -g0 ${_inc} -D__KERNEL__
            -DKBUILD_MODNAME="${name}" -c -o ${_modo} ${_modcpp}
    COMMAND ${CMAKE_LINKER} -r -T ${VARNO_MODULE_LDS} -o ${_ko} ${_o} ${_modo}
    COMMAND ${VARNO_PYTHON} ${VARNO_MODPOST} fixup ${_ko}
    DEPENDS ${_o} ${_modcpp} ${VARNO_MODULE_LDS} ${VARNO_MODPOST}
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Linking module ${name}.ko")
  add_custom_target(module_${name} DEPENDS ${_ko})
  set_property(GLOBAL APPEND PROPERTY VARNO_MODULES ${name})
endfunction()

# The modules the system ships: separate module files, never linked into
# kernimg. VARNO_MODULE_TREE holds them as /lib/modules/<release> holds them
# (with modules.dep and modules.alias, for modprobe).
set(VARNO_SHIPPED_MODULES 7319 dummy core 6174)
varno_module(7319 SOURCES ${CMAKE_SOURCE_DIR}/drivers/net/ethernet/7319/lib7319.cpp)
varno_module(dummy SOURCES ${CMAKE_SOURCE_DIR}/drivers/net/dummy.cpp)
varno_module(core SOURCES ${CMAKE_SOURCE_DIR}/drivers/misc/c2port/core.cpp)
varno_module(6174 SOURCES ${CMAKE_SOURCE_DIR}/drivers/staging/mesura/drivers/6174.cpp
             USES mesura mesura_6174)

# modules.dep and modules.alias of a set of module files:
#   varno_module_tree(<dir> <module>...)
function(varno_module_tree dir)
  set(_kos "")
  foreach(_m ${ARGN})
    list(APPEND _kos ${VARNO_MODULE_DIR}/${_m}.ko)
  endforeach()
  add_custom_command(OUTPUT ${dir}/modules.dep ${dir}/modules.alias
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${VARNO_PYTHON} ${VARNO_MODPOST} depmod --out-dir ${dir} ${_kos}
    COMMAND ${CMAKE_COMMAND} -E copy ${_kos} ${dir}
    DEPENDS ${_kos} ${VARNO_MODPOST} VERBATIM
    COMMENT "Listing the dependencies and aliases of ${dir}")
endfunction()

# The test modules (tests/modules), carried by the test image: the table
# module_images lists each as { name, start, end }.
include(${CMAKE_SOURCE_DIR}/tests/modules/modules.cmake)

set(VARNO_MODULE_TREE ${VARNO_MODULE_DIR}/lib/${VARNO_RELEASE})
varno_module_tree(${VARNO_MODULE_TREE} ${VARNO_SHIPPED_MODULES})
set(_shipped "")
foreach(_m ${VARNO_SHIPPED_MODULES})
  list(APPEND _shipped ${VARNO_MODULE_DIR}/${_m}.ko)
endforeach()
add_custom_target(modules ALL DEPENDS ${_shipped} ${VARNO_MODULE_TREE}/modules.dep)

get_property(_mods GLOBAL PROPERTY VARNO_MODULES)
set(_kos "")
set(_table "")
set(_blobs "")
set(_names "")
set(_i 0)
foreach(_m ${_mods})
  set(_ko ${VARNO_MODULE_DIR}/${_m}.ko)
  list(APPEND _kos ${_ko})
  string(APPEND _table "\t.quad module_name_${_i}, module_bin_${_i}, module_bin_${_i}_end\n")
  string(APPEND _blobs "\t.balign 16\nmodule_bin_${_i}:\n\t.incbin \"${_ko}\"\nmodule_bin_${_i}_end:\n")
  string(APPEND _names "module_name_${_i}:\n\t.asciz \"${_m}\"\n")
  math(EXPR _i "${_i} + 1")
endforeach()
set(VARNO_MODULE_IMAGES_S ${VARNO_MODULE_DIR}/module_images.S)
file(CONFIGURE OUTPUT ${VARNO_MODULE_IMAGES_S} CONTENT "/* Generated by cmake/modules.cmake. */
\t.section .rodata.module_images, \"a\"
\t.balign 8
\t.globl module_images
module_images:
${_table}\t.quad 0, 0, 0
\t.section .rodata.module_blobs, \"a\"
${_blobs}
\t.section .rodata.module_names, \"a\"
${_names}
\t.section .note.GNU-stack, \"\", @progbits
")
target_sources(ktest_objs PRIVATE ${VARNO_MODULE_IMAGES_S})
set_source_files_properties(${VARNO_MODULE_IMAGES_S} PROPERTIES OBJECT_DEPENDS "${_kos}")
