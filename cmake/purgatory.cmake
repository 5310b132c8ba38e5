# The kexec purgatory: a small freestanding program (arch/x86/purgatory/)
# linked into one relocatable object that the kernel carries as data and
# relocates itself when a file-based kexec image is loaded. Compiled with
# the large code model (absolute references are 64-bit), and every call
# stays inside the object, so only 64-bit and PC-relative relocations
# remain.
set(_purg_src ${CMAKE_SOURCE_DIR}/arch/x86/purgatory)
set(_purg_bin ${CMAKE_BINARY_DIR}/purgatory)
set(VARNO_PURGATORY_RO ${_purg_bin}/purgatory.ro)
file(MAKE_DIRECTORY ${_purg_bin})
set(_purg_flags -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti -fno-builtin -nostdinc
    -isystem ${VARNO_CC_INCLUDE} -I${CMAKE_SOURCE_DIR}/include -mcmodel=large -mno-red-zone
    -mgeneral-regs-only -fno-pic -fno-pie -fno-stack-protector -fcf-protection=none
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-jump-tables -fno-common -O2 -Wall -Wextra)
if(VARNO_WERROR)
  list(APPEND _purg_flags -Werror)
endif()
add_custom_command(OUTPUT ${VARNO_PURGATORY_RO}
  COMMAND ${CMAKE_CXX_COMPILER} ${_purg_flags} -c -o ${_purg_bin}/purgatory.o ${_purg_src}/purgatory.cpp
  COMMAND ${CMAKE_C_COMPILER} -c -nostdinc -o ${_purg_bin}/entry.o ${_purg_src}/entry.S
  # entry.o first: purgatory_start is the start of .text, the object's entry.
  COMMAND ${CMAKE_LINKER} -m elf_x86_64 -r -o ${_purg_bin}/purgatory.lo ${_purg_bin}/entry.o ${_purg_bin}/purgatory.o
  COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment --remove-section=.note.GNU-stack
          --remove-section=.note.gnu.property ${_purg_bin}/purgatory.lo ${VARNO_PURGATORY_RO}
  DEPENDS ${_purg_src}/purgatory.cpp ${_purg_src}/entry.S ${CMAKE_SOURCE_DIR}/include/varno/sha256_core.h
          ${CMAKE_SOURCE_DIR}/include/varno/sha256.h
  COMMENT "Building the kexec purgatory" VERBATIM)
add_custom_target(kexec_purgatory DEPENDS ${VARNO_PURGATORY_RO})
set_source_files_properties(${_purg_src}/kexec-purgatory.S PROPERTIES
  OBJECT_DEPENDS ${VARNO_PURGATORY_RO}
  COMPILE_DEFINITIONS "PURGATORY_RO=\"${VARNO_PURGATORY_RO}\"")
target_sources(kernel_objs PRIVATE ${_purg_src}/kexec-purgatory.S)
add_dependencies(kernel_objs kexec_purgatory)
