/*
 * Finding Xen among the hypervisor CPUID leaves: it may sit above another
 * hypervisor's leaves (0x40000000 in steps of 0x100).
 */
#include <varno/xen/xen.h>
#include <varno/string.h>
#include <asm/special_insns.h>

extern "C" u32 xen_cpuid_base(void)
{
	for (u32 base = 0x40000000; base < 0x40010000; base += 0x100) {
		u32 eax = base, ebx, ecx = 0, edx;
		native_cpuid(&eax, &ebx, &ecx, &edx);
		char sig[12];
		memcpy(sig, &ebx, 4);
		memcpy(sig + 4, &ecx, 4);
		memcpy(sig + 8, &edx, 4);
		if (!memcmp(sig, "XenVMMXenVMM", 12) && eax - base >= 2)
			return base;
	}
	return 0;
}
