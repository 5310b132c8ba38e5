/*
 * Interrupt remapping on QEMU's VT-d unit (q35, -device intel-iommu with
 * intremap=on, an edu device): the edu device's MSI reaches its handler
 * through the unit's table and /proc/interrupts names the remapped chip; a
 * message naming an entry that is not present is dropped by the unit; the
 * entries hold what the vector domain assigned (also after an affinity
 * change); the IO-APIC's pins carry remappable redirection entries; a
 * multi-vector block is naturally aligned and cleared when freed; each
 * interrupt source is handed the domain of its unit; and hot-plug refuses
 * what it cannot take.
 */
#include <varno/ktest.h>
#include "edu_irq_ktest.h"
#include "ktest_log.h"
#include <varno/binfmts.h>
#include <varno/completion.h>
#include <varno/kthread.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/dmar.h>
#include <varno/err.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/rculist.h>
#include <varno/intel-iommu.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/kernel_stat.h>
#include <varno/msi.h>
#include <varno/numa.h>
#include <varno/pci.h>
#include <varno/pid_namespace.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/rwsem.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irqdomain.h>
#include <asm/irq_remapping.h>

namespace {

using namespace edu_irq_test;

struct intel_iommu *unit_of(struct pci_dev *pdev)
{
	struct dmar_drhd_unit *drhd = dmar_find_matched_drhd_unit(pdev);
	return drhd ? drhd->iommu : nullptr;
}

/* The index a remappable message names. */
unsigned int msi_index(u32 address_lo)
{
	return ((address_lo >> 5) & 0x7fff) | (((address_lo >> 2) & 1) << 15);
}

void msi_arrives_through_the_table(struct ktest *t)
{
	if (!irq_remapping_enabled)
		KTEST_SKIP(t, "interrupt remapping is off");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device with MSI");
	}
	struct intel_iommu *iommu = unit_of(e.pdev);
	KTEST_ASSERT(t, iommu && iommu->ir_table);

	u32 addr = 0;
	pci_read_config_dword(e.pdev, e.pdev->msi_cap + PCI_MSI_ADDRESS_LO, &addr);
	/* Remappable format with a valid sub-handle: the device carries only an index. */
	KTEST_EXPECT_EQ(t, addr & 0xfff00000u, 0xfee00000u);
	KTEST_EXPECT_EQ(t, addr & 0x18u, 0x18u);

	const struct irte *irte = &iommu->ir_table->base[msi_index(addr)];
	struct irq_cfg *cfg = irq_cfg(e.pdev->irq);
	KTEST_ASSERT(t, cfg != nullptr);
	KTEST_EXPECT_EQ(t, (unsigned int)irte->present, 1u);
	KTEST_EXPECT_EQ(t, (unsigned int)irte->vector, (unsigned int)cfg->vector);
	KTEST_EXPECT_EQ(t, (unsigned int)irte->dest_id, cfg->dest_apicid << 8);
	/* The unit verifies the requester ("intremap=nosid": not at all), a function on the root bus by its full ID. */
	KTEST_EXPECT_EQ(t, (unsigned int)irte->svt, disable_sourceid_checking ? 0u : 1u);
	KTEST_EXPECT_EQ(t, (unsigned int)irte->sid, (unsigned int)(e.pdev->bus->number << 8 | e.pdev->devfn));

	KTEST_EXPECT(t, edu_raise(e));
	KTEST_EXPECT(t, edu_raise(e));

	char row[256];
	KTEST_EXPECT(t, interrupts_row(e.pdev->irq, row, sizeof(row)));
	KTEST_EXPECT(t, strstr(row, "IR-PCI-MSI") != nullptr);
	KTEST_EXPECT(t, strstr(row, "edu-ir") != nullptr);
	edu_put(e);
}

/*
 * A message naming an entry that is not present is dropped by the unit;
 * the device's own message, written back, is delivered again.
 */
void message_to_absent_entry_is_dropped(struct ktest *t)
{
	if (!irq_remapping_enabled)
		KTEST_SKIP(t, "interrupt remapping is off");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device with MSI");
	}
	struct intel_iommu *iommu = unit_of(e.pdev);
	KTEST_ASSERT(t, iommu && iommu->ir_table);

	unsigned int absent = INTR_REMAP_TABLE_ENTRIES - 1;
	while (absent > 0 && iommu->ir_table->base[absent].present)
		absent--;
	KTEST_ASSERT(t, absent > 0);

	u32 addr = 0;
	const int pos = e.pdev->msi_cap + PCI_MSI_ADDRESS_LO;
	pci_read_config_dword(e.pdev, pos, &addr);
	const u32 forged = 0xfee00000u | ((absent & 0x7fff) << 5) | 0x18u | (((absent >> 15) & 1) << 2);
	pci_write_config_dword(e.pdev, pos, forged);
	KTEST_EXPECT(t, !edu_raise(e));
	/* The device still holds its status: acknowledge it so the next raise is a new one. */
	writel(readl(e.regs + EDU_IRQ_STATUS), e.regs + EDU_IRQ_ACK);

	pci_write_config_dword(e.pdev, pos, addr);
	KTEST_EXPECT(t, edu_raise(e));
	edu_put(e);
}

/*
 * Suspend switches remapping off on every unit and resume programs the same
 * table again: the device's interrupt arrives afterwards without a new message.
 */
void remapping_survives_disable_and_reenable(struct ktest *t)
{
	if (!irq_remapping_enabled)
		KTEST_SKIP(t, "interrupt remapping is off");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device with MSI");
	}
	struct intel_iommu *iommu = unit_of(e.pdev);
	KTEST_ASSERT(t, iommu && iommu->ir_table);
	const u32 ire = 1u << 25;

	unsigned long flags;
	local_irq_save(flags);
	irq_remapping_disable();
	const u32 off = readl(static_cast<char *>(iommu->reg) + DMAR_GSTS_REG);
	const int ret = irq_remapping_reenable(0);
	const u32 on = readl(static_cast<char *>(iommu->reg) + DMAR_GSTS_REG);
	local_irq_restore(flags);

	KTEST_EXPECT_EQ(t, off & ire, 0u);
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, on & ire, ire);
	/* Posting is offered again only when the processor and every unit can post. */
	bool all_post = true;
	struct dmar_drhd_unit *drhd;
	for_each_drhd_unit (drhd)
		if (drhd->iommu && !cap_pi_support(drhd->iommu->cap))
			all_post = false;
	KTEST_EXPECT_EQ(t, irq_remapping_cap(IRQ_POSTING_CAP),
			!disable_irq_post && boot_cpu_has(X86_FEATURE_CX16) && all_post);
	const u64 irta = dmar_readq(static_cast<char *>(iommu->reg) + DMAR_IRTA_REG);
	KTEST_EXPECT_EQ(t, irta & ~0xfffULL, (u64)__pa(iommu->ir_table->base));
	KTEST_EXPECT_EQ(t, irta & 0xfff, 0xfULL);
	KTEST_EXPECT(t, edu_raise(e));
	edu_put(e);
}

/* Moving the interrupt rewrites its entry; the device's message stays the same. */
void affinity_change_rewrites_the_entry(struct ktest *t)
{
	if (!irq_remapping_enabled)
		KTEST_SKIP(t, "interrupt remapping is off");
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "one processor");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device with MSI");
	}
	struct intel_iommu *iommu = unit_of(e.pdev);
	KTEST_ASSERT(t, iommu && iommu->ir_table);
	const int pos = e.pdev->msi_cap + PCI_MSI_ADDRESS_LO;
	u32 addr_before = 0, addr_after = 0;
	pci_read_config_dword(e.pdev, pos, &addr_before);

	const unsigned int irq = e.pdev->irq;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		KTEST_CASE_EQ(t, "set affinity", irq_set_affinity(irq, cpumask_of(cpu)), 0);
		struct irq_cfg *cfg = irq_cfg(irq);
		const struct irte *irte = &iommu->ir_table->base[msi_index(addr_before)];
		KTEST_EXPECT_EQ(t, (unsigned int)irte->dest_id, cfg->dest_apicid << 8);
		KTEST_EXPECT_EQ(t, (unsigned int)irte->vector, (unsigned int)cfg->vector);
		const unsigned int before = kstat_irqs_cpu(irq, cpu);
		KTEST_EXPECT(t, edu_raise(e));
		KTEST_EXPECT_EQ(t, kstat_irqs_cpu(irq, cpu), before + 1);
	}
	pci_read_config_dword(e.pdev, pos, &addr_after);
	KTEST_EXPECT_EQ(t, addr_after, addr_before);
	edu_put(e);
}

/*
 * Posting to a virtual processor: the entry switches to the posted form;
 * a host affinity change meanwhile moves only the cached entry, and ending
 * posting writes that entry, with the new destination.
 */
void posting_keeps_its_entry_until_switched_off(struct ktest *t)
{
	if (!irq_remapping_enabled)
		KTEST_SKIP(t, "interrupt remapping is off");
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "one processor");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device with MSI");
	}
	struct intel_iommu *iommu = unit_of(e.pdev);
	KTEST_ASSERT(t, iommu && iommu->ir_table);
	u32 addr = 0;
	pci_read_config_dword(e.pdev, e.pdev->msi_cap + PCI_MSI_ADDRESS_LO, &addr);
	const struct irte *irte = &iommu->ir_table->base[msi_index(addr)];
	const unsigned int irq = e.pdev->irq;
	KTEST_ASSERT(t, irq_set_affinity(irq, cpumask_of(0)) == 0);
	const u64 sid_bits = irte->high & 0xfffff;

	struct vcpu_data vcpu = { 0x0000001234567840ULL, 0x55 };
	KTEST_EXPECT_EQ(t, irq_set_vcpu_affinity(irq, &vcpu), 0);
	KTEST_EXPECT_EQ(t, (unsigned int)irte->p_pst, 1u);
	KTEST_EXPECT_EQ(t, (unsigned int)irte->p_vector, 0x55u);
	KTEST_EXPECT_EQ(t, (u64)irte->pda_l, (vcpu.pi_desc_addr >> 6) & 0x3ffffff);
	KTEST_EXPECT_EQ(t, (u64)irte->pda_h, vcpu.pi_desc_addr >> 32);
	KTEST_EXPECT_EQ(t, irte->high & 0xfffff, sid_bits);

	const u64 posted_low = irte->low, posted_high = irte->high;
	KTEST_EXPECT_EQ(t, irq_set_affinity(irq, cpumask_of(1)), 0);
	KTEST_EXPECT_EQ(t, irte->low, posted_low);
	KTEST_EXPECT_EQ(t, irte->high, posted_high);

	KTEST_EXPECT_EQ(t, irq_set_vcpu_affinity(irq, nullptr), 0);
	struct irq_cfg *cfg = irq_cfg(irq);
	KTEST_EXPECT_EQ(t, (unsigned int)irte->pst, 0u);
	KTEST_EXPECT_EQ(t, (unsigned int)irte->dest_id, cfg->dest_apicid << 8);
	KTEST_EXPECT_EQ(t, (unsigned int)irte->vector, (unsigned int)cfg->vector);
	KTEST_EXPECT(t, edu_raise(e));
	edu_put(e);
}

/* A unit whose table still has an entry in use cannot be hot-removed; remapping stays on. */
void hot_removal_with_entries_in_use_is_refused(struct ktest *t)
{
	if (!irq_remapping_enabled)
		KTEST_SKIP(t, "interrupt remapping is off");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device with MSI");
	}
	struct dmar_drhd_unit *drhd = dmar_find_matched_drhd_unit(e.pdev);
	KTEST_ASSERT(t, drhd && drhd->iommu && drhd->iommu->ir_table);
	down_write(&dmar_global_lock);
	const int removed = dmar_ir_hotplug(drhd, false);
	/* A unit that already has its table: adding it again changes nothing. */
	const int added = dmar_ir_hotplug(drhd, true);
	up_write(&dmar_global_lock);
	KTEST_EXPECT_EQ(t, removed, -EBUSY);
	KTEST_EXPECT_EQ(t, added, 0);
	KTEST_EXPECT(t, drhd->iommu->ir_table != nullptr);
	KTEST_EXPECT(t, readl(static_cast<char *>(drhd->iommu->reg) + DMAR_GSTS_REG) & (1u << 25));
	KTEST_EXPECT(t, edu_raise(e));
	edu_put(e);
}

/*
 * Hot-plug of unit records that have nothing to remap: a record without a
 * unit is refused, a unit that cannot remap is left alone (no table, no domain).
 */
void hot_plug_of_units_without_remapping(struct ktest *t)
{
	if (!irq_remapping_enabled)
		KTEST_SKIP(t, "interrupt remapping is off");
	/* A unit record and a unit with nothing set: no remapping capability. */
	static struct intel_iommu no_remapping;
	static struct dmar_drhd_unit no_unit;
	struct dmar_drhd_unit plain = no_unit;
	plain.iommu = &no_remapping;
	struct Case {
		const char *what;
		struct dmar_drhd_unit *unit;
		bool insert;
		int ret;
	};
	const Case cases[] = {
		{ "adding a record without a unit", &no_unit, true, -EINVAL },
		{ "removing a record without a unit", &no_unit, false, -EINVAL },
		{ "adding a unit without remapping", &plain, true, 0 },
		{ "removing a unit without remapping", &plain, false, 0 },
	};
	for (const Case &c : cases) {
		down_write(&dmar_global_lock);
		const int ret = dmar_ir_hotplug(c.unit, c.insert);
		up_write(&dmar_global_lock);
		KTEST_CASE_EQ(t, c.what, ret, c.ret);
	}
	KTEST_EXPECT(t, no_remapping.ir_table == nullptr && no_remapping.ir_domain == nullptr);
}

/*
 * A hot-added unit's IO-APIC scope is read from whole entries only: an
 * entry whose path runs past the unit's record is not one. The unit of the
 * case has its registers in a page of memory and no queued invalidation, so
 * its set-up fails after the scope is read and the records go again.
 */
void hot_added_unit_reads_only_whole_scope_entries(struct ktest *t)
{
	if (!irq_remapping_enabled)
		KTEST_SKIP(t, "interrupt remapping is off");
	char *regs = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
	auto *iommu = static_cast<struct intel_iommu *>(kzalloc(sizeof(struct intel_iommu), GFP_KERNEL));
	KTEST_ASSERT(t, regs && iommu);
	iommu->reg = regs;
	iommu->reg_phys = 0xfe7fd000;
	iommu->ecap = (1ULL << 3) | (1ULL << 4); /* remapping and EIM, no queued invalidation */
	iommu->cap = 1ULL << 59; /* posting, whatever the system uses */
	iommu->seq_id = 99;
	iommu->node = NUMA_NO_NODE;
	snprintf(iommu->name, sizeof(iommu->name), "dmar-scope");
	raw_spin_lock_init(&iommu->register_lock);

	/* The record: IO-APIC 0xa1 whole, then IO-APIC 0xa2 whose one path element ends a byte past it. */
	alignas(8) u8 rec[64] = {};
	auto *drhd = reinterpret_cast<struct acpi_dmar_hardware_unit *>(rec);
	drhd->header.type = ACPI_DMAR_TYPE_HARDWARE_UNIT;
	drhd->address = iommu->reg_phys;
	size_t len = sizeof(*drhd);
	const u8 ids[] = { 0xa1, 0xa2 };
	for (u8 id : ids) {
		auto *sc = reinterpret_cast<struct acpi_dmar_device_scope *>(rec + len);
		sc->entry_type = ACPI_DMAR_SCOPE_TYPE_IOAPIC;
		sc->length = sizeof(*sc) + 2;
		sc->enumeration_id = id;
		sc->bus = 0xf0;
		rec[len + sizeof(*sc)] = 0x1f;
		len += sc->length;
	}
	drhd->header.length = static_cast<u16>(len - 1);
	struct dmar_drhd_unit unit = {};
	unit.hdr = &drhd->header;
	unit.reg_base_addr = iommu->reg_phys;
	unit.iommu = iommu;

	static char text[4096], dict[64];
	const u64 seq = ktest_log::seq_now();
	down_write(&dmar_global_lock);
	const int ret = dmar_ir_hotplug(&unit, true);
	up_write(&dmar_global_lock);
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT_EQ(t, ret, -ENOMEM);
	KTEST_EXPECT(t, strstr(text, "DMAR-IR: IOAPIC id 161 under DRHD base  0xfe7fd000 IOMMU 99") != nullptr);
	KTEST_EXPECT(t, strstr(text, "IOAPIC id 162") == nullptr);
	KTEST_EXPECT(t, strstr(text, "DMAR-IR: Failed to setup irq remapping for dmar-scope") != nullptr);
	KTEST_EXPECT(t, iommu->ir_table == nullptr && iommu->ir_domain == nullptr && iommu->ir_msi_domain == nullptr);
	kfree(iommu);
	free_page(reinterpret_cast<unsigned long>(regs));
}

/*
 * Setting up the edu device's MSI (an entry taken in the unit's domain) does
 * not wait for dmar_global_lock: the interrupt core allocates under its
 * domain mutex, and unit hot-plug takes that mutex (creating and removing a
 * unit's domains) with dmar_global_lock held for writing, so an allocation
 * that waited for the lock could wait for ever. The case holds the lock for
 * writing, as hot-plug does, while another thread sets the MSI up.
 */
struct EduSetup {
	Edu e;
	bool ok;
	struct completion done;
};

int edu_setup_fn(void *arg)
{
	auto *s = static_cast<EduSetup *>(arg);
	s->ok = edu_get(s->e);
	complete(&s->done);
	return 0;
}

void allocation_does_not_wait_for_the_dmar_lock(struct ktest *t)
{
	if (!irq_remapping_enabled)
		KTEST_SKIP(t, "interrupt remapping is off");
	struct pci_dev *pdev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	if (!pdev)
		KTEST_SKIP(t, "no edu device");
	pci_dev_put(pdev);
	static EduSetup s;
	s = {};
	init_completion(&s.done);
	down_write(&dmar_global_lock);
	struct task_struct *task = kthread_run(edu_setup_fn, &s, "edu_setup");
	const bool started = !IS_ERR(task);
	const bool in_time = started && wait_for_completion_timeout(&s.done, 2 * HZ) != 0;
	up_write(&dmar_global_lock);
	/* Late or not, the thread ends before its device is given back. */
	if (started && !in_time)
		wait_for_completion(&s.done);
	KTEST_ASSERT(t, started);
	KTEST_EXPECT(t, in_time);
	KTEST_EXPECT(t, s.ok);
	if (s.ok) {
		/* The entry the device's message names was taken, and the interrupt arrives through it. */
		struct intel_iommu *iommu = unit_of(s.e.pdev);
		u32 addr = 0;
		pci_read_config_dword(s.e.pdev, s.e.pdev->msi_cap + PCI_MSI_ADDRESS_LO, &addr);
		KTEST_EXPECT(t, iommu && iommu->ir_table && test_bit(msi_index(addr), iommu->ir_table->bitmap));
		KTEST_EXPECT(t, edu_raise(s.e));
	}
	edu_put(s.e);
}

/*
 * Which remapping domain serves an interrupt source: the IO-APIC and the
 * PCI function behind the unit get its domain; an IO-APIC or HPET block no
 * scope names gets none; only PCI functions get the MSI domain on top.
 */
void domain_of_each_source(struct ktest *t)
{
	if (!irq_remapping_enabled)
		KTEST_SKIP(t, "interrupt remapping is off");
	struct pci_dev *pdev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	if (!pdev)
		KTEST_SKIP(t, "no edu device");
	struct intel_iommu *iommu = unit_of(pdev);
	KTEST_ASSERT(t, iommu && iommu->ir_domain && iommu->ir_msi_domain);

	struct Case {
		const char *what;
		enum irq_alloc_type type;
		int id;
		struct pci_dev *dev;
		struct irq_domain *ir, *msi;
	};
	/* QEMU's table names the IO-APIC but no HPET block. */
	const Case cases[] = {
		{ "IO-APIC in the unit's scope", X86_IRQ_ALLOC_TYPE_IOAPIC, mpc_ioapic_id(0), nullptr, iommu->ir_domain,
		  nullptr },
		{ "IO-APIC in no scope", X86_IRQ_ALLOC_TYPE_IOAPIC, 200, nullptr, nullptr, nullptr },
		{ "HPET block in no scope", X86_IRQ_ALLOC_TYPE_HPET, 0, nullptr, nullptr, nullptr },
		{ "MSI", X86_IRQ_ALLOC_TYPE_MSI, 0, pdev, iommu->ir_domain, iommu->ir_msi_domain },
		{ "MSI-X", X86_IRQ_ALLOC_TYPE_MSIX, 0, pdev, iommu->ir_domain, iommu->ir_msi_domain },
	};
	for (const Case &c : cases) {
		struct irq_alloc_info info;
		init_irq_alloc_info(&info, nullptr);
		info.type = c.type;
		if (c.type == X86_IRQ_ALLOC_TYPE_IOAPIC)
			info.ioapic_id = c.id;
		else if (c.type == X86_IRQ_ALLOC_TYPE_HPET)
			info.hpet_id = c.id;
		else
			info.msi_dev = c.dev;
		KTEST_CASE_EQ(t, c.what, (unsigned long)irq_remapping_get_ir_irq_domain(&info), (unsigned long)c.ir);
		KTEST_CASE_EQ(t, c.what, (unsigned long)irq_remapping_get_irq_domain(&info), (unsigned long)c.msi);
	}
	KTEST_EXPECT(t, irq_remapping_get_ir_irq_domain(nullptr) == nullptr);
	KTEST_EXPECT(t, irq_remapping_get_irq_domain(nullptr) == nullptr);
	pci_dev_put(pdev);
}

/* Every pin of the IO-APIC in use holds a remappable entry pointing at its table entry. */
void ioapic_pins_use_remappable_entries(struct ktest *t)
{
	if (!irq_remapping_enabled)
		KTEST_SKIP(t, "interrupt remapping is off");
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu = nullptr;
	for_each_drhd_unit (drhd)
		if (drhd->iommu && drhd->iommu->ir_table)
			iommu = drhd->iommu;
	KTEST_ASSERT(t, iommu != nullptr);

	int checked = 0;
	for (unsigned int irq = 0; irq < NR_IRQS_LEGACY + 8; irq++) {
		struct irq_data *d = irq_get_irq_data(irq);
		if (!d || !d->chip || !d->chip->name || strcmp(d->chip->name, "IR-IO-APIC"))
			continue;
		struct irq_cfg *cfg = irqd_cfg(d);
		/* A line nobody requested keeps the masked entry of its set-up. */
		if (!cfg || !cfg->vector || !irq_has_action(irq))
			continue;
		const struct IO_APIC_route_entry raw = ioapic_read_entry(0, (int)d->hwirq);
		struct IR_IO_APIC_route_entry ir;
		memcpy(&ir, &raw, sizeof(ir));
		KTEST_CASE_EQ(t, "format", (unsigned int)ir.format, 1u);
		KTEST_CASE_EQ(t, "pin in vector field", (unsigned int)ir.vector, (unsigned int)d->hwirq);
		const unsigned int index = (unsigned int)ir.index | ((unsigned int)ir.index2 << 15);
		const struct irte *irte = &iommu->ir_table->base[index];
		KTEST_CASE_EQ(t, "present", (unsigned int)irte->present, 1u);
		KTEST_CASE_EQ(t, "vector", (unsigned int)irte->vector, (unsigned int)cfg->vector);
		/* The entry says edge; the pin's real trigger is in the redirection entry. */
		KTEST_CASE_EQ(t, "entry trigger", (unsigned int)irte->trigger_mode, 0u);
		KTEST_CASE_EQ(t, "pin trigger", (unsigned int)ir.trigger, irqd_is_level_type(d) ? 1u : 0u);
		KTEST_CASE_EQ(t, "svt", (unsigned int)irte->svt, disable_sourceid_checking ? 0u : 1u);
		KTEST_EXPECT(t, irte->sid != 0);
		checked++;
	}
	KTEST_EXPECT(t, checked > 0);
}

/*
 * A pin allocated through the unit's domain: the caller's redirection
 * entry is handed back in remappable format (pin in the vector field, the
 * pin's trigger and polarity, level pins masked until their handler is in
 * place) and the caller's pointer to it is taken; the table entry says edge
 * and verifies the IO-APIC's requester ID.
 */
void ioapic_pin_gets_remappable_entry(struct ktest *t)
{
	if (!irq_remapping_enabled)
		KTEST_SKIP(t, "interrupt remapping is off");
	struct irq_alloc_info probe;
	init_irq_alloc_info(&probe, nullptr);
	probe.type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	probe.ioapic_id = mpc_ioapic_id(0);
	struct irq_domain *domain = irq_remapping_get_ir_irq_domain(&probe);
	KTEST_ASSERT(t, domain != nullptr);
	auto *iommu = static_cast<struct intel_iommu *>(domain->host_data);

	struct Case {
		const char *what;
		int pin;
		bool level, active_low;
	};
	/* Pins no device of QEMU's machine uses. */
	const Case cases[] = {
		{ "level, active low", 21, true, true },
		{ "edge, active high", 22, false, false },
	};
	for (const Case &c : cases) {
		struct IO_APIC_route_entry raw;
		memset(&raw, 0xff, sizeof(raw));
		struct irq_alloc_info info = probe;
		info.ioapic_pin = c.pin;
		info.ioapic_trigger = c.level;
		info.ioapic_polarity = c.active_low;
		info.ioapic_entry = &raw;
		const int virq = irq_domain_alloc_irqs(domain, 1, NUMA_NO_NODE, &info);
		KTEST_ASSERT(t, virq > 0);
		KTEST_CASE_EQ(t, c.what, (unsigned long)info.ioapic_entry, 0ul);

		struct irq_data *d = irq_domain_get_irq_data(domain, (unsigned int)virq);
		const unsigned int index = (unsigned int)(d->hwirq >> 16);
		struct IR_IO_APIC_route_entry ir;
		memcpy(&ir, &raw, sizeof(ir));
		KTEST_CASE_EQ(t, c.what, (unsigned int)ir.format, 1u);
		KTEST_CASE_EQ(t, c.what, (unsigned int)ir.index | ((unsigned int)ir.index2 << 15), index);
		KTEST_CASE_EQ(t, c.what, (unsigned int)ir.vector, (unsigned int)c.pin);
		KTEST_CASE_EQ(t, c.what, (unsigned int)ir.trigger, c.level ? 1u : 0u);
		KTEST_CASE_EQ(t, c.what, (unsigned int)ir.polarity, c.active_low ? 1u : 0u);
		KTEST_CASE_EQ(t, c.what, (unsigned int)ir.mask, c.level ? 1u : 0u);
		KTEST_CASE_EQ(t, c.what, (unsigned int)ir.delivery_status | ir.irr | ir.zero | ir.reserved, 0u);

		irq_domain_activate_irq(d);
		const struct irte *irte = &iommu->ir_table->base[index];
		struct irq_cfg *cfg = irqd_cfg(d);
		KTEST_CASE_EQ(t, c.what, (unsigned int)irte->present, 1u);
		KTEST_CASE_EQ(t, c.what, (unsigned int)irte->trigger_mode, 0u);
		KTEST_CASE_EQ(t, c.what, (unsigned int)irte->vector, cfg ? (unsigned int)cfg->vector : 0u);
		KTEST_CASE_EQ(t, c.what, (unsigned int)irte->svt, disable_sourceid_checking ? 0u : 1u);
		KTEST_CASE_EQ(t, c.what, (unsigned int)irte->sq, 0u);
		KTEST_EXPECT(t, irte->sid != 0);
		irq_domain_deactivate_irq(d);
		KTEST_CASE_EQ(t, c.what, irte->low | irte->high, 0ull);
		irq_domain_free_irqs((unsigned int)virq, 1);
	}
}

/*
 * Three vectors of one device take a naturally aligned block of four
 * entries and share one message address, with data 0, 1 and 2; freeing
 * them clears the block.
 */
void multi_vector_block_is_aligned_and_cleared(struct ktest *t)
{
	if (!irq_remapping_enabled)
		KTEST_SKIP(t, "interrupt remapping is off");
	struct pci_dev *pdev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	if (!pdev)
		KTEST_SKIP(t, "no edu device");
	struct intel_iommu *iommu = unit_of(pdev);
	KTEST_ASSERT(t, iommu && iommu->ir_domain);

	struct irq_alloc_info info;
	init_irq_alloc_info(&info, nullptr);
	info.type = X86_IRQ_ALLOC_TYPE_MSI;
	info.msi_dev = pdev;
	/* Each vector has an entry of its own: the vectors need not be contiguous. */
	info.flags = X86_IRQ_ALLOC_CONTIGUOUS_VECTORS;
	const int virq = irq_domain_alloc_irqs(iommu->ir_domain, 3, NUMA_NO_NODE, &info);
	KTEST_ASSERT(t, virq > 0);
	KTEST_EXPECT_EQ(t, info.flags & X86_IRQ_ALLOC_CONTIGUOUS_VECTORS, 0u);

	struct msi_msg msg[3];
	unsigned int index = 0;
	for (int i = 0; i < 3; i++) {
		struct irq_data *d = irq_domain_get_irq_data(iommu->ir_domain, (unsigned int)virq + i);
		KTEST_ASSERT(t, d != nullptr);
		if (i == 0)
			index = (unsigned int)(d->hwirq >> 16);
		KTEST_CASE_EQ(t, "hwirq", (unsigned long)d->hwirq, (unsigned long)((index << 16) + i));
		d->chip->irq_compose_msi_msg(d, &msg[i]);
		KTEST_CASE_EQ(t, "data", msg[i].data, (u32)i);
		KTEST_CASE_EQ(t, "address", msg[i].address_lo, msg[0].address_lo);
		irq_domain_activate_irq(d);
	}
	KTEST_EXPECT_EQ(t, index % 4, 0u);
	KTEST_EXPECT_EQ(t, msi_index(msg[0].address_lo), index);
	for (unsigned int i = 0; i < 3; i++)
		KTEST_CASE_EQ(t, "present after activation", (unsigned int)iommu->ir_table->base[index + i].present, 1u);

	for (int i = 0; i < 3; i++)
		irq_domain_deactivate_irq(irq_domain_get_irq_data(iommu->ir_domain, (unsigned int)virq + i));
	irq_domain_free_irqs((unsigned int)virq, 3);
	for (unsigned int i = 0; i < 4; i++) {
		const struct irte *e = &iommu->ir_table->base[index + i];
		KTEST_CASE_EQ(t, "cleared", e->low | e->high, 0ull);
	}
	/* The block is free again: the same allocation takes it anew. */
	const int again = irq_domain_alloc_irqs(iommu->ir_domain, 3, NUMA_NO_NODE, &info);
	KTEST_ASSERT(t, again > 0);
	struct irq_data *d = irq_domain_get_irq_data(iommu->ir_domain, (unsigned int)again);
	KTEST_EXPECT_EQ(t, (unsigned int)(d->hwirq >> 16), index);
	irq_domain_free_irqs((unsigned int)again, 3);

	/* Only MSI and MSI-X come in groups. */
	const enum irq_alloc_type single[] = { X86_IRQ_ALLOC_TYPE_IOAPIC, X86_IRQ_ALLOC_TYPE_HPET };
	for (enum irq_alloc_type type : single) {
		struct irq_alloc_info one;
		init_irq_alloc_info(&one, nullptr);
		one.type = type;
		KTEST_CASE_EQ(t, "group of a single-interrupt source",
			      irq_domain_alloc_irqs(iommu->ir_domain, 2, NUMA_NO_NODE, &one) < 0, 1);
	}
	pci_dev_put(pdev);
}

} // namespace

KTEST_SUITE(intel_irq_remap, KTEST_CASE(msi_arrives_through_the_table), KTEST_CASE(message_to_absent_entry_is_dropped),
	    KTEST_CASE(remapping_survives_disable_and_reenable),
	    KTEST_CASE(affinity_change_rewrites_the_entry), KTEST_CASE(posting_keeps_its_entry_until_switched_off),
	    KTEST_CASE(hot_removal_with_entries_in_use_is_refused),
	    KTEST_CASE(hot_plug_of_units_without_remapping), KTEST_CASE(hot_added_unit_reads_only_whole_scope_entries),
	    KTEST_CASE(allocation_does_not_wait_for_the_dmar_lock),
	    KTEST_CASE(domain_of_each_source),
	    KTEST_CASE(ioapic_pins_use_remappable_entries), KTEST_CASE(ioapic_pin_gets_remappable_entry),
	    KTEST_CASE(multi_vector_block_is_aligned_and_cleared));
