/*
 * The boot processor's local APIC after start-up: enabled with the spurious
 * vector, accepting all priorities, its ID and version matching the
 * processor's own report, no latched errors, the driver its mode needs, and
 * an IPI to itself delivered to the handler and ended.
 */
#include <varno/ktest.h>
#include <varno/irqflags.h>
#include <varno/smp.h>
#include <varno/atomic.h>
#include <varno/kernel.h>
#include <varno/irq.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/irqdomain.h>
#include <asm/irq_vectors.h>
#include <asm/hardirq.h>
#include <asm/cpufeature.h>
#include <asm/special_insns.h>

static bool apic_in_use(struct ktest *t)
{
	return !disable_apic && boot_cpu_has(X86_FEATURE_APIC) && apic != &apic_noop;
}

static void apic_enabled_with_spurious_vector(struct ktest *t)
{
	if (!apic_in_use(t))
		KTEST_SKIP(t, "no local APIC");

	u32 spiv = apic_read(APIC_SPIV);
	KTEST_EXPECT(t, spiv & APIC_SPIV_APIC_ENABLED);
	KTEST_EXPECT_EQ(t, spiv & APIC_VECTOR_MASK, SPURIOUS_APIC_VECTOR);
	KTEST_EXPECT_EQ(t, apic_read(APIC_TASKPRI) & APIC_TPRI_MASK, 0);

	/*
	 * The boot CPU: LINT0 is the 8259's ExtINT line, LINT1 the unmasked NMI
	 * pin. When the boot's timer check saw too few ticks through the
	 * IO-APIC (an emulator short of host time), interrupt 0 came to run
	 * through LINT0 itself, as an unmasked fixed interrupt at its vector.
	 */
	u32 lvt0 = apic_read(APIC_LVT0);
	if (irq_get_chip(0) == &lapic_chip) {
		struct irq_cfg *cfg = irqd_cfg(irq_get_irq_data(0));
		KTEST_EXPECT_EQ(t, lvt0 & (APIC_MODE_MASK | APIC_LVT_MASKED), APIC_DM_FIXED);
		if (cfg)
			KTEST_EXPECT_EQ(t, lvt0 & APIC_VECTOR_MASK, cfg->vector);
	} else {
		KTEST_EXPECT_EQ(t, lvt0 & APIC_MODE_MASK, APIC_DM_EXTINT);
	}
	KTEST_EXPECT_EQ(t, apic_read(APIC_LVT1) & (APIC_MODE_MASK | APIC_LVT_MASKED), APIC_DM_NMI);
	KTEST_EXPECT_EQ(t, apic_read(APIC_LVTERR), ERROR_APIC_VECTOR);
}

static void apic_id_and_version_match_cpuid(struct ktest *t)
{
	if (!apic_in_use(t))
		KTEST_SKIP(t, "no local APIC");

	unsigned int id = read_apic_id();
	unsigned int cpuid_id = x2apic_mode ? cpuid_edx(0xb) : cpuid_ebx(1) >> 24;
	KTEST_EXPECT_EQ(t, id, cpuid_id);
	KTEST_EXPECT_EQ(t, id, boot_cpu_physical_apicid);
	KTEST_EXPECT_EQ(t, hard_smp_processor_id(), (int)id);

	u32 lvr = apic_read(APIC_LVR);
	KTEST_EXPECT_EQ(t, GET_APIC_VERSION(lvr), boot_cpu_apic_version);
	KTEST_EXPECT(t, APIC_INTEGRATED(GET_APIC_VERSION(lvr)));
	/* Timer, LINT0, LINT1 and error entries at least. */
	KTEST_EXPECT(t, lapic_get_maxlvt() >= 3);
}

static void apic_error_status_clear(struct ktest *t)
{
	if (!apic_in_use(t))
		KTEST_SKIP(t, "no local APIC");

	if (lapic_get_maxlvt() > 3)
		apic_write(APIC_ESR, 0);
	KTEST_EXPECT_EQ(t, apic_read(APIC_ESR), 0);
}

static void apic_driver_matches_mode(struct ktest *t)
{
	if (!apic_in_use(t))
		KTEST_SKIP(t, "no local APIC");

	if (x2apic_mode) {
		/* "x2apic_phys" asks for physical destinations. */
		if (x2apic_phys)
			KTEST_EXPECT(t, apic == &apic_x2apic_phys);
		else
			KTEST_EXPECT(t, apic == &apic_x2apic_cluster || apic == &apic_x2apic_phys);
		return;
	}
	KTEST_EXPECT(t, apic == &apic_flat || apic == &apic_physflat);
	if (apic == &apic_flat) {
		/* Flat logical mode: this CPU is bit n of the logical destination. */
		KTEST_EXPECT_EQ(t, apic_read(APIC_DFR), APIC_DFR_FLAT);
		KTEST_EXPECT_EQ(t, GET_APIC_LOGICAL_ID(apic_read(APIC_LDR)), 1U << smp_processor_id());
	}
}

/* A suspend turns the APIC off; the resume brings back every programmed register. */
static void apic_suspend_resume_restores_registers(struct ktest *t)
{
	static const u32 regs[] = { APIC_TASKPRI, APIC_LDR, APIC_DFR, APIC_SPIV, APIC_LVTT,
				    APIC_LVT0, APIC_LVT1, APIC_LVTERR, APIC_TDCR };
	u32 before[ARRAY_SIZE(regs)];
	unsigned long flags;

	if (!apic_in_use(t))
		KTEST_SKIP(t, "no local APIC");

	local_irq_save(flags);
	for (unsigned int i = 0; i < ARRAY_SIZE(regs); i++)
		before[i] = apic_read(regs[i]);

	/*
	 * The resume masks every IO-APIC entry for the IO-APIC's own resume to
	 * unmask; no system sleep runs here, so the entries are put back by
	 * hand, or every device interrupt stays off for the suites that follow.
	 */
	int saved = save_ioapic_entries();
	KTEST_EXPECT_EQ(t, lapic_suspend(), 0);
	u32 spiv = apic_read(APIC_SPIV), lvt0 = apic_read(APIC_LVT0), lvterr = apic_read(APIC_LVTERR);
	lapic_resume();
	if (!saved)
		restore_ioapic_entries();

	KTEST_EXPECT(t, !(spiv & APIC_SPIV_APIC_ENABLED));
	KTEST_EXPECT(t, lvt0 & APIC_LVT_MASKED);
	KTEST_EXPECT(t, lvterr & APIC_LVT_MASKED);
	for (unsigned int i = 0; i < ARRAY_SIZE(regs); i++)
		KTEST_EXPECT_EQ(t, apic_read(regs[i]), before[i]);
	KTEST_EXPECT_EQ(t, apic_read(APIC_ESR), 0);
	local_irq_restore(flags);
}

static bool vector_in_service(unsigned int vector)
{
	return apic_read(APIC_ISR + ((vector & ~0x1fU) >> 1)) & (1U << (vector & 0x1f));
}

/* The spurious vector's handler counts what reaches it and ends in-service interrupts. */
static void apic_self_ipi_reaches_handler(struct ktest *t)
{
	if (!apic_in_use(t))
		KTEST_SKIP(t, "no local APIC");

	unsigned long flags;
	local_irq_save(flags);
	unsigned int before = this_cpu_read(irq_stat.irq_spurious_count);

	apic->send_IPI_self(SPURIOUS_APIC_VECTOR);
	local_irq_enable();
	for (int i = 0; i < 1000000 && this_cpu_read(irq_stat.irq_spurious_count) == before; i++)
		cpu_relax();
	local_irq_disable();

	KTEST_EXPECT_EQ(t, this_cpu_read(irq_stat.irq_spurious_count), before + 1);
	KTEST_EXPECT(t, !vector_in_service(SPURIOUS_APIC_VECTOR));
	local_irq_restore(flags);
}

KTEST_SUITE(apic,
	    KTEST_CASE(apic_enabled_with_spurious_vector),
	    KTEST_CASE(apic_id_and_version_match_cpuid),
	    KTEST_CASE(apic_error_status_clear),
	    KTEST_CASE(apic_driver_matches_mode),
	    KTEST_CASE(apic_suspend_resume_restores_registers),
	    KTEST_CASE(apic_self_ipi_reaches_handler));
