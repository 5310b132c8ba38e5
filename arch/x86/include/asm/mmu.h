/* The x86 part of an address space: its local descriptor table. */
#pragma once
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
} mm_context_t;
