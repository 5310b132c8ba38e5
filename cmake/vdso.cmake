# The vDSO images: small position-independent shared objects built with their
# own flags and linker scripts from arch/x86/entry/vdso/image/, then turned
# into C++ sources (tools/vdso2c.py) that the kernel image embeds.
#
#   varno_vdso_image(NAME <image symbol> VARIANT <tag> ARCH_FLAGS <flags...>
#                    LDS <script> SOURCES <files...> [DEFINES <defs...>] [SIZE <bytes>])
# appends the generated source to VARNO_VDSO_GENERATED.

set(VARNO_VDSO_DIR ${CMAKE_SOURCE_DIR}/arch/x86/entry/vdso/image)
set(VARNO_VDSO_OUT ${CMAKE_BINARY_DIR}/vdso)
file(MAKE_DIRECTORY ${VARNO_VDSO_OUT})

string(REPLACE "." ";" _vparts "${VARNO_VERSION}")
list(GET _vparts 0 _vmaj)
list(GET _vparts 1 _vmin)
list(GET _vparts 2 _vpatch)
math(EXPR VARNO_VERSION_CODE "(${_vmaj} << 16) + (${_vmin} << 8) + ${_vpatch}")

set(VARNO_VDSO_CXXFLAGS
    -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -nostdinc -isystem ${VARNO_CC_INCLUDE}
    -fPIC -O2 -fno-stack-protector -fcf-protection=none -fno-common
    # No red zone and no vector registers: the code stays correct wherever an
    # interrupt pushes onto its stack, and touches no FPU state.
    -mno-red-zone -mgeneral-regs-only
    -fasynchronous-unwind-tables -fno-omit-frame-pointer
    -D__VDSO__ -DVARNO_VERSION_CODE=${VARNO_VERSION_CODE}
    -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/arch/x86/include -I${VARNO_VDSO_DIR}
    -Wall -Wextra -Wno-unused-parameter)
if(VARNO_WERROR)
  list(APPEND VARNO_VDSO_CXXFLAGS -Werror)
endif()

set(VARNO_VDSO_GENERATED "")

function(varno_vdso_image)
  cmake_parse_arguments(V "" "NAME;VARIANT;LDS;SIZE;SONAME" "ARCH_FLAGS;SOURCES;DEFINES" ${ARGN})
  set(objs "")
  foreach(src ${V_SOURCES})
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${VARNO_VDSO_OUT}/${V_VARIANT}_${stem}.o)
    if(src MATCHES "\\.S$")
      set(flags -D__ASSEMBLER__ -DVARNO_VERSION_CODE=${VARNO_VERSION_CODE} -nostdinc
                -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/arch/x86/include)
    else()
      set(flags ${VARNO_VDSO_CXXFLAGS} ${V_DEFINES})
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_CXX_COMPILER} ${V_ARCH_FLAGS} ${flags}
              -MD -MF ${obj}.d -c ${VARNO_VDSO_DIR}/${src} -o ${obj}
      DEPENDS ${VARNO_VDSO_DIR}/${src}
      DEPFILE ${obj}.d
      COMMAND_EXPAND_LISTS VERBATIM
      COMMENT "vDSO ${V_VARIANT}: ${src}")
    list(APPEND objs ${obj})
  endforeach()

  set(lds ${VARNO_VDSO_OUT}/${V_VARIANT}.lds)
  add_custom_command(
    OUTPUT ${lds}
    COMMAND ${CMAKE_CXX_COMPILER} -E -P -C -undef -x c -I${VARNO_VDSO_DIR}
            -MD -MF ${lds}.d -MT ${lds} ${VARNO_VDSO_DIR}/${V_LDS} -o ${lds}
    DEPENDS ${VARNO_VDSO_DIR}/${V_LDS}
    DEPFILE ${lds}.d
    VERBATIM
    COMMENT "vDSO ${V_VARIANT}: linker script")

  set(dbg ${VARNO_VDSO_OUT}/${V_VARIANT}.so.dbg)
  set(so ${VARNO_VDSO_OUT}/${V_VARIANT}.so)
  set(gen ${VARNO_VDSO_OUT}/${V_VARIANT}_image.cpp)
  add_custom_command(
    OUTPUT ${gen} ${so} ${dbg}
    COMMAND ${CMAKE_CXX_COMPILER} ${V_ARCH_FLAGS} -nostdlib -shared -fPIC
            -Wl,-soname=${V_SONAME} -Wl,--hash-style=both -Wl,--eh-frame-hdr -Wl,-Bsymbolic
            -Wl,--build-id=sha1 -Wl,-z,max-page-size=4096 -Wl,-z,noexecstack -Wl,--no-undefined
            -Wl,-T,${lds} ${objs} -o ${dbg}
    COMMAND ${CMAKE_OBJCOPY} -S ${dbg} ${so}
    COMMAND ${VARNO_PYTHON} ${CMAKE_SOURCE_DIR}/tools/vdso2c.py ${V_NAME} ${so} ${dbg} ${gen} ${V_SIZE}
    DEPENDS ${objs} ${lds} ${CMAKE_SOURCE_DIR}/tools/vdso2c.py
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "vDSO ${V_VARIANT}: linking and embedding")
  set(VARNO_VDSO_GENERATED ${VARNO_VDSO_GENERATED} ${gen} PARENT_SCOPE)
endfunction()

varno_vdso_image(NAME vdso_image_64 VARIANT vdso64 ARCH_FLAGS -m64 SONAME varno-vdso.so.1
  LDS vdso.lds.S SIZE 8192 DEFINES -DVDSO_WITH_ALIASES
  SOURCES vclock_gettime.cpp vgetcpu.cpp note.S)
varno_vdso_image(NAME vdso_image_x32 VARIANT vdsox32 ARCH_FLAGS -mx32 SONAME varno-vdso.so.1
  LDS vdsox32.lds.S SIZE 4096
  SOURCES vclock_gettime.cpp vgetcpu.cpp note.S)
varno_vdso_image(NAME vdso_image_32 VARIANT vdso32 ARCH_FLAGS -m32 SONAME varno-gate.so.1
  LDS vdso32.lds.S SIZE 8192 DEFINES -DVDSO_32BIT
  SOURCES vclock_gettime.cpp vdso32_entry.S note.S)
