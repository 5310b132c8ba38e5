/*
 * Finding Xen among the hypervisor CPUID leaves: it may sit above another
 * hypervisor's leaves (0x40000000 in steps of 0x100).
 */
#include <varno/xen/xen.h>
#include <asm/special_insns.h>

extern "C" u32 xen_cpuid_base(void)
{
	return xen_cpuid_scan(native_cpuid);
}
