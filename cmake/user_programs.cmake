# The user test programs (tests/user/*.c): static C programs built with
# musl-gcc (Debian's musl-tools; musl's own headers, never the host's kernel
# headers) and carried by the test image, whose runner
# (tests/kernel/ktest_uprog.cpp) starts them as processes. The table
# uprog_images lists them by name (the source's stem).
find_program(VARNO_MUSL_GCC musl-gcc)
set(VARNO_UPROG_DIR ${CMAKE_BINARY_DIR}/tests/user)
set(VARNO_UPROG_S ${VARNO_UPROG_DIR}/uprog_images.S)
file(GLOB VARNO_UPROG_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/user/*.c)
# *_m32.c and *_mx32.c are the C library's 32-bit and x32 programs (below).
list(FILTER VARNO_UPROG_SOURCES EXCLUDE REGEX "_mx?32\\.c$")
file(GLOB VARNO_UPROG_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/user/*.h)
if(NOT VARNO_MUSL_GCC)
  message(WARNING "musl-gcc not found (scripts/install-deps.sh installs musl-tools): "
                  "the test image carries no user programs and their suites fail")
  set(VARNO_UPROG_SOURCES "")
endif()

set(_bins "")
set(_table "")
set(_blobs "")
set(_names "")
set(_i 0)
# One file the image carries: its name in the table (a bare name is written
# to /uprog/<name>, a name starting with / to that path) and the file.
macro(varno_uprog_add _name _file)
  list(APPEND _bins ${_file})
  string(APPEND _table "\t.quad uprog_name_${_i}, uprog_bin_${_i}, uprog_bin_${_i}_end\n")
  string(APPEND _blobs "\t.balign 16\nuprog_bin_${_i}:\n\t.incbin \"${_file}\"\nuprog_bin_${_i}_end:\n")
  string(APPEND _names "uprog_name_${_i}:\n\t.asciz \"${_name}\"\n")
  math(EXPR _i "${_i} + 1")
endmacro()

foreach(_src ${VARNO_UPROG_SOURCES})
  get_filename_component(_stem ${_src} NAME_WE)
  set(_bin ${VARNO_UPROG_DIR}/${_stem})
  add_custom_command(OUTPUT ${_bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VARNO_UPROG_DIR}
    COMMAND ${VARNO_MUSL_GCC} -static -fno-pie -no-pie -O2 -g0 -pthread -Wall -Wextra -Werror
            -o ${_bin} ${_src}
    DEPENDS ${_src} ${VARNO_UPROG_HEADERS}
    COMMENT "Building user test program ${_stem}" VERBATIM)
  varno_uprog_add(${_stem} ${_bin})
endforeach()

# 32-bit i386 programs without a C library (tests/user/*_i386.S): the
# assembler's and linker's 32-bit modes, nothing else.
file(GLOB VARNO_UPROG_I386_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/user/*_i386.S)
foreach(_src ${VARNO_UPROG_I386_SOURCES})
  get_filename_component(_stem ${_src} NAME_WE)
  set(_bin ${VARNO_UPROG_DIR}/${_stem})
  add_custom_command(OUTPUT ${_bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VARNO_UPROG_DIR}
    COMMAND as --32 -o ${_bin}.o ${_src}
    COMMAND ld -m elf_i386 -static -o ${_bin} ${_bin}.o
    DEPENDS ${_src}
    COMMENT "Building 32-bit user test program ${_stem}" VERBATIM)
  varno_uprog_add(${_stem} ${_bin})
endforeach()

# x32 programs without a C library (tests/user/*_x32.S): 64-bit code with
# 32-bit pointers, linked as 32-bit ELF files for the x86-64 machine.
file(GLOB VARNO_UPROG_X32_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/user/*_x32.S)
foreach(_src ${VARNO_UPROG_X32_SOURCES})
  get_filename_component(_stem ${_src} NAME_WE)
  set(_bin ${VARNO_UPROG_DIR}/${_stem})
  add_custom_command(OUTPUT ${_bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VARNO_UPROG_DIR}
    COMMAND as --x32 -o ${_bin}.o ${_src}
    COMMAND ld -m elf32_x86_64 -static -o ${_bin} ${_bin}.o
    DEPENDS ${_src}
    COMMENT "Building x32 user test program ${_stem}" VERBATIM)
  varno_uprog_add(${_stem} ${_bin})
endforeach()

# 32-bit i386 and x32 programs linked with the GNU C library (tests/user/*_m32.c,
# *_mx32.c): gcc -m32 / -mx32 -static, from Debian's gcc-multilib. The program
# start-up, fork and threads of a real C library run on the i386 and x32
# entries. Each must include only headers of the C library itself: the
# compiler's dependency list is checked for headers of the system's kernel
# header package (cmake/check_user_headers.cmake).
foreach(_abi m32 mx32)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/user/*_${_abi}.c)
  if(_abi STREQUAL m32)
    set(_libc /usr/lib32/libc.a)
  else()
    set(_libc /usr/libx32/libc.a)
  endif()
  if(_srcs AND NOT EXISTS ${_libc})
    message(WARNING "${_libc} missing (scripts/install-deps.sh installs gcc-multilib): "
                    "the test image carries no -${_abi} programs and their cases fail")
    set(_srcs "")
  endif()
  foreach(_src ${_srcs})
    get_filename_component(_stem ${_src} NAME_WE)
    set(_bin ${VARNO_UPROG_DIR}/${_stem})
    add_custom_command(OUTPUT ${_bin}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VARNO_UPROG_DIR}
      COMMAND gcc -${_abi} -static -fno-pie -no-pie -O2 -g0 -pthread -Wall -Wextra -Werror
              -MD -MF ${_bin}.d -o ${_bin} ${_src}
      COMMAND ${CMAKE_COMMAND} -DDEPS=${_bin}.d -P ${CMAKE_SOURCE_DIR}/cmake/check_user_headers.cmake
      DEPENDS ${_src} ${CMAKE_SOURCE_DIR}/tests/user/libc_checks.h ${CMAKE_SOURCE_DIR}/cmake/check_user_headers.cmake
      COMMENT "Building -${_abi} C-library test program ${_stem}" VERBATIM)
    varno_uprog_add(${_stem} ${_bin})
  endforeach()
endforeach()

# A dynamically linked program: Debian's own busybox (package "busybox"),
# fetched once into the build directory, with the dynamic loader and the
# libraries it names (readelf -d: libc.so.6, libresolv.so.2) copied from the
# build machine. It runs as /uprog/busybox_dyn (busybox takes the applet
# from its second argument when its name begins with "busybox").
set(VARNO_DYN_DIR ${CMAKE_BINARY_DIR}/tests/dyn)
set(VARNO_DYN_BUSYBOX ${VARNO_DYN_DIR}/root/bin/busybox)
set(_dyn_libs /lib64/ld-linux-x86-64.so.2 /lib/x86_64-linux-gnu/libc.so.6 /lib/x86_64-linux-gnu/libresolv.so.2)
# The exec suite runs the dynamic loader itself as a program, by its path.
list(GET _dyn_libs 0 _dyn_loader)
set_property(SOURCE ${CMAKE_SOURCE_DIR}/tests/kernel/exec_elf_ktest.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "VARNO_DYN_LOADER=\"${_dyn_loader}\"")
set(_dyn_ok TRUE)
foreach(_lib ${_dyn_libs})
  if(NOT EXISTS ${_lib})
    set(_dyn_ok FALSE)
  endif()
endforeach()
if(_dyn_ok)
  add_custom_command(OUTPUT ${VARNO_DYN_BUSYBOX}
    COMMAND ${CMAKE_COMMAND} -DDIR=${VARNO_DYN_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/fetch_busybox_dyn.cmake
    COMMENT "Fetching Debian's dynamically linked busybox" VERBATIM)
  varno_uprog_add(busybox_dyn ${VARNO_DYN_BUSYBOX})
  foreach(_lib ${_dyn_libs})
    get_filename_component(_real ${_lib} REALPATH)
    get_filename_component(_base ${_lib} NAME)
    set(_copy ${VARNO_DYN_DIR}/lib/${_base})
    add_custom_command(OUTPUT ${_copy}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VARNO_DYN_DIR}/lib
      COMMAND ${CMAKE_COMMAND} -E copy ${_real} ${_copy}
      DEPENDS ${_real} VERBATIM)
    varno_uprog_add(${_lib} ${_copy})
  endforeach()
else()
  message(WARNING "the C library's dynamic loader or libraries are missing: the test image carries no "
                  "dynamically linked program and its cases fail")
endif()

# The policy the Sevarno benchmarks load (tests/kernel/sevarno_bench.cpp):
# the end-to-end test's three domains, compiled by the tests' policy compiler.
set(_sevpol ${VARNO_UPROG_DIR}/sevarno_bench.pol)
add_custom_command(OUTPUT ${_sevpol}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VARNO_UPROG_DIR}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/tools/sevarno_policy.py ${CMAKE_SOURCE_DIR}/tests/e2e/sevarno/test.te
          -o ${_sevpol}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/sevarno/test.te ${CMAKE_SOURCE_DIR}/tests/tools/sevarno_policy.py
  COMMENT "Compiling the Sevarno benchmark policy" VERBATIM)
varno_uprog_add(sevarno_bench.pol ${_sevpol})

file(CONFIGURE OUTPUT ${VARNO_UPROG_S} CONTENT "/* Generated by cmake/user_programs.cmake. */
\t.section .rodata.uprog_images, \"a\"
\t.balign 8
\t.globl uprog_images
uprog_images:
${_table}\t.quad 0, 0, 0
\t.section .rodata.uprog_blobs, \"a\"
${_blobs}
\t.section .rodata.uprog_names, \"a\"
${_names}
\t.section .note.GNU-stack, \"\", @progbits
")
add_custom_target(uprog_programs DEPENDS ${_bins})
list(APPEND VARNO_KTEST_SOURCES ${VARNO_UPROG_S})
set_source_files_properties(${VARNO_UPROG_S} PROPERTIES OBJECT_DEPENDS "${_bins}")

