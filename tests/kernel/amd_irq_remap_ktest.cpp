/*
 * Interrupt remapping on QEMU's AMD IOMMU (q35, -device amd-iommu, an edu
 * device): the edu device's MSI names only an entry of its requester's
 * table, which the device-table entry points at, and reaches its handler
 * through it; a message naming a free entry is dropped; the I/O APIC's
 * pins own the first 32 entries of its table; entries are handed out in
 * runs; multi-vector blocks, refused requesters, affinity changes and
 * guest posting rewrite the entries as the hardware reads them.
 */
#include <varno/ktest.h>
#include "edu_irq_ktest.h"
#include <varno/amd-iommu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/kernel_stat.h>
#include <varno/msi.h>
#include <varno/numa.h>
#include <varno/pci.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/irqdomain.h>
#include <asm/irq_remapping.h>

namespace {

using namespace edu_irq_test;

constexpr int PCI_MSI_FLAGS_OFF = 2, PCI_MSI_64BIT = 0x80;

bool active()
{
	return irq_remapping_enabled && amd_iommus_present > 0 && irq_lookup_table;
}

u16 devid_of(struct pci_dev *pdev)
{
	return static_cast<u16>(pdev->bus->number << 8 | pdev->devfn);
}

bool ga_mode()
{
	return AMD_IOMMU_GUEST_IR_GA(amd_iommu_guest_ir);
}

/* An entry as the IOMMU reads it from the table, in either format. */
struct Entry {
	bool valid, guest;
	unsigned int vector, dest;
};

Entry live_entry(struct irq_remap_table *table, unsigned int index)
{
	if (ga_mode()) {
		const struct irte_ga *e = reinterpret_cast<struct irte_ga *>(table->table) + index;
		return { (bool)e->lo.fields_remap.valid, (bool)e->lo.fields_remap.guest_mode,
			 (unsigned int)e->hi.fields.vector, (unsigned int)e->lo.fields_remap.destination };
	}
	const union irte *e = reinterpret_cast<union irte *>(table->table) + index;
	return { (bool)e->fields.valid, false, (unsigned int)e->fields.vector, (unsigned int)e->fields.destination };
}

/* The remapping level of a line (the MSI or I/O APIC level sits above it). */
struct irq_data *ir_level(unsigned int irq)
{
	for (struct irq_data *d = irq_get_irq_data(irq); d; d = d->parent_data)
		if (d->chip == &amd_ir_chip)
			return d;
	return nullptr;
}

int msi_data_offset(struct pci_dev *pdev)
{
	u16 flags = 0;
	pci_read_config_word(pdev, pdev->msi_cap + PCI_MSI_FLAGS_OFF, &flags);
	return pdev->msi_cap + ((flags & PCI_MSI_64BIT) ? 12 : 8);
}

void msi_arrives_through_the_table(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "AMD interrupt remapping is off");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device with MSI");
	}
	const u16 devid = devid_of(e.pdev);
	struct irq_data *d = ir_level(e.pdev->irq);
	KTEST_ASSERT(t, d != nullptr);
	auto *ir = static_cast<struct amd_ir_data *>(d->chip_data);
	KTEST_EXPECT_EQ(t, (unsigned int)ir->irq_2_irte.devid, (unsigned int)devid);
	KTEST_EXPECT_EQ(t, (unsigned long)d->hwirq, (unsigned long)devid << 16);

	/* The device carries only the index of its entry. */
	u32 addr = 0, data = 0;
	pci_read_config_dword(e.pdev, e.pdev->msi_cap + PCI_MSI_ADDRESS_LO, &addr);
	pci_read_config_dword(e.pdev, msi_data_offset(e.pdev), &data);
	KTEST_EXPECT_EQ(t, addr, 0xfee00000u);
	KTEST_EXPECT_EQ(t, data & 0xffffu, (u32)ir->irq_2_irte.index);

	/* Word 2 of its device-table entry: the table, 256 entries, remapped, valid. */
	struct irq_remap_table *table = irq_lookup_table[devid];
	KTEST_ASSERT(t, table != nullptr);
	const u64 w2 = amd_iommu_dev_table[devid].data[2];
	KTEST_EXPECT_EQ(t, w2 & DTE_IRQ_PHYS_ADDR_MASK, (u64)__pa(table->table));
	KTEST_EXPECT_EQ(t, (w2 >> 60) & 3, 2ULL);
	KTEST_EXPECT_EQ(t, (w2 >> 1) & 0xf, 8ULL);
	KTEST_EXPECT_EQ(t, w2 & 1, 1ULL);
	KTEST_EXPECT_EQ(t, table->min_index, 0u);

	struct irq_cfg *cfg = irq_cfg(e.pdev->irq);
	KTEST_ASSERT(t, cfg != nullptr);
	const Entry ent = live_entry(table, ir->irq_2_irte.index);
	KTEST_EXPECT(t, ent.valid);
	KTEST_EXPECT(t, !ent.guest);
	KTEST_EXPECT_EQ(t, ent.vector, (unsigned int)cfg->vector);
	KTEST_EXPECT_EQ(t, ent.dest, cfg->dest_apicid & 0xff);

	KTEST_EXPECT(t, edu_raise(e));
	KTEST_EXPECT(t, edu_raise(e));
	char row[256];
	KTEST_EXPECT(t, interrupts_row(e.pdev->irq, row, sizeof(row)));
	KTEST_EXPECT(t, strstr(row, "IR-PCI-MSI") != nullptr);
	KTEST_EXPECT(t, strstr(row, "edu-ir") != nullptr);
	const int index = ir->irq_2_irte.index;
	struct amd_iommu *iommu = amd_iommu_rlookup_table[devid];
	edu_put(e);

	/* Freed with the vector: the entry is free again. */
	KTEST_EXPECT(t, !iommu->irte_ops->is_allocated(table, index));
}

/* A message naming a free entry is dropped by the IOMMU; the device's own message is delivered again. */
void message_to_free_entry_is_dropped(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "AMD interrupt remapping is off");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device with MSI");
	}
	struct amd_iommu *iommu = amd_iommu_rlookup_table[devid_of(e.pdev)];
	struct irq_remap_table *table = irq_lookup_table[devid_of(e.pdev)];
	KTEST_ASSERT(t, iommu && table);
	int free_index = MAX_IRQS_PER_TABLE - 1;
	while (free_index > 0 && iommu->irte_ops->is_allocated(table, free_index))
		free_index--;
	KTEST_ASSERT(t, free_index > 0);

	const int pos = msi_data_offset(e.pdev);
	u32 data = 0;
	pci_read_config_dword(e.pdev, pos, &data);
	pci_write_config_word(e.pdev, pos, static_cast<u16>(free_index));
	KTEST_EXPECT(t, !edu_raise(e));
	/* The device still holds its status: acknowledge it so the next raise is a new one. */
	writel(readl(e.regs + EDU_IRQ_STATUS), e.regs + EDU_IRQ_ACK);
	pci_write_config_word(e.pdev, pos, static_cast<u16>(data));
	KTEST_EXPECT(t, edu_raise(e));
	edu_put(e);
}

/*
 * The I/O APIC's table keeps its first 32 entries for the pins: a pin's
 * redirection entry carries its own number as the index, and a request of
 * another kind gets an entry from 32 on.
 */
void ioapic_pins_own_the_first_entries(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "AMD interrupt remapping is off");
	int devid = -1;
	struct devid_map *m;
	list_for_each_entry (m, &ioapic_map, list)
		if (m->id == mpc_ioapic_id(0))
			devid = m->devid;
	KTEST_ASSERT(t, devid >= 0);
	struct irq_remap_table *table = irq_lookup_table[devid];
	struct amd_iommu *iommu = amd_iommu_rlookup_table[devid];
	KTEST_ASSERT(t, table && iommu);
	KTEST_EXPECT_EQ(t, table->min_index, 32u);
	for (int i = 0; i < 32; i++)
		KTEST_CASE_EQ(t, "pin entry reserved", iommu->irte_ops->is_allocated(table, i), true);

	int seen = 0;
	for (unsigned int irq = 0; irq < 16; irq++) {
		struct irq_data *d = ir_level(irq);
		struct irq_cfg *cfg = irq_cfg(irq);
		if (!d || !cfg || !irqd_is_activated(d))
			continue;
		auto *ir = static_cast<struct amd_ir_data *>(d->chip_data);
		if (ir->irq_2_irte.devid != devid)
			continue;
		seen++;
		const unsigned int pin = ir->irq_2_irte.index;
		KTEST_CASE_EQ(t, "pin below 32", pin < 32, true);
		const struct IO_APIC_route_entry rte = ioapic_read_entry(0, static_cast<int>(pin));
		KTEST_CASE_EQ(t, "index in the vector field", (unsigned int)rte.vector, pin);
		const Entry ent = live_entry(table, pin);
		KTEST_CASE_EQ(t, "valid", ent.valid, true);
		KTEST_CASE_EQ(t, "vector", ent.vector, (unsigned int)cfg->vector);
		KTEST_CASE_EQ(t, "destination", ent.dest, cfg->dest_apicid & 0xff);
	}
	KTEST_EXPECT(t, seen > 0);

	const int index = alloc_irq_index(static_cast<u16>(devid), 1, false);
	KTEST_EXPECT(t, index >= 32);
	if (index >= 0)
		free_irte(static_cast<u16>(devid), index);
}

/*
 * Entries are handed out as the first run of free ones: with only the
 * last three free, four are refused and three are given; a requester
 * without an IOMMU has none.
 */
void entries_are_handed_out_in_runs(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "AMD interrupt remapping is off");
	struct pci_dev *pdev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	if (!pdev)
		KTEST_SKIP(t, "no edu device");
	const u16 devid = devid_of(pdev);
	struct amd_iommu *iommu = amd_iommu_rlookup_table[devid];
	struct irq_remap_table *table = get_irq_table(devid, false);
	KTEST_ASSERT(t, iommu && table);
	for (int i = MAX_IRQS_PER_TABLE - 3; i < MAX_IRQS_PER_TABLE; i++)
		KTEST_ASSERT(t, !iommu->irte_ops->is_allocated(table, i));

	static int taken[MAX_IRQS_PER_TABLE];
	int n = 0;
	for (;;) {
		const int index = alloc_irq_index(devid, 1, false);
		KTEST_ASSERT(t, index >= 0);
		taken[n++] = index;
		if (index == MAX_IRQS_PER_TABLE - 4)
			break;
	}
	const struct {
		const char *name;
		u16 devid;
		int count, want;
	} cases[] = {
		{ "four at the end", devid, 4, -ENOSPC },
		{ "three at the end", devid, 3, MAX_IRQS_PER_TABLE - 3 },
		{ "none left", devid, 1, -ENOSPC },
		{ "the IOMMU's own id", iommu->devid, 1, -ENODEV },
		{ "beyond the last id", static_cast<u16>(amd_iommu_last_bdf + 1), 1, -ENODEV },
	};
	for (const auto &c : cases)
		KTEST_CASE_EQ(t, c.name, alloc_irq_index(c.devid, c.count, false), c.want);
	for (int i = MAX_IRQS_PER_TABLE - 3; i < MAX_IRQS_PER_TABLE; i++)
		free_irte(devid, i);
	for (int i = 0; i < n; i++)
		free_irte(devid, taken[i]);
	pci_dev_put(pdev);
}

/*
 * Three vectors of one device take consecutive entries: hardware numbers
 * devid << 16 + i, messages with data index + i; activation makes the
 * entries valid and freeing frees them. More than one interrupt for an
 * I/O APIC pin, and an HPET the IVRS table does not list, are refused.
 */
void multi_vector_blocks_and_refused_requesters(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "AMD interrupt remapping is off");
	struct pci_dev *pdev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	if (!pdev)
		KTEST_SKIP(t, "no edu device");
	const u16 devid = devid_of(pdev);
	struct amd_iommu *iommu = amd_iommu_rlookup_table[devid];
	KTEST_ASSERT(t, iommu && iommu->ir_domain);

	struct irq_alloc_info info;
	init_irq_alloc_info(&info, nullptr);
	info.type = X86_IRQ_ALLOC_TYPE_MSI;
	info.msi_dev = pdev;
	KTEST_EXPECT(t, get_ir_irq_domain(&info) == iommu->ir_domain);
	KTEST_EXPECT(t, get_irq_domain(&info) == iommu->msi_domain);
	const int virq = irq_domain_alloc_irqs(iommu->ir_domain, 3, NUMA_NO_NODE, &info);
	KTEST_ASSERT(t, virq > 0);
	struct irq_remap_table *table = irq_lookup_table[devid];
	KTEST_ASSERT(t, table != nullptr);

	unsigned int index = 0;
	for (int i = 0; i < 3; i++) {
		struct irq_data *d = irq_domain_get_irq_data(iommu->ir_domain, (unsigned int)virq + i);
		KTEST_ASSERT(t, d != nullptr);
		auto *ir = static_cast<struct amd_ir_data *>(d->chip_data);
		if (i == 0)
			index = ir->irq_2_irte.index;
		KTEST_CASE_EQ(t, "hwirq", (unsigned long)d->hwirq, ((unsigned long)devid << 16) + i);
		struct msi_msg msg;
		d->chip->irq_compose_msi_msg(d, &msg);
		KTEST_CASE_EQ(t, "data", msg.data, index + i);
		KTEST_CASE_EQ(t, "address", msg.address_lo, 0xfee00000u);
		irq_domain_activate_irq(d);
		KTEST_CASE_EQ(t, "valid after activation", live_entry(table, index + i).valid, true);
	}
	for (int i = 0; i < 3; i++)
		irq_domain_deactivate_irq(irq_domain_get_irq_data(iommu->ir_domain, (unsigned int)virq + i));
	KTEST_EXPECT(t, !live_entry(table, index).valid);
	irq_domain_free_irqs((unsigned int)virq, 3);
	for (unsigned int i = 0; i < 3; i++)
		KTEST_CASE_EQ(t, "free", iommu->irte_ops->is_allocated(table, (int)(index + i)), false);

	struct irq_alloc_info hpet;
	init_irq_alloc_info(&hpet, nullptr);
	hpet.type = X86_IRQ_ALLOC_TYPE_HPET;
	hpet.hpet_id = 7;
	KTEST_EXPECT(t, get_ir_irq_domain(&hpet) == nullptr);
	KTEST_EXPECT(t, get_irq_domain(&hpet) == nullptr);
	KTEST_EXPECT_EQ(t, irq_domain_alloc_irqs(iommu->ir_domain, 1, NUMA_NO_NODE, &hpet), -EINVAL);

	struct irq_alloc_info pins;
	init_irq_alloc_info(&pins, nullptr);
	pins.type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	pins.ioapic_id = mpc_ioapic_id(0);
	KTEST_EXPECT_EQ(t, irq_domain_alloc_irqs(iommu->ir_domain, 2, NUMA_NO_NODE, &pins), -EINVAL);
	pci_dev_put(pdev);
}

/*
 * A multi-message MSI device ORs the number of the message into the low
 * bits of its data, so its block of entries starts on a multiple of the
 * block's power-of-two size; MSI-X messages are each programmed and take
 * the first free run wherever it starts.
 */
void multi_message_msi_blocks_start_aligned(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "AMD interrupt remapping is off");
	struct pci_dev *pdev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	if (!pdev)
		KTEST_SKIP(t, "no edu device");
	const u16 devid = devid_of(pdev);
	struct amd_iommu *iommu = amd_iommu_rlookup_table[devid];
	KTEST_ASSERT(t, iommu && iommu->ir_domain);
	struct irq_remap_table *table = get_irq_table(devid, false);
	KTEST_ASSERT(t, table != nullptr);

	/* Single entries up to one on a multiple of 4: the first free one is then odd. */
	static int taken[MAX_IRQS_PER_TABLE];
	int n = 0, last;
	do {
		last = alloc_irq_index(devid, 1, false);
		KTEST_ASSERT(t, last >= 0 && last < MAX_IRQS_PER_TABLE - 16);
		taken[n++] = last;
	} while (last % 4 != 0);
	KTEST_ASSERT(t, !iommu->irte_ops->is_allocated(table, last + 1));

	const struct {
		const char *name;
		enum irq_alloc_type type;
		unsigned int count, align;
	} cases[] = {
		{ "MSI, 3 messages", X86_IRQ_ALLOC_TYPE_MSI, 3, 4 },
		{ "MSI, 8 messages", X86_IRQ_ALLOC_TYPE_MSI, 8, 8 },
		{ "MSI-X, 3 messages", X86_IRQ_ALLOC_TYPE_MSIX, 3, 1 },
	};
	for (const auto &c : cases) {
		struct irq_alloc_info info;
		init_irq_alloc_info(&info, nullptr);
		info.type = c.type;
		info.msi_dev = pdev;
		const int virq = irq_domain_alloc_irqs(iommu->ir_domain, c.count, NUMA_NO_NODE, &info);
		KTEST_CASE_EQ(t, c.name, virq > 0, true);
		if (virq <= 0)
			continue;
		unsigned int base = 0;
		for (unsigned int i = 0; i < c.count; i++) {
			struct irq_data *d = irq_domain_get_irq_data(iommu->ir_domain, (unsigned int)virq + i);
			auto *ir = static_cast<struct amd_ir_data *>(d->chip_data);
			if (i == 0)
				base = ir->irq_2_irte.index;
			struct msi_msg msg;
			d->chip->irq_compose_msi_msg(d, &msg);
			KTEST_CASE_EQ(t, c.name, msg.data, base + i);
		}
		KTEST_CASE_EQ(t, c.name, base % c.align, 0u);
		if (c.align == 1)
			KTEST_CASE_EQ(t, c.name, base, (unsigned int)last + 1);
		irq_domain_free_irqs((unsigned int)virq, c.count);
	}
	for (int i = 0; i < n; i++)
		free_irte(devid, taken[i]);
	pci_dev_put(pdev);
}

/*
 * Posting is offered, and the IOMMUs run in guest virtual-APIC mode, only
 * when the mode stayed at "vapic": an IOMMU whose extended features lack
 * the virtual-APIC bit (QEMU's) brings it down to 128-bit remapping after
 * the IOMMUs were first enabled.
 */
void posting_is_offered_only_in_virtual_apic_mode(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "AMD interrupt remapping is off");
	const bool vapic = AMD_IOMMU_GUEST_IR_VAPIC_MODE(amd_iommu_guest_ir);
	KTEST_EXPECT_EQ(t, irq_remapping_cap(IRQ_POSTING_CAP), vapic);
	for (int i = 0; i < amd_iommus_present; i++) {
		const u64 ctrl = readq(amd_iommus[i]->mmio_base + MMIO_CONTROL_OFFSET);
		KTEST_CASE_EQ(t, "virtual-APIC mode bit", (ctrl >> CONTROL_GAM_EN) & 1, (u64)vapic);
		KTEST_CASE_EQ(t, "virtual-APIC feature", (amd_iommus[i]->features & FEATURE_GAM_VAPIC) != 0 || !vapic, true);
	}
}

/* Moving the interrupt rewrites its entry; the device's message stays the same. */
void affinity_change_rewrites_the_entry(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "AMD interrupt remapping is off");
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "one processor");
	Edu e = {};
	if (!edu_get(e)) {
		edu_put(e);
		KTEST_SKIP(t, "no edu device with MSI");
	}
	struct irq_data *d = ir_level(e.pdev->irq);
	KTEST_ASSERT(t, d != nullptr);
	auto *ir = static_cast<struct amd_ir_data *>(d->chip_data);
	struct irq_remap_table *table = irq_lookup_table[ir->irq_2_irte.devid];
	const int pos = msi_data_offset(e.pdev);
	u32 data_before = 0, data_after = 0;
	pci_read_config_dword(e.pdev, pos, &data_before);

	const unsigned int irq = e.pdev->irq;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		KTEST_CASE_EQ(t, "set affinity", irq_set_affinity(irq, cpumask_of(cpu)), 0);
		struct irq_cfg *cfg = irq_cfg(irq);
		const Entry ent = live_entry(table, ir->irq_2_irte.index);
		KTEST_CASE_EQ(t, "destination", ent.dest, cfg->dest_apicid & 0xff);
		KTEST_CASE_EQ(t, "vector", ent.vector, (unsigned int)cfg->vector);
		const unsigned int before = kstat_irqs_cpu(irq, cpu);
		KTEST_EXPECT(t, edu_raise(e));
		KTEST_CASE_EQ(t, "delivered there", kstat_irqs_cpu(irq, cpu), before + 1);
	}
	pci_read_config_dword(e.pdev, pos, &data_after);
	KTEST_EXPECT_EQ(t, data_after, data_before);
	edu_put(e);
}

/*
 * Posting to a guest: nothing changes for a device not given to a guest;
 * without the virtual-APIC mode a guest-mode request is applied as plain
 * remapping; in that mode the entry takes the guest's form (tag, backing
 * page, vector), follows the vCPU's running state, keeps its form when
 * the host moves the interrupt, and goes back to the remapped form.
 */
void posting_requests_follow_the_mode(struct ktest *t)
{
	if (!active())
		KTEST_SKIP(t, "AMD interrupt remapping is off");
	if (!ga_mode())
		KTEST_SKIP(t, "32-bit entries cannot post");
	struct pci_dev *pdev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	if (!pdev)
		KTEST_SKIP(t, "no edu device");
	const u16 devid = devid_of(pdev);
	struct amd_iommu *iommu = amd_iommu_rlookup_table[devid];
	struct iommu_dev_data *dev_data = search_dev_data(devid);
	KTEST_ASSERT(t, iommu && dev_data);

	struct irq_alloc_info info;
	init_irq_alloc_info(&info, nullptr);
	info.type = X86_IRQ_ALLOC_TYPE_MSI;
	info.msi_dev = pdev;
	const int virq = irq_domain_alloc_irqs(iommu->ir_domain, 1, NUMA_NO_NODE, &info);
	KTEST_ASSERT(t, virq > 0);
	struct irq_data *d = irq_domain_get_irq_data(iommu->ir_domain, (unsigned int)virq);
	irq_domain_activate_irq(d);
	auto *ir = static_cast<struct amd_ir_data *>(d->chip_data);
	struct irq_remap_table *table = irq_lookup_table[devid];
	auto *live = reinterpret_cast<struct irte_ga *>(table->table) + ir->irq_2_irte.index;
	const struct irte_ga remapped = *live;
	struct irq_cfg *cfg = irqd_cfg(d);

	const bool saved_vapic = dev_data->use_vapic;
	const int saved_mode = amd_iommu_guest_ir;
	struct vcpu_data vcpu = { 0, 0x42 };
	struct amd_iommu_pi_data pi = {};
	pi.ga_tag = 0x1234;
	pi.base = 0x12345000;
	pi.is_guest_mode = true;
	pi.vcpu_data = &vcpu;

	/* Not given to a guest. */
	dev_data->use_vapic = false;
	KTEST_EXPECT_EQ(t, irq_set_vcpu_affinity((unsigned int)virq, &pi), 0);
	KTEST_EXPECT(t, pi.ir_data == nullptr);
	KTEST_EXPECT_EQ(t, live->lo.val, remapped.lo.val);

	/* Given to a guest, without the virtual-APIC mode. */
	dev_data->use_vapic = true;
	amd_iommu_guest_ir = AMD_IOMMU_GUEST_IR_LEGACY_GA;
	KTEST_EXPECT_EQ(t, irq_set_vcpu_affinity((unsigned int)virq, &pi), 0);
	KTEST_EXPECT(t, pi.ir_data == ir);
	KTEST_EXPECT(t, !pi.is_guest_mode);
	KTEST_EXPECT_EQ(t, (unsigned int)live->lo.fields_remap.guest_mode, 0u);
	KTEST_EXPECT_EQ(t, (unsigned int)live->hi.fields.vector, (unsigned int)cfg->vector);
	KTEST_EXPECT_EQ(t, ir->cached_ga_tag, 0u);
	/* Not posted: a vCPU's running state changes nothing. */
	const u64 plain_lo = live->lo.val;
	KTEST_EXPECT_EQ(t, amd_iommu_update_ga(0, true, ir), 0);
	KTEST_EXPECT_EQ(t, live->lo.val, plain_lo);

	/* In the virtual-APIC mode. */
	amd_iommu_guest_ir = AMD_IOMMU_GUEST_IR_VAPIC;
	pi.is_guest_mode = true;
	KTEST_EXPECT_EQ(t, irq_set_vcpu_affinity((unsigned int)virq, &pi), 0);
	KTEST_EXPECT_EQ(t, (unsigned int)live->lo.fields_vapic.guest_mode, 1u);
	KTEST_EXPECT_EQ(t, (unsigned int)live->lo.fields_vapic.ga_log_intr, 1u);
	KTEST_EXPECT_EQ(t, (unsigned int)live->lo.fields_vapic.ga_tag, 0x1234u);
	KTEST_EXPECT_EQ(t, (unsigned long)live->hi.fields.ga_root_ptr, 0x12345UL);
	KTEST_EXPECT_EQ(t, (unsigned int)live->hi.fields.vector, 0x42u);
	KTEST_EXPECT_EQ(t, (unsigned int)live->lo.fields_vapic.valid, 1u);
	KTEST_EXPECT_EQ(t, (unsigned int)live->lo.fields_vapic.is_run, 0u);
	KTEST_EXPECT_EQ(t, ir->cached_ga_tag, 0x1234u);
	KTEST_EXPECT(t, ir->ref == live);

	KTEST_EXPECT_EQ(t, amd_iommu_update_ga(1, true, ir), 0);
	KTEST_EXPECT_EQ(t, (unsigned int)live->lo.fields_vapic.destination, 1u);
	KTEST_EXPECT_EQ(t, (unsigned int)live->lo.fields_vapic.is_run, 1u);
	KTEST_EXPECT_EQ(t, amd_iommu_update_ga(-1, false, ir), 0);
	KTEST_EXPECT_EQ(t, (unsigned int)live->lo.fields_vapic.destination, 1u);
	KTEST_EXPECT_EQ(t, (unsigned int)live->lo.fields_vapic.is_run, 0u);

	/* The host moving the interrupt leaves the guest's entry alone. */
	const u64 posted_lo = live->lo.val, posted_hi = live->hi.val;
	iommu->irte_ops->set_affinity(ir->entry, devid, ir->irq_2_irte.index, 0x77, 0);
	KTEST_EXPECT_EQ(t, live->lo.val, posted_lo);
	KTEST_EXPECT_EQ(t, live->hi.val, posted_hi);

	/* Back to remapping. */
	pi.is_guest_mode = false;
	pi.ga_tag = 0;
	KTEST_EXPECT_EQ(t, irq_set_vcpu_affinity((unsigned int)virq, &pi), 0);
	KTEST_EXPECT_EQ(t, pi.prev_ga_tag, 0x1234u);
	KTEST_EXPECT_EQ(t, ir->cached_ga_tag, 0u);
	KTEST_EXPECT_EQ(t, (unsigned int)live->lo.fields_remap.guest_mode, 0u);
	/* Still active: the entry stays valid and the device's interrupts keep arriving. */
	KTEST_EXPECT_EQ(t, (unsigned int)live->lo.fields_remap.valid, 1u);
	KTEST_EXPECT_EQ(t, (unsigned int)live->hi.fields.vector, (unsigned int)cfg->vector);
	KTEST_EXPECT_EQ(t, (unsigned int)live->lo.fields_remap.destination, cfg->dest_apicid & 0xff);

	amd_iommu_guest_ir = saved_mode;
	dev_data->use_vapic = saved_vapic;
	irq_domain_deactivate_irq(d);
	irq_domain_free_irqs((unsigned int)virq, 1);
	pci_dev_put(pdev);
}

} // namespace

KTEST_SUITE(amd_irq_remap, KTEST_CASE(msi_arrives_through_the_table), KTEST_CASE(message_to_free_entry_is_dropped),
	    KTEST_CASE(ioapic_pins_own_the_first_entries), KTEST_CASE(entries_are_handed_out_in_runs),
	    KTEST_CASE(multi_vector_blocks_and_refused_requesters), KTEST_CASE(multi_message_msi_blocks_start_aligned),
	    KTEST_CASE(affinity_change_rewrites_the_entry),
	    KTEST_CASE(posting_requests_follow_the_mode), KTEST_CASE(posting_is_offered_only_in_virtual_apic_mode));
