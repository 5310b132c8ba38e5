/* The x86 part of an address space: its local descriptor table. */
#pragma once
#include <varno/mutex.h>

struct ldt_struct;

typedef struct {
	struct ldt_struct *ldt; /* published with release ordering; read by the address-space switch */
	struct mutex lock;      /* serialises readers and writers of ldt */
} mm_context_t;
