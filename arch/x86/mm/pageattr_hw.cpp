/*
 * Processor features and instructions the page-attribute code uses.
 */
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include "pageattr_internal.h"

// Keeps no state: each query runs CPUID again, so no set-up call is needed.
extern "C" bool cpa_hw_has_clflush(void)
{
	return (cpuid_edx(1) >> 19) & 1;
}

extern "C" unsigned int cpa_hw_clflush_size(void)
{
	const unsigned int lines = (cpuid_ebx(1) >> 8) & 0xff;

	// The field counts 8-byte units: 8 gives 64, and zero falls back to 64.
	return lines ? lines * 8 : 64;
}

extern "C" bool cpa_hw_has_gbpages(void)
{
	// Checked first, since an unsupported leaf returns unrelated data.
	return cpuid_eax(0x80000000) >= 0x80000001 && ((cpuid_edx(0x80000001) >> 26) & 1);
}

extern "C" unsigned int cpa_hw_family(void)
{
	const u32 eax = cpuid_eax(1);
	unsigned int family = (eax >> 8) & 0xf;

	// Base 0xf with extended 8 gives 0x17.
	if (family == 0xf)
		family += (eax >> 20) & 0xff;
	return family;
}

extern "C" void cpa_hw_flush_tlb_local(void)
{
	__flush_tlb_all();
}

extern "C" void cpa_hw_wbinvd(void)
{
	// The clobber keeps the compiler from delaying earlier stores past the flush.
	asm volatile("wbinvd" : : : "memory");
}

extern "C" void cpa_hw_clflush(volatile void *p)
{
	asm volatile("clflush %0" : "+m"(*(volatile char *)p));
}
