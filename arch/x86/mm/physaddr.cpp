/* Translation of kernel virtual addresses to physical ones, with validity checks. */
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/sparse.h>
#include <asm/page.h>
#include <asm/special_insns.h>

/* Width of physical addresses the processor implements. */
static unsigned int phys_bits(void)
{
	static unsigned int bits;
	if (!bits)
		bits = cpuid_eax(0x80000000) >= 0x80000008 ? (cpuid_eax(0x80000008) & 0xff) : 36;
	return bits;
}

static bool phys_addr_valid(unsigned long addr) { return !(addr >> phys_bits()); }

extern "C" unsigned long __phys_addr(unsigned long x)
{
	unsigned long y = x - __START_KERNEL_map;

	/* No borrow: x is in the kernel image mapping. */
	if (x > y)
		return y + phys_base;
	return x - PAGE_OFFSET;
}

extern "C" unsigned long __phys_addr_symbol(unsigned long x)
{
	return x - __START_KERNEL_map + phys_base;
}

/* Untraced: the code patcher runs it while breakpoints sit on the traced sites it changes. */
extern "C" notrace bool __virt_addr_valid(unsigned long x)
{
	unsigned long y = x - __START_KERNEL_map;

	if (x > y) {
		/* The image mapping covers 1 GiB. */
		if (y >= KERNEL_IMAGE_SIZE)
			return false;
		x = y + phys_base;
	} else {
		if (x < PAGE_OFFSET)
			return false;
		x -= PAGE_OFFSET;
		if (!phys_addr_valid(x))
			return false;
	}
	return pfn_valid(x >> PAGE_SHIFT);
}
