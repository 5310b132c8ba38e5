# The compression libraries the start-up decompressors call (lib/decompress*):
# zlib's inflate, liblzma (Debian's xz-utils), lzo2's LZO1X decoder and lz4's
# block decoder. Their sources are Debian's source packages, fetched once with
# apt-get source into a cache outside the build directory
# (scripts/fetch-decompress-deps.sh) and never kept in this tree; only the
# decoder sources are compiled, zlib's deflate and lzo2's LZO1X-1(11)
# compressor.
#
# varno_decompress_libs(<prefix> FLAVOR kernel|host) defines one object
# library per library, <prefix>_zlib, <prefix>_lzma, <prefix>_lzo and
# <prefix>_lz4, and sets <prefix>_OBJECTS and <prefix>_TARGETS (in the
# caller's scope) to their objects and their targets. In the kernel the
# objects of liblzma and lz4 are one, whose code and data sit in the init
# sections; zlib, which the persistent store also uses at run time, and
# lzo2, which the compressed register cache uses, keep ordinary sections. The kernel flavour uses the C forms of the
# kernel's code-generation flags and the small C-library headers of
# lib/decompress_libs/libc; the host flavour (host unit tests) uses the
# host's C library and the sanitizers.

if(DEFINED ENV{VARNO_DEPS_CACHE})
  set(_deps_default "$ENV{VARNO_DEPS_CACHE}")
else()
  set(_deps_default "$ENV{HOME}/.cache/varno-deps")
endif()
set(VARNO_DEPS_CACHE "${_deps_default}" CACHE PATH
    "Where the Debian source packages of the compression libraries are kept")

# Fetched at configure time when missing; a cache that has them all needs no
# network.
execute_process(
  COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/fetch-decompress-deps.sh ${VARNO_DEPS_CACHE}
  RESULT_VARIABLE _fetch_rc)
if(NOT _fetch_rc EQUAL 0)
  message(FATAL_ERROR "Could not fetch the compression libraries' sources into ${VARNO_DEPS_CACHE} "
          "(scripts/fetch-decompress-deps.sh): run scripts/install-deps.sh with network access")
endif()

set(VARNO_ZLIB_SRC ${VARNO_DEPS_CACHE}/zlib)
set(VARNO_XZ_SRC ${VARNO_DEPS_CACHE}/xz-utils/src)
set(VARNO_LZO_SRC ${VARNO_DEPS_CACHE}/lzo2)
set(VARNO_LZ4_SRC ${VARNO_DEPS_CACHE}/lz4/lib)
set(VARNO_LZMA_SRC ${VARNO_XZ_SRC}/liblzma)

# deflate and trees: the persistent store compresses its records at run time.
set(VARNO_ZLIB_SOURCES inflate inffast inftrees zutil adler32 crc32 deflate trees)
list(TRANSFORM VARNO_ZLIB_SOURCES PREPEND ${VARNO_ZLIB_SRC}/)
list(TRANSFORM VARNO_ZLIB_SOURCES APPEND .c)
set(VARNO_LZMA_SOURCES
    common/common common/stream_decoder common/block_decoder common/block_header_decoder
    common/block_util common/filter_common common/filter_decoder common/filter_flags_decoder
    common/index_hash common/stream_flags_common common/stream_flags_decoder
    common/vli_decoder common/vli_size
    check/check check/crc32_fast check/crc32_table check/crc64_fast check/crc64_table check/sha256
    lz/lz_decoder lzma/lzma_decoder lzma/lzma2_decoder
    simple/simple_coder simple/simple_decoder simple/x86)
list(TRANSFORM VARNO_LZMA_SOURCES PREPEND ${VARNO_LZMA_SRC}/)
list(TRANSFORM VARNO_LZMA_SOURCES APPEND .c)
# lzo1x_1k.c: the compressor the compressed register cache uses at run time;
# lzo1x_1.c: the one hibernation compresses its image with (lzo_str.c: the
# memset they call).
set(VARNO_LZO_SOURCES ${VARNO_LZO_SRC}/src/lzo1x_d2.c ${VARNO_LZO_SRC}/src/lzo1x_1k.c
    ${VARNO_LZO_SRC}/src/lzo1x_1.c ${VARNO_LZO_SRC}/src/lzo_str.c)
set(VARNO_LZ4_SOURCES ${VARNO_LZ4_SRC}/lz4.c)

foreach(_s ${VARNO_ZLIB_SOURCES} ${VARNO_LZMA_SOURCES} ${VARNO_LZO_SOURCES} ${VARNO_LZ4_SOURCES})
  if(NOT EXISTS ${_s})
    message(FATAL_ERROR "${_s} is missing: remove ${VARNO_DEPS_CACHE} and configure again")
  endif()
endforeach()

# Include directories and definitions of each library, for its own sources
# and for our code that includes its headers.
set(VARNO_ZLIB_INCLUDES ${VARNO_ZLIB_SRC})
set(VARNO_ZLIB_DEFS Z_SOLO Z_PREFIX HAVE_MEMCPY)
set(VARNO_LZMA_INCLUDES ${VARNO_XZ_SRC}/common ${VARNO_LZMA_SRC}/api ${VARNO_LZMA_SRC}/common
    ${VARNO_LZMA_SRC}/check ${VARNO_LZMA_SRC}/lz ${VARNO_LZMA_SRC}/rangecoder
    ${VARNO_LZMA_SRC}/lzma ${VARNO_LZMA_SRC}/delta ${VARNO_LZMA_SRC}/simple)
# liblzma's build configuration (config.h), for the kernel and the host alike.
list(APPEND VARNO_LZMA_INCLUDES ${CMAKE_SOURCE_DIR}/lib/decompress_libs/lzma_config)
set(VARNO_LZMA_DEFS HAVE_CONFIG_H)
set(VARNO_LZO_INCLUDES ${VARNO_LZO_SRC}/include ${VARNO_LZO_SRC}/src)
set(VARNO_LZO_DEFS LZO_CFG_FREESTANDING=1)
set(VARNO_LZ4_INCLUDES ${VARNO_LZ4_SRC})
set(VARNO_LZ4_DEFS LZ4_FREESTANDING=1 LZ4_memcpy=__builtin_memcpy LZ4_memmove=__builtin_memmove
    LZ4_memset=__builtin_memset)

set(VARNO_DEPS_LIBC ${CMAKE_SOURCE_DIR}/lib/decompress_libs/libc)

# The C equivalents of the kernel's code-generation flags (kernel.cmake).
set(VARNO_KERNEL_CFLAGS
    -std=gnu11 -ffreestanding -nostdinc -isystem ${VARNO_CC_INCLUDE}
    -mcmodel=kernel -mno-red-zone -mgeneral-regs-only -mno-80387 -fno-pic -fno-pie
    -fno-omit-frame-pointer -fno-delete-null-pointer-checks
    -fno-asynchronous-unwind-tables -fno-common -fno-strict-aliasing
    -fno-stack-protector -fcf-protection=none ${VARNO_RETPOLINE_FLAGS} -O2 -g
    # Their code, their warnings: built as published.
    -w)

function(varno_decompress_libs prefix)
  cmake_parse_arguments(D "" "FLAVOR" "" ${ARGN})
  set(objs "")
  set(runtime_objs "")
  set(targets "")
  foreach(lib ZLIB LZMA LZO LZ4)
    string(TOLOWER ${lib} name)
    set(t ${prefix}_${name})
    add_library(${t} OBJECT ${VARNO_${lib}_SOURCES})
    set_target_properties(${t} PROPERTIES LINKER_LANGUAGE C)
    target_compile_definitions(${t} PRIVATE ${VARNO_${lib}_DEFS})
    if(D_FLAVOR STREQUAL "kernel")
      # lib/decompress_libs/libc first: the C library headers they include.
      target_include_directories(${t} BEFORE PRIVATE ${VARNO_DEPS_LIBC} ${VARNO_${lib}_INCLUDES})
      target_compile_options(${t} PRIVATE ${VARNO_KERNEL_CFLAGS})
    else()
      target_include_directories(${t} PRIVATE ${VARNO_${lib}_INCLUDES})
      # AddressSanitizer only: lzo2 and lz4 read unaligned words by design.
      target_compile_options(${t} PRIVATE -std=gnu11 -O1 -g1 -w ${VARNO_HOST_TEST_SAN})
    endif()
    # zlib and lzo2 also serve the running system (the persistent store's
    # records, the compressed register cache).
    if((lib STREQUAL "ZLIB" OR lib STREQUAL "LZO") AND D_FLAVOR STREQUAL "kernel")
      list(APPEND runtime_objs $<TARGET_OBJECTS:${t}>)
    else()
      list(APPEND objs $<TARGET_OBJECTS:${t}>)
    endif()
    list(APPEND targets ${t})
  endforeach()
  if(D_FLAVOR STREQUAL "kernel")
    # Start-up only: one object whose sections are the init sections.
    set(lds ${CMAKE_SOURCE_DIR}/lib/decompress_libs/init_sections.lds)
    set(out ${CMAKE_BINARY_DIR}/${prefix}_init.o)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_LINKER} -r -T ${lds} -o ${out} ${objs}
      DEPENDS ${targets} ${objs} ${lds}
      COMMAND_EXPAND_LISTS VERBATIM
      COMMENT "Moving the compression libraries into the init sections")
    add_custom_target(${prefix}_init DEPENDS ${out})
    set(objs ${out} ${runtime_objs})
    list(APPEND targets ${prefix}_init)
  endif()
  set(${prefix}_OBJECTS ${objs} PARENT_SCOPE)
  set(${prefix}_TARGETS ${targets} PARENT_SCOPE)
endfunction()

# Our own code that includes a library's headers (the wrappers' glue).
# In the kernel it also sees the C library headers of lib/decompress_libs/libc.
function(varno_decompress_glue_source src lib)
  set_property(SOURCE ${src} APPEND PROPERTY INCLUDE_DIRECTORIES ${VARNO_${lib}_INCLUDES})
  set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS ${VARNO_${lib}_DEFS})
endfunction()
