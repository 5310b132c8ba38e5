/*
 * The processor side of the memory-type range register code: MSR access
 * (with a fault-tolerant form for registers firmware or hypervisors may not
 * implement), CR0/CR4, cache and TLB flushes, and the identification bits
 * the register code needs.
 */
#include <asm/msr.h>
#include <varno/errno.h>
#include <varno/smp.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include "mtrr.h"

#define X86_CR0_CD (1UL << 30)

extern "C" void mtrr_hw_identify(struct mtrr_cpuinfo *c)
{
	u32 eax, ebx, ecx, edx;
	char vendor[12];

	cpuid(0, &eax, &ebx, &ecx, &edx);
	u32 max_leaf = eax;
	__builtin_memcpy(vendor + 0, &ebx, 4);
	__builtin_memcpy(vendor + 4, &edx, 4);
	__builtin_memcpy(vendor + 8, &ecx, 4);

	if (!__builtin_memcmp(vendor, "GenuineIntel", 12))
		c->vendor = X86_VENDOR_INTEL;
	else if (!__builtin_memcmp(vendor, "AuthenticAMD", 12))
		c->vendor = X86_VENDOR_AMD;
	else if (!__builtin_memcmp(vendor, "CentaurHauls", 12))
		c->vendor = X86_VENDOR_CENTAUR;
	else if (!__builtin_memcmp(vendor, "CyrixInstead", 12))
		c->vendor = X86_VENDOR_CYRIX;
	else
		c->vendor = X86_VENDOR_UNKNOWN;

	c->family = c->model = c->stepping = 0;
	c->has_mtrr = c->has_pge = false;
	if (max_leaf >= 1) {
		cpuid(1, &eax, &ebx, &ecx, &edx);
		c->family = (eax >> 8) & 0xf;
		c->model = (eax >> 4) & 0xf;
		c->stepping = eax & 0xf;
		if (c->family == 0xf)
			c->family += (eax >> 20) & 0xff;
		if (c->family >= 6)
			c->model += ((eax >> 16) & 0xf) << 4;
		c->has_mtrr = (edx >> 12) & 1;
		c->has_pge = (edx >> 13) & 1;
	}

	u32 max_ext = cpuid_eax(0x80000000);
	c->has_ext_leaf_8 = max_ext >= 0x80000008 && max_ext <= 0x8000ffff;
	c->ext_leaf_8_eax = c->has_ext_leaf_8 ? cpuid_eax(0x80000008) : 0;
}

extern "C" void mtrr_hw_rdmsr(u32 msr, u32 *lo, u32 *hi)
{
	u64 v = native_read_msr(msr);

	*lo = (u32)v;
	*hi = (u32)(v >> 32);
}

/* The fault-tolerant forms of the processor's MSR helpers, behind the hooks the tests replace. */
extern "C" int mtrr_hw_rdmsr_safe(u32 msr, u32 *lo, u32 *hi)
{
	int err;
	const u64 v = native_read_msr_safe(msr, &err);

	*lo = (u32)v;
	*hi = (u32)(v >> 32);
	return err;
}

extern "C" int mtrr_hw_wrmsr_safe(u32 msr, u32 lo, u32 hi)
{
	return native_write_msr_safe(msr, lo, hi);
}

static inline void write_cr0(unsigned long v)
{
	asm volatile("mov %0, %%cr0" : : "r"(v) : "memory");
}

extern "C" void mtrr_hw_wbinvd(void)
{
	asm volatile("wbinvd" : : : "memory");
}

extern "C" void mtrr_hw_cache_disable(void)
{
	write_cr0(read_cr0() | X86_CR0_CD);
	mtrr_hw_wbinvd();
}

extern "C" void mtrr_hw_cache_enable(void)
{
	write_cr0(read_cr0() & ~X86_CR0_CD);
}

extern "C" void mtrr_hw_flush_tlb(void)
{
	/* CR4.PGE is already clear here when the processor has global pages. */
	write_cr3(read_cr3());
}

extern "C" unsigned long mtrr_hw_read_cr4(void)
{
	return __read_cr4();
}

extern "C" void mtrr_hw_write_cr4(unsigned long cr4)
{
	__write_cr4(cr4);
}

extern "C" unsigned int mtrr_hw_cpu(void)
{
	return smp_processor_id();
}
