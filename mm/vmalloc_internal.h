/*
 * What the vmalloc area allocator (vmalloc.cpp) shares with its report in
 * /proc/vmallocinfo (vmallocinfo.cpp).
 */
#pragma once
#include <varno/spinlock_types.h>

/* Guards the area tree and list and every area's flags and vm_struct link. */
extern spinlock_t vmap_area_lock;
