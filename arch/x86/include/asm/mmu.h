/* The x86 part of an address space: its local descriptor table. */
#pragma once
#include <varno/types.h>
#include <varno/mutex.h>

struct ldt_struct;
struct vdso_image;

typedef struct {
	struct ldt_struct *ldt; /* published with release ordering; read by the address-space switch */
	struct mutex lock;      /* serialises readers and writers of ldt */
	/* Address-space switch: user code may read performance counters (RDPMC) when non-zero. */
	int perf_rdpmc_allowed;
	/* The vDSO: where its text is mapped and which image it is (arch/x86/entry/vdso/vdso_mm.cpp). */
	void *vdso;
	const struct vdso_image *vdso_image;
	/* MPX bounds tables: the 32-bit task flag (TIF_IA32) for a 32-bit address space, else 0. */
	unsigned short ia32_compat;
	/* Protection keys: allocated keys (bit k: key k; key 0 is always taken, whatever bit 0
	 * holds) and the key of execute-only mappings (0 until one is taken: key 0 is never
	 * handed out). Zero in a new address space, copied at fork; under mmap_sem. */
	u16 pkey_allocation_map;
	s16 execute_only_pkey;
} mm_context_t;
