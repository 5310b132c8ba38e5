/*
 * getcpu in the vDSO: the CPU and NUMA node numbers are the segment limit of
 * this CPU's per-CPU descriptor, read with one LSL.
 */
#include <varno/types.h>
#include <asm/vgtod.h>
#include "vdso_abi.h"

extern "C" int __vdso_getcpu(unsigned *cpu, unsigned *node, void *unused)
{
	unsigned int p;
	asm volatile("lsl %1, %0" : "=r"(p) : "r"((unsigned int)__PER_CPU_SEG));
	if (cpu)
		*cpu = p & VGETCPU_CPU_MASK;
	if (node)
		*node = p >> 12;
	return 0;
}

#ifdef VDSO_WITH_ALIASES
extern "C" int getcpu(unsigned *, unsigned *, void *) __attribute__((weak, alias("__vdso_getcpu")));
#endif
