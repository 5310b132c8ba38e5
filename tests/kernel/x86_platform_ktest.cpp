/*
 * Platform defaults and processor devices: the PC members of the platform
 * tables, the legacy ISA hole, the device of every present processor with
 * the CPU 0 offline rule, and the reschedule sender's refusal of an offline
 * processor (a warning by design: run by name).
 */
#include <varno/ktest.h>
#include <varno/cpu_device.h>
#include <varno/cpumask.h>
#include <varno/kernel.h>
#include <varno/preempt.h>
#include <varno/topology.h>
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/irq.h>
#include <asm/mptable.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/topology.h>
#include <asm/x86_init.h>

namespace {

// Compares each table member with its default by address, so the case holds only where nothing has
// installed an override. The two calls in the middle also check what a default returns: 1 for the
// i8042 probe, 0 for the empty IOMMU setup.
void platform_defaults(struct ktest *t)
{
	KTEST_EXPECT(t, x86_cpuinit.setup_percpu_clockev == setup_secondary_APIC_clock);
	KTEST_EXPECT(t, x86_cpuinit.early_percpu_clock_init == x86_init_noop);
	KTEST_EXPECT(t, x86_cpuinit.fixup_cpu_id == nullptr);
	KTEST_EXPECT(t, x86_init.irqs.pre_vector_init == init_ISA_irqs);
	KTEST_EXPECT(t, x86_init.irqs.intr_init == native_init_IRQ);
	KTEST_EXPECT(t, x86_init.irqs.trap_init == x86_init_noop);
	KTEST_EXPECT(t, x86_init.oem.arch_setup == x86_init_noop);
	KTEST_EXPECT(t, x86_init.oem.banner == default_banner);
	KTEST_EXPECT(t, x86_init.resources.reserve_resources == reserve_standard_io_resources);
	KTEST_EXPECT(t, x86_init.timers.wallclock_init == x86_init_noop);
	KTEST_EXPECT(t, x86_init.mpparse.setup_ioapic_ids == x86_init_noop);
	KTEST_EXPECT(t, x86_init.mpparse.find_smp_config == default_find_smp_config);
	KTEST_EXPECT(t, x86_init.mpparse.get_smp_config == default_get_smp_config);
	KTEST_EXPECT(t, x86_platform.nmi_init == default_nmi_init);
	KTEST_EXPECT(t, x86_platform.i8042_detect == default_i8042_detect);
	KTEST_EXPECT_EQ(t, default_i8042_detect(), 1);
	KTEST_EXPECT_EQ(t, iommu_init_noop(), 0);
	KTEST_EXPECT(t, smp_ops.cpu_up == native_cpu_up);
	KTEST_EXPECT(t, smp_ops.send_call_func_ipi == native_send_call_func_ipi);

	// The end is exclusive and the whole range must lie inside the hole: an end of 0x100000 passes
	// and 0x100001 fails. The row starting at 0x9f000 stops exactly where the hole begins, so it
	// is outside.
	struct {
		u64 start, end;
		bool isa;
	} const table[] = {
		{ 0xa0000, 0x100000, true },
		{ 0x9f000, 0xa0000, false },
		{ 0xc0000, 0xc8000, true },
		{ 0xa0000, 0x100001, false },
	};
	for (const auto &row : table)
		KTEST_EXPECT_EQ(t, is_ISA_range(row.start, row.end), row.isa);
}

/* The MSI wrappers reach the installed operation with the caller's arguments and bring its result back. */
struct msi_calls {
	struct pci_dev *dev;
	int nvec, type;
	unsigned int irq;
	int setups, teardowns, teardown_alls, restores;
};
// Shared by all four fakes, so it must be zeroed before they are installed. Three of them write
// the same dev slot.
constinit msi_calls msi_seen;

int fake_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
	msi_seen.dev = dev;
	msi_seen.nvec = nvec;
	msi_seen.type = type;
	msi_seen.setups++;
	// Mixes both arguments so that a swap shows: nvec 3 and type 2 give 32, while the reverse
	// order would give 23.
	return nvec * 10 + type;
}
void fake_teardown_msi_irq(unsigned int irq)
{
	msi_seen.irq = irq;
	msi_seen.teardowns++;
}
void fake_teardown_msi_irqs(struct pci_dev *dev)
{
	msi_seen.dev = dev;
	msi_seen.teardown_alls++;
}
void fake_restore_msi_irqs(struct pci_dev *dev)
{
	msi_seen.dev = dev;
	msi_seen.restores++;
}

void platform_msi_hooks(struct ktest *t)
{
	KTEST_EXPECT(t, x86_msi.setup_msi_irqs == native_setup_msi_irqs);
	KTEST_EXPECT(t, x86_msi.teardown_msi_irq == native_teardown_msi_irq);
	KTEST_EXPECT(t, x86_msi.teardown_msi_irqs == default_teardown_msi_irqs);
	KTEST_EXPECT(t, x86_msi.restore_msi_irqs == default_restore_msi_irqs);

	// A full copy of the live table. Nothing between here and the restore may leave the function
	// early, or the fakes would stay installed.
	const struct x86_msi_ops saved = x86_msi;
	auto *dev = (struct pci_dev *)&msi_seen; /* never dereferenced */
	msi_seen = {};
	// The initialiser is positional, so the fakes must follow the member order of x86_msi_ops.
	x86_msi = { fake_setup_msi_irqs, fake_teardown_msi_irq, fake_teardown_msi_irqs, fake_restore_msi_irqs };
	KTEST_EXPECT_EQ(t, arch_setup_msi_irqs(dev, 3, 2), 32);
	KTEST_EXPECT(t, msi_seen.dev == dev);
	KTEST_EXPECT_EQ(t, msi_seen.nvec, 3);
	KTEST_EXPECT_EQ(t, msi_seen.type, 2);
	arch_teardown_msi_irq(77);
	KTEST_EXPECT_EQ(t, msi_seen.irq, 77);
	// Clears the pointer left by the setup call, so the next check proves that the teardown itself
	// delivered it.
	msi_seen.dev = nullptr;
	arch_teardown_msi_irqs(dev);
	KTEST_EXPECT(t, msi_seen.dev == dev);
	msi_seen.dev = nullptr;
	arch_restore_msi_irqs(dev);
	KTEST_EXPECT(t, msi_seen.dev == dev);
	// One call through each wrapper gives 1 + 1 + 1 + 1; a wrapper that called its operation twice
	// would make it 5.
	KTEST_EXPECT_EQ(t, msi_seen.setups + msi_seen.teardowns + msi_seen.teardown_alls + msi_seen.restores, 4);
	x86_msi = saved;
}

void platform_cpu_devices(struct ktest *t)
{
	unsigned int cpu;

	for_each_present_cpu(cpu) {
		struct device *dev = get_cpu_device(cpu);
		// Must come before container_of, which only subtracts an offset and would turn null into a
		// bad non-null pointer.
		KTEST_ASSERT(t, dev != nullptr);
		struct cpu *c = container_of(dev, struct cpu, dev);
		KTEST_EXPECT_EQ(t, c->node_id, cpu_to_node((int)cpu));
		// CPU 0 is left out because its flag follows the separate rule checked after the loop.
		if (cpu != 0)
			KTEST_EXPECT_EQ(t, c->hotpluggable, 1);
	}
	/* Only Intel processors may offer CPU 0 for hotplug, and only when asked. */
	struct cpu *c0 = container_of(get_cpu_device(0), struct cpu, dev);
	// Together with the next check, this also requires cpu0_hotpluggable to be 0 on other vendors'
	// processors.
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		KTEST_EXPECT_EQ(t, c0->hotpluggable, 0);
	KTEST_EXPECT_EQ(t, c0->hotpluggable, cpu0_hotpluggable);
}

void platform_reschedule_offline_cpu_warns(struct ktest *t)
{
	if (!ktest_named("smpboot_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");

	// Starting from -1 makes the search begin at bit 0. With CPUs 0 to 3 online it returns 4,
	// which is usable only if nr_cpu_ids is above 4.
	unsigned int offline = (unsigned int)cpumask_next_zero(-1, cpu_online_mask);
	if (offline >= nr_cpu_ids)
		KTEST_SKIP(t, "needs a possible processor that is offline");

	// The target's own counter, read before the send; a refused send must leave it unchanged.
	unsigned int before = per_cpu(irq_stat, offline).irq_resched_count;
	preempt_disable();
	native_smp_send_reschedule((int)offline);
	preempt_enable();
	KTEST_EXPECT_EQ(t, per_cpu(irq_stat, offline).irq_resched_count, before);
	// Confirms that the processor did not come online meanwhile, so the unchanged count really
	// concerns an offline one.
	KTEST_EXPECT(t, !cpu_online(offline));
}

} // namespace

KTEST_SUITE(x86_platform, KTEST_CASE(platform_defaults), KTEST_CASE(platform_msi_hooks),
	    KTEST_CASE(platform_cpu_devices));
// Kept as a suite of its own, under the name the case checks for before it runs.
KTEST_SUITE(smpboot_warn, KTEST_CASE(platform_reschedule_offline_cpu_warns));
