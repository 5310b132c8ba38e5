/*
 * MSI and MSI-X on QEMU's own functions (an e1000e, whose MSI-X
 * table has 5 entries, and the edu device with MSI), no driver bound:
 * the older MSI-X call's answer when too many vectors are asked for, the
 * entries checked, every entry masked until its handler comes, the
 * vectors shut down and written back after the function lost them, the
 * INTx quirk, and the PCI MSI domain's checks. An nec-usb-xhci (MSI for
 * 16 vectors) and a pci-bridge (MSI with per-vector mask bits) serve the
 * block and masking cases. The e1000e, dressed up as a port, shows which
 * table entry each port service's vector comes from.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/pcieport.h>
#include <varno/msi.h>
#include <varno/irqdomain.h>
#include <varno/string.h>
#include <varno/cpumask.h>
#include <asm/io.h>

namespace {

constexpr u16 E1000E_VENDOR = 0x8086, E1000E_DEVICE = 0x10d3;
constexpr u16 EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
constexpr u16 XHCI_VENDOR = 0x1033, XHCI_DEVICE = 0x0194;
constexpr u16 BRIDGE_VENDOR = 0x1b36, BRIDGE_DEVICE = 0x0001;
constexpr int ENTRY_SIZE = 16, ENTRY_VECTOR_CTRL = 12;
constexpr u16 MSIX_MASKALL = 0x4000;

struct pci_dev *get_enabled(u16 vendor, u16 device)
{
	struct pci_dev *d = pci_get_device(vendor, device, nullptr);
	if (d && pci_enable_device(d)) {
		pci_dev_put(d);
		return nullptr;
	}
	return d;
}

void put_enabled(struct pci_dev *d)
{
	pci_disable_device(d);
	pci_dev_put(d);
}

u16 msix_ctrl(struct pci_dev *d)
{
	u16 v;
	pci_read_config_word(d, d->msix_cap + PCI_MSIX_FLAGS, &v);
	return v;
}

u32 vector_ctrl(struct msi_desc *e)
{
	return readl(static_cast<char *>(e->mask_base) + e->msi_attrib.entry_nr * ENTRY_SIZE + ENTRY_VECTOR_CTRL);
}

int count_descs(struct pci_dev *d)
{
	int n = 0;
	struct msi_desc *e;
	for_each_msi_entry(e, &d->dev)
		n++;
	return n;
}

/* What the older call answers and refuses, with nothing left enabled by a refusal. */
void msix_requests(struct ktest *t)
{
	struct pci_dev *d = get_enabled(E1000E_VENDOR, E1000E_DEVICE);
	if (!d)
		KTEST_SKIP(t, "no e1000e or edu device in this boot (the suite's own boot has them)");
	KTEST_ASSERT(t, d->msix_cap && pci_msix_vec_count(d) == 5);
	struct Case {
		const char *name;
		int nvec;
		u16 entries[6];
		int want;
	};
	static const Case cases[] = {
		{"more than the table holds: its size", 6, {0, 1, 2, 3, 4, 0}, 5},
		{"an entry beyond the table", 2, {1, 5}, -EINVAL},
		{"an entry twice", 3, {0, 2, 2}, -EINVAL},
	};
	for (const Case &c : cases) {
		struct msix_entry entries[6] = {};
		for (int i = 0; i < c.nvec; i++)
			entries[i].entry = c.entries[i];
		KTEST_CASE_EQ(t, c.name, pci_enable_msix(d, entries, c.nvec), c.want);
		KTEST_CASE_EQ(t, c.name, d->msix_enabled, false);
		KTEST_CASE_EQ(t, c.name, msix_ctrl(d) & PCI_MSIX_FLAGS_ENABLE, 0);
		KTEST_CASE_EQ(t, c.name, count_descs(d), 0);
	}
	/* The range call settles on what the table holds; a minimum above it is refused. */
	KTEST_EXPECT_EQ(t, pci_enable_msix_range(d, nullptr, 6, 8), -ENOSPC);
	KTEST_EXPECT_EQ(t, pci_enable_msix_range(d, nullptr, 2, 8), 5);
	KTEST_EXPECT_EQ(t, count_descs(d), 5);
	pci_disable_msix(d);
	KTEST_EXPECT_EQ(t, count_descs(d), 0);
	put_enabled(d);
}

/*
 * Two chosen entries: each vector of its own, masked in the table until a
 * handler unmasks it, the function's mask lifted, INTx off; the message
 * read back from the table is the one written.
 */
void msix_entries_masked_until_used(struct ktest *t)
{
	struct pci_dev *d = get_enabled(E1000E_VENDOR, E1000E_DEVICE);
	if (!d)
		KTEST_SKIP(t, "no e1000e or edu device in this boot (the suite's own boot has them)");
	struct msix_entry entries[2] = {{0, 4}, {0, 2}};
	KTEST_ASSERT(t, pci_enable_msix(d, entries, 2) == 0);
	KTEST_EXPECT(t, d->msix_enabled);
	KTEST_EXPECT(t, entries[0].vector && entries[1].vector && entries[0].vector != entries[1].vector);
	KTEST_EXPECT_EQ(t, msix_ctrl(d) & (PCI_MSIX_FLAGS_ENABLE | MSIX_MASKALL), PCI_MSIX_FLAGS_ENABLE);
	u16 cmd;
	pci_read_config_word(d, PCI_COMMAND, &cmd);
	KTEST_EXPECT(t, cmd & PCI_COMMAND_INTX_DISABLE);
	int i = 0;
	struct msi_desc *e;
	for_each_msi_entry(e, &d->dev) {
		KTEST_CASE_EQ(t, "entry number", e->msi_attrib.entry_nr, entries[i].entry);
		KTEST_CASE_EQ(t, "masked", vector_ctrl(e) & 1, 1u);
		struct msi_msg m;
		__pci_read_msi_msg(e, &m);
		KTEST_CASE_EQ(t, "address read back", m.address_lo, e->msg.address_lo);
		KTEST_CASE_EQ(t, "data read back", m.data, e->msg.data);
		KTEST_CASE_EQ(t, "local APIC window", m.address_lo & 0xfff00000, 0xfee00000u);
		i++;
	}
	pci_disable_msix(d);
	KTEST_EXPECT(t, !d->msix_enabled);
	pci_read_config_word(d, PCI_COMMAND, &cmd);
	KTEST_EXPECT_EQ(t, cmd & PCI_COMMAND_INTX_DISABLE, 0);
	put_enabled(d);
}

/*
 * The function lost its table (a reset): the restore writes every cached
 * message back and turns MSI-X on again; the shutdown masks every entry
 * and keeps the vectors.
 */
void msix_restore_and_shutdown(struct ktest *t)
{
	struct pci_dev *d = get_enabled(E1000E_VENDOR, E1000E_DEVICE);
	if (!d)
		KTEST_SKIP(t, "no e1000e or edu device in this boot (the suite's own boot has them)");
	KTEST_ASSERT(t, pci_alloc_irq_vectors(d, 3, 3, PCI_IRQ_MSIX) == 3);
	struct msi_desc *e;
	for_each_msi_entry(e, &d->dev) {
		char *ent = static_cast<char *>(e->mask_base) + e->msi_attrib.entry_nr * ENTRY_SIZE;
		writel(0, ent);
		writel(0, ent + 8);
	}
	pci_write_config_word(d, d->msix_cap + PCI_MSIX_FLAGS, 0);
	pci_restore_msi_state(d);
	KTEST_EXPECT_EQ(t, msix_ctrl(d) & (PCI_MSIX_FLAGS_ENABLE | MSIX_MASKALL), PCI_MSIX_FLAGS_ENABLE);
	for_each_msi_entry(e, &d->dev) {
		struct msi_msg m;
		__pci_read_msi_msg(e, &m);
		KTEST_CASE_EQ(t, "address restored", m.address_lo, e->msg.address_lo);
		KTEST_CASE_EQ(t, "data restored", m.data, e->msg.data);
		KTEST_CASE_EQ(t, "still masked", vector_ctrl(e) & 1, 1u);
	}
	/* Unmasked as a handler would, then shut down: masked again, the cached word kept. */
	for_each_msi_entry(e, &d->dev)
		irq_get_irq_data(e->irq)->chip->irq_unmask(irq_get_irq_data(e->irq));
	for_each_msi_entry(e, &d->dev)
		KTEST_CASE_EQ(t, "unmasked", vector_ctrl(e) & 1, 0u);
	pci_msix_shutdown(d);
	KTEST_EXPECT(t, !d->msix_enabled);
	KTEST_EXPECT_EQ(t, msix_ctrl(d) & PCI_MSIX_FLAGS_ENABLE, 0);
	KTEST_EXPECT_EQ(t, count_descs(d), 3);
	for_each_msi_entry(e, &d->dev) {
		KTEST_CASE_EQ(t, "masked by the shutdown", vector_ctrl(e) & 1, 1u);
		KTEST_CASE_EQ(t, "cached word kept", e->masked & 1, 0u);
	}
	/* The vectors a shutdown keeps are freed here as a driver's disable would. */
	d->msix_enabled = true;
	pci_free_irq_vectors(d);
	KTEST_EXPECT_EQ(t, count_descs(d), 0);
	put_enabled(d);
}

/* MSI: restore after the capability was cleared, shutdown back to the pin's interrupt, the INTx quirk. */
void msi_restore_shutdown_and_intx(struct ktest *t)
{
	struct Case {
		const char *name;
		u32 flags;
		bool intx_off;
	};
	static const Case cases[] = {
		{"INTx disabled under MSI", 0, true},
		{"INTx kept for a function that needs it", PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG, false},
	};
	for (const Case &c : cases) {
		struct pci_dev *d = get_enabled(EDU_VENDOR, EDU_DEVICE);
		if (!d)
			KTEST_SKIP(t, "no edu device in this boot (the suite's own boot has it)");
		KTEST_ASSERT(t, d->msi_cap);
		const u32 saved_flags = d->dev_flags;
		const unsigned int pin_irq = d->irq;
		d->dev_flags |= c.flags;
		KTEST_ASSERT(t, pci_enable_msi(d) == 0);
		u16 cmd;
		pci_read_config_word(d, PCI_COMMAND, &cmd);
		KTEST_CASE_EQ(t, c.name, (cmd & PCI_COMMAND_INTX_DISABLE) != 0, c.intx_off);
		struct msi_desc *e = first_msi_entry(&d->dev);
		KTEST_CASE_EQ(t, c.name, d->irq, e->irq);
		const struct msi_msg want = e->msg;
		pci_write_config_dword(d, d->msi_cap + 4, 0);
		pci_write_config_word(d, d->msi_cap + 2, 0);
		pci_restore_msi_state(d);
		struct msi_msg m;
		__pci_read_msi_msg(e, &m);
		KTEST_CASE_EQ(t, c.name, m.address_lo, want.address_lo);
		KTEST_CASE_EQ(t, c.name, m.data, want.data);
		u16 ctl;
		pci_read_config_word(d, d->msi_cap + 2, &ctl);
		KTEST_CASE_EQ(t, c.name, ctl & PCI_MSI_FLAGS_ENABLE, PCI_MSI_FLAGS_ENABLE);
		pci_msi_shutdown(d);
		pci_read_config_word(d, d->msi_cap + 2, &ctl);
		KTEST_CASE_EQ(t, c.name, ctl & PCI_MSI_FLAGS_ENABLE, 0);
		KTEST_CASE_EQ(t, c.name, d->irq, pin_irq);
		KTEST_CASE_EQ(t, c.name, d->msi_enabled, false);
		pci_read_config_word(d, PCI_COMMAND, &cmd);
		KTEST_CASE_EQ(t, c.name, cmd & PCI_COMMAND_INTX_DISABLE, 0);
		d->msi_enabled = true;
		pci_disable_msi(d);
		KTEST_CASE_EQ(t, c.name, count_descs(d), 0);
		d->dev_flags = saved_flags;
		put_enabled(d);
	}
}

/*
 * Spread vectors: no more than there are processors, each vector with a
 * mask of its own processors, together all of them and none twice;
 * unspread vectors have no mask.
 */
void spread_vectors(struct ktest *t)
{
	struct pci_dev *d = get_enabled(E1000E_VENDOR, E1000E_DEVICE);
	if (!d)
		KTEST_SKIP(t, "no e1000e or edu device in this boot (the suite's own boot has them)");
	const int cpus = static_cast<int>(num_online_cpus());
	const int want = cpus < 5 ? cpus : 5;
	KTEST_ASSERT(t, pci_alloc_irq_vectors(d, 1, 5, PCI_IRQ_MSIX | PCI_IRQ_AFFINITY) == want);
	struct cpumask seen;
	cpumask_clear(&seen);
	for (int i = 0; i < want; i++) {
		const struct cpumask *m = pci_irq_get_affinity(d, i);
		KTEST_ASSERT(t, m);
		KTEST_CASE_EQ(t, "a mask of its own", cpumask_empty(m), false);
		KTEST_CASE_EQ(t, "no processor twice", cpumask_intersects(m, &seen), false);
		cpumask_or(&seen, &seen, m);
	}
	KTEST_EXPECT(t, cpumask_equal(&seen, cpu_online_mask));
	pci_free_irq_vectors(d);
	KTEST_EXPECT_EQ(t, pci_alloc_irq_vectors(d, 1, 5, PCI_IRQ_MSIX), 5);
	KTEST_EXPECT(t, pci_irq_get_affinity(d, 0) == nullptr);
	pci_free_irq_vectors(d);
	/* Without MSI or MSI-X the pin's interrupt may go anywhere. */
	KTEST_EXPECT(t, pci_irq_get_affinity(d, 0) == cpu_possible_mask);
	put_enabled(d);
}

/* What a PCI MSI domain takes, and the retries it asks for. */
void domain_checks(struct ktest *t)
{
	struct Case {
		const char *name;
		unsigned long flags;
		bool msix;
		unsigned int nvec;
		int error, want_check, want_error;
	};
	static const Case cases[] = {
		{"several MSI vectors, multi-MSI domain", MSI_FLAG_MULTI_PCI_MSI | MSI_FLAG_PCI_MSIX, false, 4, -ENOSPC, 0, 1},
		{"several MSI vectors, single-MSI domain", MSI_FLAG_PCI_MSIX, false, 4, -ENOSPC, 1, 1},
		{"one MSI vector, no room", MSI_FLAG_PCI_MSIX, false, 1, -ENOSPC, 0, -ENOSPC},
		{"several MSI vectors, other error", MSI_FLAG_MULTI_PCI_MSI, false, 4, -ENOMEM, 0, -ENOMEM},
		{"MSI-X on a domain without it", MSI_FLAG_MULTI_PCI_MSI, true, 1, -ENOSPC, -ENOTSUPP, -ENOSPC},
		{"MSI-X on a domain with it", MSI_FLAG_PCI_MSIX, true, 1, -ENOSPC, 0, -ENOSPC},
	};
	for (const Case &c : cases) {
		struct device dev = {};
		INIT_LIST_HEAD(dev_to_msi_list(&dev));
		struct msi_desc desc = {};
		desc.nvec_used = c.nvec;
		desc.msi_attrib.is_msix = c.msix;
		list_add(&desc.list, dev_to_msi_list(&dev));
		struct msi_domain_info info = {};
		info.flags = c.flags;
		KTEST_CASE_EQ(t, c.name, pci_msi_domain_check_cap(nullptr, &info, &dev), c.want_check);
		KTEST_CASE_EQ(t, c.name, pci_msi_domain_handle_error(nullptr, &desc, c.error), c.want_error);
	}
}


/*
 * What an MSI request is refused with, nothing left enabled: fewer
 * vectors than the minimum, a function out of D0, the legacy fallback
 * when MSI is barred behind its bus (INTx let through again).
 */
void msi_refusals_and_legacy(struct ktest *t)
{
	struct pci_dev *d = get_enabled(EDU_VENDOR, EDU_DEVICE);
	if (!d)
		KTEST_SKIP(t, "no edu device in this boot (the suite's own boot has it)");
	KTEST_ASSERT(t, d->msi_cap && pci_msi_vec_count(d) == 1 && d->irq);
	const unsigned int pin_irq = d->irq;
	const pci_power_t state = d->current_state;
	const unsigned int bus_flags = d->bus->bus_flags;
	u16 cmd;
	struct Case {
		const char *name;
		pci_power_t state;
		bool no_msi_bus;
		unsigned int min, max, flags;
		int want;
		bool intx_on;
	};
	static const Case cases[] = {
		{"minimum above what the function can", PCI_D0, false, 2, 4, PCI_IRQ_MSI, -EINVAL, false},
		{"function in D3hot", PCI_D3hot, false, 1, 1, PCI_IRQ_MSI, -EINVAL, false},
		{"MSI barred: the pin's line", PCI_D0, true, 1, 4, PCI_IRQ_LEGACY | PCI_IRQ_MSI, 1, true},
		{"MSI barred, two wanted", PCI_D0, true, 2, 4, PCI_IRQ_LEGACY | PCI_IRQ_MSI, -EINVAL, false},
	};
	for (const Case &c : cases) {
		pci_read_config_word(d, PCI_COMMAND, &cmd);
		pci_write_config_word(d, PCI_COMMAND, cmd | PCI_COMMAND_INTX_DISABLE);
		d->current_state = c.state;
		if (c.no_msi_bus)
			d->bus->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
		KTEST_CASE_EQ(t, c.name, pci_alloc_irq_vectors(d, c.min, c.max, c.flags), c.want);
		d->bus->bus_flags = bus_flags;
		d->current_state = state;
		KTEST_CASE_EQ(t, c.name, d->msi_enabled, false);
		KTEST_CASE_EQ(t, c.name, count_descs(d), 0);
		KTEST_CASE_EQ(t, c.name, d->irq, pin_irq);
		pci_read_config_word(d, PCI_COMMAND, &cmd);
		KTEST_CASE_EQ(t, c.name, (cmd & PCI_COMMAND_INTX_DISABLE) == 0, c.intx_on);
		pci_free_irq_vectors(d);
	}
	pci_read_config_word(d, PCI_COMMAND, &cmd);
	pci_write_config_word(d, PCI_COMMAND, cmd & ~PCI_COMMAND_INTX_DISABLE);
	put_enabled(d);
}

/*
 * A block of MSI vectors where the vector domain has room for one only
 * (no contiguous blocks without remapping): a minimum of two ends with no
 * space and nothing enabled; a minimum of one ends with one vector.
 */
void msi_block_retry(struct ktest *t)
{
	struct pci_dev *d = get_enabled(XHCI_VENDOR, XHCI_DEVICE);
	if (!d)
		KTEST_SKIP(t, "no nec-usb-xhci in this boot (the suite's own boot has it)");
	KTEST_ASSERT(t, d->msi_cap && pci_msi_vec_count(d) == 16);
	KTEST_EXPECT_EQ(t, pci_alloc_irq_vectors(d, 2, 4, PCI_IRQ_MSI), -ENOSPC);
	KTEST_EXPECT_EQ(t, d->msi_enabled, false);
	KTEST_EXPECT_EQ(t, count_descs(d), 0);
	u16 ctl;
	pci_read_config_word(d, d->msi_cap + PCI_MSI_FLAGS, &ctl);
	KTEST_EXPECT_EQ(t, ctl & PCI_MSI_FLAGS_ENABLE, 0);
	pci_free_irq_vectors(d);

	KTEST_ASSERT(t, pci_alloc_irq_vectors(d, 1, 4, PCI_IRQ_MSI) == 1);
	struct msi_desc *e = first_msi_entry(&d->dev);
	KTEST_EXPECT_EQ(t, e->nvec_used, 1u);
	KTEST_EXPECT_EQ(t, e->msi_attrib.multiple, 0u);
	KTEST_EXPECT_EQ(t, e->msi_attrib.multi_cap, 4u);
	pci_read_config_word(d, d->msi_cap + PCI_MSI_FLAGS, &ctl);
	KTEST_EXPECT_EQ(t, ctl & (PCI_MSI_FLAGS_ENABLE | 0x70), PCI_MSI_FLAGS_ENABLE);
	pci_free_irq_vectors(d);
	put_enabled(d);
}

/* With per-vector mask bits, an enabled MSI vector stays masked until a handler unmasks it. */
void msi_masked_until_used(struct ktest *t)
{
	struct pci_dev *d = get_enabled(BRIDGE_VENDOR, BRIDGE_DEVICE);
	if (!d)
		KTEST_SKIP(t, "no pci-bridge in this boot (the suite's own boot has it)");
	KTEST_ASSERT(t, d->msi_cap && !d->msi_enabled);
	KTEST_ASSERT(t, pci_enable_msi(d) == 0);
	struct msi_desc *e = first_msi_entry(&d->dev);
	KTEST_ASSERT(t, e->msi_attrib.maskbit);
	u32 bits;
	pci_read_config_dword(d, e->mask_pos, &bits);
	KTEST_EXPECT_EQ(t, bits & 1, 1u);
	KTEST_EXPECT_EQ(t, e->masked & 1, 1u);
	struct irq_data *data = irq_get_irq_data(e->irq);
	data->chip->irq_unmask(data);
	pci_read_config_dword(d, e->mask_pos, &bits);
	KTEST_EXPECT_EQ(t, bits & 1, 0u);
	/* Off again: every vector unmasked, as the function came. */
	data->chip->irq_mask(data);
	const int mask_pos = e->mask_pos;
	pci_disable_msi(d);
	pci_read_config_dword(d, mask_pos, &bits);
	KTEST_EXPECT_EQ(t, bits & 1, 0u);
	put_enabled(d);
}

/*
 * The older MSI-X call a second time while the vectors are in use (it
 * warns once): refused, with the entries, their vectors, the table and
 * the files of the first call left as they were.
 */
void msix_enable_twice(struct ktest *t)
{
	if (!ktest_named("pci_msi_warn"))
		KTEST_SKIP(t, "warns by design; run with ktest=pci_msi_warn");
	struct pci_dev *d = get_enabled(E1000E_VENDOR, E1000E_DEVICE);
	if (!d)
		KTEST_SKIP(t, "no e1000e in this boot (the suite's own boot has one)");
	struct msix_entry entries[2] = {{0, 0}, {0, 3}};
	KTEST_ASSERT(t, pci_enable_msix(d, entries, 2) == 0);
	const unsigned int first = entries[0].vector, second = entries[1].vector;
	struct msix_entry again[1] = {{0, 1}};
	KTEST_EXPECT_EQ(t, pci_enable_msix(d, again, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, again[0].vector, 0u);
	KTEST_EXPECT(t, d->msix_enabled);
	KTEST_EXPECT_EQ(t, msix_ctrl(d) & (PCI_MSIX_FLAGS_ENABLE | MSIX_MASKALL), PCI_MSIX_FLAGS_ENABLE);
	KTEST_EXPECT_EQ(t, count_descs(d), 2);
	KTEST_EXPECT(t, d->msi_irq_groups != nullptr);
	KTEST_EXPECT_EQ(t, pci_irq_vector(d, 0), static_cast<int>(first));
	KTEST_EXPECT_EQ(t, pci_irq_vector(d, 1), static_cast<int>(second));
	KTEST_EXPECT(t, irq_get_msi_desc(first) == first_msi_entry(&d->dev));
	pci_disable_msix(d);
	KTEST_EXPECT_EQ(t, count_descs(d), 0);
	KTEST_EXPECT_EQ(t, d->msix_enabled, false);
	put_enabled(d);
}

/*
 * The e1000e made to look like a port of its own: its Interrupt Message
 * Number, an error-reporting capability with its message number, and a
 * smaller MSI-X table, laid over the real configuration reads.
 */
struct PortLook {
	struct pci_ops *real;
	struct pci_bus *bus;
	unsigned int devfn;
	int pcie_cap, msix_cap;
	u32 pme_entry, aer_entry, table_size;
};
PortLook port_look;
struct pci_ops port_look_ops;

constexpr int LOOK_AER = 0x100;

/* The byte at where as the made-up port shows it, else -1 for the real one. */
int port_look_byte(int where)
{
	const PortLook &l = port_look;
	if (where >= LOOK_AER) {
		u32 word = 0;
		if (where < LOOK_AER + 4)
			word = PCI_EXT_CAP_ID_ERR | 2u << 16; /* version 2, the last capability */
		else if (where >= LOOK_AER + PCI_ERR_ROOT_STATUS && where < LOOK_AER + PCI_ERR_ROOT_STATUS + 4)
			word = l.aer_entry << 27;
		return static_cast<int>(word >> (8 * (where & 3)) & 0xff);
	}
	return -1;
}

int port_look_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	const PortLook &l = port_look;
	if (bus != l.bus || devfn != l.devfn)
		return l.real->read(bus, devfn, where, size, val);
	int ret = where < LOOK_AER ? l.real->read(bus, devfn, where, size, val) : 0;
	if (ret)
		return ret;
	u32 v = where < LOOK_AER ? *val : 0;
	for (int i = 0; i < size; i++) {
		int at = where + i, b = port_look_byte(at);
		u32 byte = b >= 0 ? static_cast<u32>(b) : v >> (8 * i) & 0xff;
		/* Flags bits 13:9 hold the message number; MSI-X control bits 10:0 the table size less one. */
		if (at == l.pcie_cap + PCI_EXP_FLAGS + 1)
			byte = (byte & ~0x3eu) | (l.pme_entry << 1 & 0x3e);
		if (at == l.msix_cap + PCI_MSIX_FLAGS)
			byte = (l.table_size - 1) & 0xff;
		if (at == l.msix_cap + PCI_MSIX_FLAGS + 1)
			byte = (byte & ~0x07u) | ((l.table_size - 1) >> 8 & 0x07);
		v = (v & ~(0xffu << (8 * i))) | byte << (8 * i);
	}
	*val = v;
	return 0;
}

int port_look_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	const PortLook &l = port_look;
	if (bus == l.bus && devfn == l.devfn && where >= LOOK_AER)
		return 0;
	return l.real->write(bus, devfn, where, size, val);
}

/* The MSI-X table entry behind an interrupt number of d, or -1. */
int entry_of(struct pci_dev *d, int irq)
{
	struct msi_desc *e;
	for_each_msi_entry(e, &d->dev)
		if (e->msi_attrib.is_msix && static_cast<int>(e->irq) == irq)
			return e->msi_attrib.entry_nr;
	return -1;
}

/*
 * Which MSI-X table entry each port service ends up on: PME (and hotplug)
 * on the port's Interrupt Message Number, error reporting on its own; a
 * table all of whose entries are named keeps its vectors, in whatever
 * order the services name them. An entry beyond the table gives MSI-X up
 * for one MSI vector.
 */
void port_service_vectors(struct ktest *t)
{
	struct Case {
		const char *name;
		u32 pme_entry, aer_entry, table_size;
		bool want_msix;
		int want_vectors;
	};
	static const Case cases[] = {
		{"both on entry 0", 0, 0, 4, true, 1},
		{"two entries of four", 0, 2, 4, true, 2},
		{"the whole table, in order", 0, 1, 2, true, 2},
		{"the whole table, the other way round", 1, 0, 2, true, 2},
		{"the message number beyond the table", 2, 0, 2, false, 0},
		{"the error message number beyond the table", 0, 3, 2, false, 0},
	};
	struct pci_dev *d = get_enabled(E1000E_VENDOR, E1000E_DEVICE);
	if (!d)
		KTEST_SKIP(t, "no e1000e in this boot (the suite's own boot has one)");
	KTEST_ASSERT(t, d->pcie_cap && d->msix_cap && d->msi_cap);
	int saved_cfg_size = d->cfg_size;
	port_look.real = d->bus->ops;
	port_look.bus = d->bus;
	port_look.devfn = d->devfn;
	port_look.pcie_cap = d->pcie_cap;
	port_look.msix_cap = d->msix_cap;
	port_look_ops = *d->bus->ops;
	port_look_ops.read = port_look_read;
	port_look_ops.write = port_look_write;
	pci_bus_set_ops(d->bus, &port_look_ops);
	d->cfg_size = PCI_CFG_SPACE_EXP_SIZE;
	constexpr int MASK = PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_AER;
	for (const Case &c : cases) {
		port_look.pme_entry = c.pme_entry;
		port_look.aer_entry = c.aer_entry;
		port_look.table_size = c.table_size;
		int irqs[PCIE_PORT_DEVICE_MAXSERVICES];
		KTEST_CASE_EQ(t, c.name, pcie_port_service_irqs(d, irqs, MASK), MASK);
		KTEST_CASE_EQ(t, c.name, d->msix_enabled, c.want_msix);
		KTEST_CASE_EQ(t, c.name, d->msi_enabled, !c.want_msix);
		if (c.want_msix) {
			KTEST_CASE_EQ(t, c.name, count_descs(d), c.want_vectors);
			KTEST_CASE_EQ(t, c.name, entry_of(d, irqs[PCIE_PORT_SERVICE_PME_SHIFT]), static_cast<int>(c.pme_entry));
			KTEST_CASE_EQ(t, c.name, irqs[PCIE_PORT_SERVICE_HP_SHIFT], irqs[PCIE_PORT_SERVICE_PME_SHIFT]);
			KTEST_CASE_EQ(t, c.name, entry_of(d, irqs[PCIE_PORT_SERVICE_AER_SHIFT]), static_cast<int>(c.aer_entry));
			pci_disable_msix(d);
		} else {
			KTEST_CASE_EQ(t, c.name, irqs[PCIE_PORT_SERVICE_PME_SHIFT], static_cast<int>(d->irq));
			KTEST_CASE_EQ(t, c.name, irqs[PCIE_PORT_SERVICE_AER_SHIFT], static_cast<int>(d->irq));
			pci_disable_msi(d);
		}
		KTEST_CASE_EQ(t, c.name, irqs[PCIE_PORT_SERVICE_VC_SHIFT], -1);
	}
	pci_bus_set_ops(d->bus, port_look.real);
	d->cfg_size = saved_cfg_size;
	put_enabled(d);
}

} // namespace

KTEST_SUITE(pci_msi,
	KTEST_CASE(msix_requests),
	KTEST_CASE(port_service_vectors),
	KTEST_CASE(msix_entries_masked_until_used),
	KTEST_CASE(msix_restore_and_shutdown),
	KTEST_CASE(msi_restore_shutdown_and_intx),
	KTEST_CASE(spread_vectors),
	KTEST_CASE(domain_checks),
	KTEST_CASE(msi_refusals_and_legacy),
	KTEST_CASE(msi_block_retry),
	KTEST_CASE(msi_masked_until_used));
KTEST_SUITE(pci_msi_warn, KTEST_CASE(msix_enable_twice));
