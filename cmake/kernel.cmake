# The kernel image: every C++ and assembly source of the kernel directories,
# compiled freestanding and linked with our own linker script.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE VARNO_CC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

# crypto/ before lib/: the library's users of the crypto API (the T10 DIF
# checksum) look their algorithms up at the same initcall level.
set(VARNO_KERNEL_DIRS arch/x86/entry arch/x86/events arch/x86/kernel arch/x86/lib arch/x86/mm arch/x86/net arch/x86/pci arch/x86/platform arch/x86/power arch/x86/realmode arch/x86/xen init kernel mm crypto
    lib fs block net drivers security ipc)
# Initcalls of one level run in link order; the crypto algorithms register
# in this order at the "device" level (the rest of crypto/ follows).
set(VARNO_CRYPTO_LINK_ORDER algapi hmac crypto_null md5 sha1_generic sha256_generic sha512_generic aes_generic
    crct10dif_generic lzo)
set(VARNO_KERNEL_SOURCES "")
foreach(dir ${VARNO_KERNEL_DIRS})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.S)
  if(dir STREQUAL "crypto")
    set(_ordered "")
    foreach(_n ${VARNO_CRYPTO_LINK_ORDER})
      list(APPEND _ordered ${CMAKE_SOURCE_DIR}/crypto/${_n}.cpp)
    endforeach()
    list(REMOVE_ITEM _srcs ${_ordered})
    set(_srcs ${_ordered} ${_srcs})
  endif()
  list(APPEND VARNO_KERNEL_SOURCES ${_srcs})
endforeach()
# The vDSO images' sources are user-mode code with flags of their own
# (cmake/vdso.cmake); the kernel links the images they become.
list(FILTER VARNO_KERNEL_SOURCES EXCLUDE REGEX "/arch/x86/entry/vdso/image/")
# The shipped modules' sources are built as module files (cmake/modules.cmake).
set(VARNO_MODULE_SOURCES ${CMAKE_SOURCE_DIR}/drivers/net/ethernet/7319/lib7319.cpp
    ${CMAKE_SOURCE_DIR}/drivers/net/dummy.cpp ${CMAKE_SOURCE_DIR}/drivers/misc/c2port/core.cpp
    ${CMAKE_SOURCE_DIR}/drivers/staging/mesura/drivers/6174.cpp)
list(REMOVE_ITEM VARNO_KERNEL_SOURCES ${VARNO_MODULE_SOURCES})
# lockdep_enabled.cpp says whether lockdep_assert_held() checks; it is built
# once per image (see "Images" below), so it is not among the shared sources.
set(VARNO_LOCKDEP_SWITCH ${CMAKE_SOURCE_DIR}/kernel/locking/lockdep_enabled.cpp)
list(REMOVE_ITEM VARNO_KERNEL_SOURCES ${VARNO_LOCKDEP_SWITCH})
set(VARNO_EXTRA_SOURCES "" CACHE STRING "Extra kernel sources (developer scratch builds)")
list(APPEND VARNO_KERNEL_SOURCES ${VARNO_EXTRA_SOURCES})
# The in-kernel test suites, benchmarks and their runner go into the test
# image only (see "Images" below).
file(GLOB_RECURSE VARNO_KTEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/kernel/*.cpp
     ${CMAKE_SOURCE_DIR}/tests/kernel/*.S)
list(REMOVE_ITEM VARNO_KERNEL_SOURCES ${CMAKE_SOURCE_DIR}/kernel/ktest.cpp)
list(APPEND VARNO_KTEST_SOURCES ${CMAKE_SOURCE_DIR}/kernel/ktest.cpp)

# Sources that replace a subsystem still served by its stand-in are listed in
# cmake/pending-sources.txt (paths relative to the source root): they are
# compiled with the kernel's flags, so they stay buildable, but not linked
# until the switch-over removes them from the list.
set(VARNO_PENDING_SOURCES "")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/pending-sources.txt)
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/pending-sources.txt _pending REGEX "^[^#]")
foreach(_p ${_pending})
  string(STRIP "${_p}" _p)
  if(_p STREQUAL "")
    continue()
  endif()
  list(REMOVE_ITEM VARNO_KERNEL_SOURCES ${CMAKE_SOURCE_DIR}/${_p})
  list(REMOVE_ITEM VARNO_KTEST_SOURCES ${CMAKE_SOURCE_DIR}/${_p})
  list(APPEND VARNO_PENDING_SOURCES ${CMAKE_SOURCE_DIR}/${_p})
endforeach()

# __FILE__ names a source by its path in the tree ("kernel/sched/core.cpp"),
# whether the compiler is given it absolute or, as ccache with base_dir
# passes it, relative to the build directory.
file(RELATIVE_PATH VARNO_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" VARNO_SOURCE_FROM_BUILD "${VARNO_SOURCE_FROM_BUILD}")
# Line tables (-g1) are all that back traces, addr2line and breakpoints on
# functions or lines need; full debug information (types, variables, for
# reading them in gdb) costs a sixth of the kernel's compile time and makes
# its links slower. ./test.sh builds with line tables.
set(VARNO_KERNEL_DEBUG_INFO full CACHE STRING "Kernel debug information: full (-g) or lines (-g1)")
set_property(CACHE VARNO_KERNEL_DEBUG_INFO PROPERTY STRINGS full lines)
if(VARNO_KERNEL_DEBUG_INFO STREQUAL "full")
  set(_varno_kernel_debug -g)
elseif(VARNO_KERNEL_DEBUG_INFO STREQUAL "lines")
  set(_varno_kernel_debug -g1)
else()
  message(FATAL_ERROR "VARNO_KERNEL_DEBUG_INFO: 'full' or 'lines', not '${VARNO_KERNEL_DEBUG_INFO}'")
endif()
# Every indirect call and jump of kernel and module code goes through the
# thunks of arch/x86/lib/retpoline.S, the target in a register; the thunks
# are patched at start-up to the chosen speculation mitigation.
set(VARNO_RETPOLINE_FLAGS -mindirect-branch=thunk-extern -mindirect-branch-register)
set(VARNO_KERNEL_CXXFLAGS
    -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-use-cxa-atexit -nostdinc -isystem ${VARNO_CC_INCLUDE}
    -mcmodel=kernel -mno-red-zone -mgeneral-regs-only -fno-pic -fno-pie
    -fno-omit-frame-pointer -fno-delete-null-pointer-checks -fcheck-new
    -fno-asynchronous-unwind-tables -fno-common -fno-strict-aliasing
    -fno-stack-protector -fcf-protection=none -mno-80387
    ${VARNO_RETPOLINE_FLAGS}
    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/= -fmacro-prefix-map=${VARNO_SOURCE_FROM_BUILD}/=
    -O2 ${_varno_kernel_debug}
    -Wall -Wextra -Wvla -Wmissing-declarations -Wformat=2 -Wno-unused-parameter
    -Wno-missing-field-initializers)
if(VARNO_WERROR)
  list(APPEND VARNO_KERNEL_CXXFLAGS -Werror)
endif()
# lockdep_assert_held() compiled in; it checks in the test image only.
option(VARNO_DEBUG_LOCKS "Compile lockdep_assert_held() checks (run in the test image)" ON)
if(VARNO_DEBUG_LOCKS)
  list(APPEND VARNO_KERNEL_CXXFLAGS -DVARNO_DEBUG_LOCKS=1)
endif()
set(VARNO_KERNEL_ASFLAGS -D__ASSEMBLER__ -nostdinc -mcmodel=kernel -fno-pic -fno-pie -g)

set(VARNO_KERNEL_INCLUDES
    ${CMAKE_SOURCE_DIR}/include
    ${CMAKE_SOURCE_DIR}/arch/x86/include
    ${CMAKE_BINARY_DIR}/include)

# Code the function tracer must never enter: the entry code and the early
# start-up (no per-processor area yet), the breakpoint path and the text
# patching the tracer itself runs on, the live-patch redirection (a tracer
# client), and the tracing core, which would
# otherwise trace its own recording. Sources whose inline functions the
# linker keeps from another object ("referenced in section __mcount_loc ...
# defined in discarded section") are left out too.
set(VARNO_NOTRACE_REGEX
    "/arch/x86/(entry|realmode|boot)/|/arch/x86/kernel/(head64|traps|alternative|alternative_patch|ftrace|smpboot|nmi|idt)\\.cpp$|/arch/x86/kernel/(kprobes|cpu)/|/kernel/trace/|/kernel/kprobes\\.cpp$|/kernel/livepatch/|/lib/(string|bsearch|sort|zlib_inflate|zlib_deflate)\\.cpp$|/mm/slub_debug\\.cpp$")

# An object library of kernel sources, compiled with the kernel's flags.
function(varno_kernel_objects target)
  # Until modules exist, each source file names the "module" its debug
  # message sites belong to (dynamic debug selects sites by module).
  foreach(_src ${ARGN})
    get_filename_component(_stem ${_src} NAME_WE)
    set_property(SOURCE ${_src} APPEND PROPERTY COMPILE_DEFINITIONS "KBUILD_MODNAME=\"${_stem}\"")
    # Every traceable function starts with a recorded 5-byte call to
    # __fentry__ that the function tracer patches at run time.
    # The suites' header-defined helpers leave such discarded copies by the
    # dozen: of the test code only the function tracer's own suite and the
    # image function the live-patch suite replaces and the function the jprobe
    # suite probes on its tracer site are traced.
    if(_src MATCHES "\\.cpp$" AND NOT _src MATCHES "${VARNO_NOTRACE_REGEX}"
       AND (NOT _src MATCHES "/tests/kernel/" OR _src MATCHES "/tests/kernel/(ftrace[^/]*|livepatch_target|kprobes_target)\\.cpp$"))
      set_property(SOURCE ${_src} APPEND PROPERTY COMPILE_OPTIONS -pg -mfentry -mrecord-mcount)
    endif()
  endforeach()
  add_library(${target} OBJECT ${ARGN})
  target_include_directories(${target} PRIVATE ${VARNO_KERNEL_INCLUDES})
  target_compile_definitions(${target} PRIVATE __KERNEL__)
  target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:${VARNO_KERNEL_CXXFLAGS}>
      $<$<COMPILE_LANGUAGE:ASM>:${VARNO_KERNEL_ASFLAGS}>)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
endfunction()

varno_kernel_objects(kernel_objs ${VARNO_KERNEL_SOURCES})
# The compression libraries the start-up decompressors call, built from
# Debian's sources with the kernel's code generation (decompress_libs.cmake),
# and our sources that include their headers.
include(${CMAKE_SOURCE_DIR}/cmake/decompress_libs.cmake)
varno_decompress_libs(VARNO_DECOMPRESS FLAVOR kernel)
foreach(_glue lib/zlib_inflate.cpp:ZLIB lib/zlib_deflate.cpp:ZLIB lib/xz_dec.cpp:LZMA)
  string(REPLACE ":" ";" _glue ${_glue})
  list(GET _glue 0 _src)
  list(GET _glue 1 _lib)
  varno_decompress_glue_source(${CMAKE_SOURCE_DIR}/${_src} ${_lib})
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/${_src} APPEND PROPERTY INCLUDE_DIRECTORIES ${VARNO_DEPS_LIBC})
endforeach()
# The kexec purgatory, carried as data.
include(${CMAKE_SOURCE_DIR}/cmake/purgatory.cmake)
# The built-in fonts' glyphs, generated from the VGA BIOS (cmake/fonts.cmake).
include(${CMAKE_SOURCE_DIR}/cmake/fonts.cmake)
varno_vga_fonts(${CMAKE_BINARY_DIR}/lib/fonts/font_vga_data.cpp)
target_sources(kernel_objs PRIVATE ${CMAKE_BINARY_DIR}/lib/fonts/font_vga_data.cpp)
# The user test programs the suites start as processes.
include(${CMAKE_SOURCE_DIR}/cmake/user_programs.cmake)
varno_kernel_objects(ktest_objs ${VARNO_KTEST_SOURCES})
# The decompressor suite's streams, compressed by the host's tools at build time.
set(_dks ${CMAKE_BINARY_DIR}/tests/kernel/decompress_ktest_streams.cpp)
add_custom_command(OUTPUT ${_dks}
  COMMAND ${VARNO_PYTHON} ${CMAKE_SOURCE_DIR}/tests/kernel/decompress_ktest_streams.py ${_dks}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/kernel/decompress_ktest_streams.py
  COMMENT "Compressing the decompressor suite's streams" VERBATIM)
target_sources(ktest_objs PRIVATE ${_dks})
set_property(SOURCE ${_dks} APPEND PROPERTY INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/tests/kernel)
varno_kernel_objects(lockdep_off_objs ${VARNO_LOCKDEP_SWITCH})
target_compile_definitions(lockdep_off_objs PRIVATE VARNO_LOCKDEP_ASSERT_ENABLED=false)
varno_kernel_objects(lockdep_on_objs ${VARNO_LOCKDEP_SWITCH})
target_compile_definitions(lockdep_on_objs PRIVATE VARNO_LOCKDEP_ASSERT_ENABLED=true)

if(VARNO_PENDING_SOURCES)
  varno_kernel_objects(kernel_pending_objs ${VARNO_PENDING_SOURCES})
endif()

# Version banner text, generated at configure time.
find_package(Git QUIET)
set(VARNO_VERSION "0.1.0")
# The release string (uname -r; the first word of every module's version magic).
set(VARNO_RELEASE "${VARNO_VERSION}-varno")
set(VARNO_GIT_REV "unknown")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE VARNO_GIT_REV OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version
                OUTPUT_VARIABLE _ccver OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\n.*" "" VARNO_COMPILER "${_ccver}")
configure_file(${CMAKE_SOURCE_DIR}/include/generated/version.h.in
               ${CMAKE_BINARY_DIR}/include/generated/version.h @ONLY)

include(${CMAKE_SOURCE_DIR}/cmake/vdso.cmake)
target_sources(kernel_objs PRIVATE ${VARNO_VDSO_GENERATED})

# Images. Every source is compiled once; the objects are linked twice:
#   kernel.elf       the production image (./run.sh): no test code at all;
#   kernel-test.elf  the same objects plus the in-kernel suites, benchmarks
#                    and their runner (ktest_objs), for ./test.sh, CTest and
#                    "./run.sh kbench".
# Each also gets its own copy of lockdep_enabled.cpp: lockdep_assert_held()
# checks in the test image and not in the production image.
# Both are checked for undefined symbols and dynamic constructors
# (cmake/check_image.cmake); the production image also for test symbols,
# and for weak fallbacks and STAND-IN marks (tools/check_fallbacks.py).
# The system-call tables of each image, generated from the table files and
# the handlers its objects define (tools/gen_syscall_tables.py): an entry
# whose handler is on the reviewed list of handlers not built yet
# (tools/syscall-unbuilt.txt) holds sys_ni_syscall; any other handler no
# object defines fails the build. The test image's tables also carry the
# handlers of the suites' own table files.
set(VARNO_SYSCALL_GEN ${CMAKE_SOURCE_DIR}/tools/gen_syscall_tables.py)
set(VARNO_TBL64 ${CMAKE_SOURCE_DIR}/arch/x86/entry/syscalls/syscall_64.tbl)
set(VARNO_TBL32 ${CMAKE_SOURCE_DIR}/arch/x86/entry/syscalls/syscall_32.tbl)
set(VARNO_KTEST_TBL64 ${CMAKE_SOURCE_DIR}/tests/kernel/ktest_syscall_64.tbl)
set(VARNO_KTEST_TBL32 ${CMAKE_SOURCE_DIR}/tests/kernel/ktest_syscall_32.tbl)
set(VARNO_SYSCALL_UNBUILT ${CMAKE_SOURCE_DIR}/tools/syscall-unbuilt.txt)
# varno_syscall_tables(<stem> <64-bit files> <32-bit files> <object targets...>),
# each list of files given as one (quoted) argument.
function(varno_syscall_tables stem tbl64 tbl32)
  string(REPLACE ";" "," tbl64_arg "${tbl64}")
  string(REPLACE ";" "," tbl32_arg "${tbl32}")
  set(objs "")
  foreach(t ${ARGN})
    list(APPEND objs $<TARGET_OBJECTS:${t}>)
  endforeach()
  set(src ${CMAKE_BINARY_DIR}/${stem}.S)
  add_custom_command(OUTPUT ${src}
    COMMAND ${VARNO_PYTHON} ${VARNO_SYSCALL_GEN} --nm ${CMAKE_NM} --out ${src}
            --table64 ${tbl64_arg} --table32 ${tbl32_arg} --unbuilt ${VARNO_SYSCALL_UNBUILT} ${objs}
    DEPENDS ${VARNO_SYSCALL_GEN} ${VARNO_SYSCALL_UNBUILT} ${tbl64} ${tbl32} ${ARGN} ${objs}
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Generating ${stem}.S")
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${stem}.o
    COMMAND ${CMAKE_C_COMPILER} -c -o ${CMAKE_BINARY_DIR}/${stem}.o ${src}
    DEPENDS ${src} VERBATIM)
endfunction()
varno_syscall_tables(syscall_tables ${VARNO_TBL64} ${VARNO_TBL32} kernel_objs)
varno_syscall_tables(syscall_tables_test "${VARNO_TBL64};${VARNO_KTEST_TBL64}"
                     "${VARNO_TBL32};${VARNO_KTEST_TBL32}" kernel_objs ktest_objs)
set(VARNO_SYSCALLS_O ${CMAKE_BINARY_DIR}/syscall_tables.o)
set(VARNO_SYSCALLS_TEST_O ${CMAKE_BINARY_DIR}/syscall_tables_test.o)

set(VARNO_LDS ${CMAKE_SOURCE_DIR}/arch/x86/kernel/kernel.lds)
set(VARNO_ELF ${CMAKE_BINARY_DIR}/kernel.elf)
set(VARNO_TEST_ELF ${CMAKE_BINARY_DIR}/kernel-test.elf)
set(VARNO_KERNEL_LINK ${CMAKE_CXX_COMPILER} -nostdlib -static -no-pie -Wl,--build-id=sha1
    -Wl,-z,max-page-size=0x1000 -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments -Wl,-T,${VARNO_LDS})
set(VARNO_CHECK_IMAGE ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DREADELF=readelf
    -DALLOW=${CMAKE_SOURCE_DIR}/tools/undefined-allowed.txt -P ${CMAKE_SOURCE_DIR}/cmake/check_image.cmake)
set(VARNO_FALLBACK_FILES ${CMAKE_SOURCE_DIR}/tools/check_fallbacks.py ${CMAKE_SOURCE_DIR}/tools/standins.py
    ${CMAKE_SOURCE_DIR}/tools/weak-allowed.txt ${CMAKE_SOURCE_DIR}/tools/fallback-ceilings.txt)

# The symbol table: a host program generates it from a link of the image;
# tools/link_kallsyms.py links, regenerates and links again until the table
# holds the final addresses, and sorts the image's call-site table.
add_executable(varno_kallsyms ${CMAKE_SOURCE_DIR}/tools/kallsyms.cpp)
set(VARNO_LINK_KALLSYMS ${VARNO_PYTHON} ${CMAKE_SOURCE_DIR}/tools/link_kallsyms.py
    --gen $<TARGET_FILE:varno_kallsyms> --cc ${CMAKE_C_COMPILER} --nm ${CMAKE_NM})
set(VARNO_KALLSYMS_DEPS varno_kallsyms ${CMAKE_SOURCE_DIR}/tools/link_kallsyms.py
    ${CMAKE_SOURCE_DIR}/tools/sort_callsites.py)

add_custom_command(
  OUTPUT ${VARNO_ELF}
  COMMAND ${VARNO_LINK_KALLSYMS} --out ${VARNO_ELF} -- ${VARNO_KERNEL_LINK} $<TARGET_OBJECTS:kernel_objs>
          $<TARGET_OBJECTS:lockdep_off_objs> ${VARNO_DECOMPRESS_OBJECTS} ${VARNO_SYSCALLS_O} -lgcc
  COMMAND ${CMAKE_COMMAND} -DELF=${VARNO_ELF} -DNO_TESTS=ON ${VARNO_CHECK_IMAGE}
  COMMAND ${VARNO_PYTHON} ${CMAKE_SOURCE_DIR}/tools/check_fallbacks.py --elf ${VARNO_ELF} --nm ${CMAKE_NM}
          --src ${CMAKE_SOURCE_DIR} --build ${CMAKE_BINARY_DIR} $<TARGET_OBJECTS:kernel_objs>
  DEPENDS kernel_objs lockdep_off_objs ${VARNO_DECOMPRESS_TARGETS} $<TARGET_OBJECTS:kernel_objs>
          $<TARGET_OBJECTS:lockdep_off_objs> ${VARNO_DECOMPRESS_OBJECTS} ${VARNO_SYSCALLS_O} ${VARNO_LDS}
          ${VARNO_KALLSYMS_DEPS}
          ${CMAKE_SOURCE_DIR}/cmake/check_image.cmake ${VARNO_FALLBACK_FILES}
  COMMAND_EXPAND_LISTS VERBATIM
  COMMENT "Linking kernel.elf")
add_custom_target(kernel_elf ALL DEPENDS ${VARNO_ELF})

add_custom_command(
  OUTPUT ${VARNO_TEST_ELF}
  COMMAND ${VARNO_LINK_KALLSYMS} --out ${VARNO_TEST_ELF} -- ${VARNO_KERNEL_LINK} $<TARGET_OBJECTS:kernel_objs>
          $<TARGET_OBJECTS:lockdep_on_objs> $<TARGET_OBJECTS:ktest_objs> ${VARNO_DECOMPRESS_OBJECTS}
          ${VARNO_SYSCALLS_TEST_O} -lgcc
  COMMAND ${CMAKE_COMMAND} -DELF=${VARNO_TEST_ELF} ${VARNO_CHECK_IMAGE}
  DEPENDS kernel_objs lockdep_on_objs ktest_objs ${VARNO_DECOMPRESS_TARGETS} $<TARGET_OBJECTS:kernel_objs>
          $<TARGET_OBJECTS:lockdep_on_objs> $<TARGET_OBJECTS:ktest_objs> ${VARNO_DECOMPRESS_OBJECTS}
          ${VARNO_SYSCALLS_TEST_O} ${VARNO_LDS} ${CMAKE_SOURCE_DIR}/cmake/check_image.cmake
          ${VARNO_KALLSYMS_DEPS}
  COMMAND_EXPAND_LISTS VERBATIM
  COMMENT "Linking kernel-test.elf")
add_custom_target(kernel_test_elf ALL DEPENDS ${VARNO_TEST_ELF})

# The boot images made from them (arch/x86/boot): kernimg and kernimg-test.
set(VARNO_TEST_KERNIMG ${CMAKE_BINARY_DIR}/kernimg-test)
