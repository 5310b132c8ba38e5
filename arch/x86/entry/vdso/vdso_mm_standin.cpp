/*
 * STAND-IN until address spaces (mm_struct with VMAs) exist: the side of
 * vDSO mapping that needs a process's memory context. With no address
 * space there is nowhere to install "[vvar]" and "[vdso]", so map_vdso
 * refuses and the queries answer for a process that has none.
 */
#include <varno/errno.h>
#include <asm/vdso.h>
#include <asm/vdso_mapping.h>

extern "C" unsigned long vdso_stack_start(void) { return 0; }

extern "C" bool vdso_mm_has_mapping(void) { return false; }

extern "C" int map_vdso(const struct vdso_image *image, unsigned long addr) { return -ENOMEM; }
