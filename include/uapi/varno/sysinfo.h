/* The record the system-information call fills in. */
#pragma once
#include <varno/types.h>

/* Fractional bits of the load averages in the record. */
#define SI_LOAD_SHIFT 16

struct sysinfo {
	long uptime;                /* seconds since boot */
	unsigned long loads[3];     /* 1, 5 and 15 minute load averages */
	unsigned long totalram;     /* usable memory, in mem_unit units */
	unsigned long freeram;
	unsigned long sharedram;
	unsigned long bufferram;    /* block-device page caches */
	unsigned long totalswap;
	unsigned long freeswap;
	unsigned short procs;       /* tasks */
	unsigned short pad;
	unsigned long totalhigh;
	unsigned long freehigh;
	unsigned int mem_unit;      /* bytes per unit of the memory fields */
	char _f[20 - 2 * sizeof(long) - sizeof(int)];
};
#ifdef __cplusplus /* C++ checks the layout; C has no static_assert keyword before C23 */
static_assert(sizeof(struct sysinfo) == 112, "user ABI size");
#endif
