/*
 * The processor and boot-loader accesses of the microcode loader, kept in
 * one place so the format and matching logic can be exercised without
 * real hardware. The MSR accesses are the plain instructions: the early
 * loader runs before any other layer exists.
 */
#include <asm/microcode.h>
#include <asm/bootparam.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <varno/init.h>
#include <varno/preempt.h>
#include <varno/smp.h>

extern "C" void microcode_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = leaf;
	*ecx = 0;
	native_cpuid(eax, ebx, ecx, edx);
}

extern "C" u64 microcode_rdmsr(u32 msr)
{
	u32 lo, hi;
	asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return ((u64)hi << 32) | lo;
}

extern "C" void microcode_wrmsr(u32 msr, u64 val)
{
	asm volatile("wrmsr" : : "c"(msr), "a"((u32)val), "d"((u32)(val >> 32)) : "memory");
}

extern "C" void microcode_flush_tlb_all(void)
{
	unsigned long cr4 = cr4_read_shadow();

	if (cr4 & X86_CR4_PGE) {
		/* Clearing the global-pages bit drops global entries too. */
		native_write_cr4(cr4 & ~X86_CR4_PGE);
		native_write_cr4(cr4);
	} else {
		preempt_disable();
		write_cr3(read_cr3());
		preempt_enable();
	}
}

extern "C" const char *microcode_boot_cmdline(void)
{
	return boot_command_line;
}

extern "C" void *microcode_early_initrd(size_t *size)
{
	u64 start = boot_params.hdr.ramdisk_image | ((u64)boot_params.ext_ramdisk_image << 32);
	u64 len = boot_params.hdr.ramdisk_size | ((u64)boot_params.ext_ramdisk_size << 32);

	*size = (size_t)len;
	if (!start || !len)
		return nullptr;
	return __va(start);
}

extern "C" unsigned long microcode_direct_map_shift(void)
{
	return page_offset_base - __PAGE_OFFSET_BASE;
}

extern "C" unsigned long microcode_initrd_start(void)
{
	return initrd_start;
}

extern "C" int microcode_this_cpu(void)
{
	return smp_processor_id();
}
