/* The address-space alignment of new mappings on processors with cache aliasing. */
#pragma once
#include <varno/types.h>

struct va_alignment;

#ifdef __cplusplus
extern "C" {
#endif
/* Filled by the processor set-up where it matters; flags -1 elsewhere. */
extern struct va_alignment va_align;
unsigned long get_align_mask(void);
unsigned long align_vdso_addr(unsigned long addr);
#ifdef __cplusplus
}
#endif
