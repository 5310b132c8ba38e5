/*
 * A PVH guest: a PV guest with hardware-assisted paging, which runs its
 * kernel in ring 0 with real control registers. Each vCPU sets up the few
 * processor features Xen leaves to it before anything else runs.
 */
#include "xen-ops.h"

#include <varno/xen/xen.h>
#include <varno/init.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>

/* EFER: system calls, and no-execute when the processor has it. */
constexpr u64 EFER_SCE = 1ULL << 0;
constexpr u64 EFER_NX = 1ULL << 11;
/* CR0: MP, NE, WP and AM. */
constexpr unsigned long PVH_CR0_BITS = 0x50022;

/*
 * The first code of every PVH vCPU: the boot vCPU calls it and goes on;
 * a secondary vCPU is started here (its context's instruction pointer)
 * and goes on to its bring-up.
 */
extern "C" void xen_pvh_early_cpu_init(int cpu, bool secondary)
{
	int err;
	u64 efer = native_read_msr_safe(MSR_EFER, &err);
	efer |= EFER_SCE;

	u32 ax = 0x80000001, bx = 0, cx = 0, dx = 0;
	pv_cpu_ops.cpuid(&ax, &bx, &cx, &dx);
	if (dx & (1u << 20))
		efer |= EFER_NX;
	(void)native_write_msr_safe(MSR_EFER, (u32)efer, (u32)(efer >> 32));

	if (secondary)
		cpu_bringup_and_idle(cpu);
}

extern "C" void xen_pvh_set_cr_flags(int cpu)
{
	pv_cpu_ops.write_cr0(pv_cpu_ops.read_cr0() | PVH_CR0_BITS);
	if (!cpu)
		return;
	/* The boot CPU's large and global pages were set by the generic start-up. */
	if (boot_cpu_has(X86_FEATURE_PSE))
		cr4_set_bits_and_update_boot(X86_CR4_PSE);
	if (boot_cpu_has(X86_FEATURE_PGE))
		cr4_set_bits_and_update_boot(X86_CR4_PGE);
}

extern "C" void xen_pvh_secondary_vcpu_init(int cpu)
{
	xen_setup_gdt(cpu);
	xen_pvh_set_cr_flags(cpu);
}
