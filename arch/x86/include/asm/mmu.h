/* The x86 part of an address space: its local descriptor table. */
#pragma once
#include <varno/mutex.h>

struct ldt_struct;

typedef struct {
	struct ldt_struct *ldt; /* published with release ordering; read by the address-space switch */
	struct mutex lock;      /* serialises readers and writers of ldt */
	/* MPX bounds tables: the 32-bit task flag (TIF_IA32) for a 32-bit address space, else 0. */
	unsigned short ia32_compat;
} mm_context_t;
