/*
 * Native C-states for the ACPI idle driver: the per-CPU hints exist only on
 * Intel processors, a _CST entry is checked on its CPU (QEMU reports no
 * MWAIT sub-states, so every hint is a firmware bug there), the bus-master
 * rules by processor, and entering a state with made-up hints.
 */
#include <varno/ktest.h>
#include <varno/acpi_processor.h>
#include <varno/cpumask.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <asm/acpi.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>

namespace {

bool intel(void)
{
	return boot_cpu_data.x86_vendor == X86_VENDOR_INTEL;
}

struct acpi_processor_cx made_up_cx(u32 hint, u8 index)
{
	struct acpi_processor_cx cx;
	memset(&cx, 0, sizeof(cx));
	cx.type = 2;
	cx.address = hint;
	cx.index = index;
	cx.entry_method = ACPI_CSTATE_FFH;
	return cx;
}

void acpi_cstate_probe(struct ktest *t)
{
	struct acpi_power_register reg;
	memset(&reg, 0, sizeof(reg));
	reg.space_id = 0x7f;
	reg.bit_offset = 2;

	KTEST_EXPECT_EQ(t, cpu_cstate_entry != nullptr, intel());
	if (!intel()) {
		/* No hints are kept: every native state is refused. */
		struct acpi_processor_cx cx = made_up_cx(0x10, 2);
		KTEST_EXPECT_EQ(t, acpi_processor_ffh_cstate_probe(0, &cx, &reg), -1);
		KTEST_EXPECT_EQ(t, cx.bm_sts_skip, 0);
		return;
	}

	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct cstate_entry *e = per_cpu_ptr(cpu_cstate_entry, cpu);

		/* A register that is not a native state deeper than HALT. */
		struct acpi_processor_cx cx = made_up_cx(0x10, 2);
		reg.bit_offset = 1;
		KTEST_EXPECT_EQ(t, acpi_processor_ffh_cstate_probe(cpu, &cx, &reg), -1);
		reg.bit_offset = 2;

		/* QEMU has no sub-states for any type: stale hints go, nothing is stored. */
		e->states[2].eax = 0xdead;
		e->states[2].ecx = 0xbeef;
		reg.access_size = 1;
		KTEST_EXPECT_EQ(t, acpi_processor_ffh_cstate_probe(cpu, &cx, &reg), -1);
		KTEST_EXPECT_EQ(t, e->states[2].eax, 0);
		KTEST_EXPECT_EQ(t, e->states[2].ecx, 0);
		KTEST_EXPECT_EQ(t, cx.desc[0], 0);
		/* Bit 1 of the access size clear: no bus-master check for this state. */
		KTEST_EXPECT_EQ(t, cx.bm_sts_skip, 1);

		struct acpi_processor_cx cx2 = made_up_cx(0x20, 3);
		reg.access_size = 3;
		KTEST_EXPECT_EQ(t, acpi_processor_ffh_cstate_probe(cpu, &cx2, &reg), -1);
		KTEST_EXPECT_EQ(t, cx2.bm_sts_skip, 0);
	}
}

void acpi_cstate_bm_check(struct ktest *t)
{
	struct {
		u8 vendor, family, model;
		u8 bm_check, bm_control;
	} const table[] = {
		{ X86_VENDOR_INTEL, 6, 15, 1, 0 },
		{ X86_VENDOR_INTEL, 6, 14, 1, 1 },
		{ X86_VENDOR_INTEL, 15, 6, 1, 1 },
		{ X86_VENDOR_INTEL, 16, 0, 1, 0 },
		{ X86_VENDOR_AMD, 16, 2, 0, 1 },
		{ X86_VENDOR_AMD, 6, 15, 0, 1 },
	};
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs more than one processor online");

	/* The rules read the processor's identity: a made-up one for CPU 1, briefly. */
	struct cpuinfo_x86 *c = &cpu_data(1);
	struct cpuinfo_x86 saved = *c;
	for (const auto &row : table) {
		struct acpi_processor_flags flags;
		memset(&flags, 0, sizeof(flags));
		flags.bm_control = 1;
		c->x86_vendor = row.vendor;
		c->x86 = row.family;
		c->x86_model = row.model;
		acpi_processor_power_init_bm_check(&flags, 1);
		if (flags.bm_check != row.bm_check || flags.bm_control != row.bm_control)
			ktest_fail(t, __FILE__, __LINE__, "vendor %u family %u model %u: check %u control %u",
				   row.vendor, row.family, row.model, flags.bm_check, flags.bm_control);
	}
	*c = saved;
}

void acpi_cstate_enter(struct ktest *t)
{
	if (!intel() || !boot_cpu_has(X86_FEATURE_MWAIT))
		KTEST_SKIP(t, "needs an Intel processor with MONITOR/MWAIT");
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "QEMU's MWAIT halts a lone processor for good");

	/*
	 * C1, entered as the idle loop does: interrupts off. QEMU faults the
	 * break-on-interrupt extension it reports, so these hints leave it out;
	 * with more than one processor its MWAIT returns at once.
	 */
	struct acpi_processor_cx cx = made_up_cx(0, 1);
	local_irq_disable();
	struct cstate_entry *e = this_cpu_ptr(cpu_cstate_entry);
	e->states[1].eax = 0;
	e->states[1].ecx = 0;
	acpi_processor_ffh_cstate_enter(&cx);
	bool polling = test_thread_flag(TIF_POLLING_NRFLAG);
	bool off = irqs_disabled();
	local_irq_enable();
	KTEST_EXPECT(t, !polling);
	KTEST_EXPECT(t, off);
}

} // namespace

KTEST_SUITE(acpi_cstate, KTEST_CASE(acpi_cstate_probe), KTEST_CASE(acpi_cstate_bm_check),
	    KTEST_CASE(acpi_cstate_enter));
