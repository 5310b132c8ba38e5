/*
 * vSMP platforms: QEMU is none, so start-up leaves every platform hook
 * alone; the APIC changes and the AC-shadow interrupt-flag protocol run on
 * this CPU, and the register-preserving wrappers are checked to keep every
 * register. The decisions on made-up registers are host tests.
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/irqflags.h>
#include <varno/smp.h>
#include <asm/apic.h>
#include <asm/irqflags.h>
#include <asm/paravirt.h>
#include <asm/pci-direct.h>
#include <asm/processor.h>
#include <asm/vsmp.h>
#include <asm/x86_init.h>
#include "../../arch/x86/kernel/vsmp_internal.h"

extern "C" void __raw_callee_save_vsmp_save_fl(void);
extern "C" void __raw_callee_save_vsmp_irq_disable(void);
extern "C" void __raw_callee_save_vsmp_irq_enable(void);

namespace {

void vsmp_not_on_qemu(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, is_vsmp_box(), 0);
	KTEST_EXPECT(t, !vsmp_detail::is_ctl_device(early_pci_allowed(), read_pci_config));
	KTEST_EXPECT(t, x86_platform.apic_post_init == nullptr);
	KTEST_EXPECT(t, pv_init_ops.patch == native_patch);
	KTEST_EXPECT(t, pv_irq_ops.irq_disable.func != (void *)__raw_callee_save_vsmp_irq_disable);
	KTEST_EXPECT(t, pv_irq_ops.save_fl.func != (void *)__raw_callee_save_vsmp_save_fl);
	KTEST_EXPECT_EQ(t, irq_routing_comply, 1);
}

void vsmp_apic_changes(struct ktest *t)
{
	int (*pkg)(int, int) = apic->phys_pkg_id;
	void (*domain)(int, struct cpumask *, const struct cpumask *) = apic->vector_allocation_domain;
	int comply = irq_routing_comply;
	struct cpumask mask;

	/* The kernel's routing is obeyed: only the package id changes. */
	irq_routing_comply = 1;
	vsmp_apic_post_init();
	KTEST_EXPECT(t, apic->vector_allocation_domain == domain);
	int id = (int)read_apic_id();
	KTEST_EXPECT_EQ(t, apic->phys_pkg_id(0x7f, 0), id);
	KTEST_EXPECT_EQ(t, apic->phys_pkg_id(0x7f, 1), id >> 1);

	/* The platform routes: any CPU may take any interrupt. */
	irq_routing_comply = 0;
	vsmp_apic_post_init();
	cpumask_clear(&mask);
	apic->vector_allocation_domain(0, &mask, cpumask_of(0));
	KTEST_EXPECT_EQ(t, cpumask_weight(&mask), nr_cpumask_bits);

	apic->phys_pkg_id = pkg;
	apic->vector_allocation_domain = domain;
	irq_routing_comply = comply;
}

void vsmp_irq_flag_protocol(struct ktest *t)
{
	unsigned long flags;

	local_irq_save(flags);
	KTEST_EXPECT(t, flags & X86_EFLAGS_IF);

	/* Interrupts "off": AC carries it, IF reads back clear. */
	vsmp_irq_disable();
	unsigned long raw = native_save_fl();
	unsigned long seen = vsmp_save_fl();
	vsmp_irq_enable();
	unsigned long raw_on = native_save_fl();
	unsigned long seen_on = vsmp_save_fl();
	native_irq_disable();
	native_restore_fl(native_save_fl() & ~X86_EFLAGS_AC);

	/* Restoring a flags word with IF clear leaves AC set. */
	vsmp_restore_fl(flags & ~X86_EFLAGS_IF);
	unsigned long restored_off = native_save_fl();
	native_restore_fl(restored_off & ~X86_EFLAGS_AC);
	local_irq_restore(flags);

	KTEST_EXPECT(t, raw & X86_EFLAGS_AC);
	KTEST_EXPECT(t, !(raw & X86_EFLAGS_IF));
	KTEST_EXPECT(t, !(seen & X86_EFLAGS_IF));
	KTEST_EXPECT(t, raw_on & X86_EFLAGS_IF);
	KTEST_EXPECT(t, !(raw_on & X86_EFLAGS_AC));
	KTEST_EXPECT(t, seen_on & X86_EFLAGS_IF);
	KTEST_EXPECT(t, restored_off & X86_EFLAGS_AC);
	KTEST_EXPECT(t, !(restored_off & X86_EFLAGS_IF));
	KTEST_EXPECT(t, !(native_save_fl() & X86_EFLAGS_AC));
}

/* Calls a wrapper with sentinels in the caller-saved registers and returns how many changed. */
int clobbered_by(void (*thunk)(void))
{
	unsigned long out[8];
	void (*fn)(void) = thunk;
	asm volatile("movq $0x1111, %%rcx\n\tmovq $0x2222, %%rdx\n\tmovq $0x3333, %%rsi\n\t"
		     "movq $0x4444, %%rdi\n\tmovq $0x5555, %%r8\n\tmovq $0x6666, %%r9\n\t"
		     "movq $0x7777, %%r10\n\tmovq $0x8888, %%r11\n\t"
		     "call *%%rax\n\t"
		     "movq %%rcx, 0(%1)\n\tmovq %%rdx, 8(%1)\n\tmovq %%rsi, 16(%1)\n\t"
		     "movq %%rdi, 24(%1)\n\tmovq %%r8, 32(%1)\n\tmovq %%r9, 40(%1)\n\t"
		     "movq %%r10, 48(%1)\n\tmovq %%r11, 56(%1)\n\t"
		     : "+a"(fn)
		     : "b"(out)
		     : "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory", "cc");
	const unsigned long want[8] = { 0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888 };
	int changed = 0;
	for (int i = 0; i < 8; i++)
		changed += out[i] != want[i];
	return changed;
}

void vsmp_wrappers_keep_registers(struct ktest *t)
{
	unsigned long flags;

	local_irq_save(flags);
	KTEST_EXPECT_EQ(t, clobbered_by(__raw_callee_save_vsmp_save_fl), 0);
	KTEST_EXPECT_EQ(t, clobbered_by(__raw_callee_save_vsmp_irq_disable), 0);
	KTEST_EXPECT_EQ(t, clobbered_by(__raw_callee_save_vsmp_irq_enable), 0);
	native_irq_disable();
	native_restore_fl(native_save_fl() & ~X86_EFLAGS_AC);
	local_irq_restore(flags);
}

} // namespace

KTEST_SUITE(vsmp, KTEST_CASE(vsmp_not_on_qemu), KTEST_CASE(vsmp_apic_changes),
	    KTEST_CASE(vsmp_irq_flag_protocol), KTEST_CASE(vsmp_wrappers_keep_registers));
