/*
 * The x86 resource survey on made-up functions: enabled devices keep
 * their addresses before disabled ones, a BAR that cannot be claimed
 * keeps only its size unless it is immovable, a ROM left decoding is
 * switched off and claimed; where new ranges may start; and the root-bus
 * window records built from chipset registers.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/pci_x86.h>
#include "fake_pci_tree_ktest.h"
#include "../../drivers/pci/pci.h"

namespace {

constexpr u16 VENDOR = 0x1234, DEVICE = 0xbee6;

void survey_claims(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	/* Slots 1 and 2 decode the same page; slot 1 has memory decoding off. */
	int a = s.t->add(-1, PCI_DEVFN(1, 0), VENDOR, DEVICE, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	int b = s.t->add(-1, PCI_DEVFN(2, 0), VENDOR, DEVICE, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	int c = s.t->add(-1, PCI_DEVFN(3, 0), VENDOR, DEVICE, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	int d = s.t->add(-1, PCI_DEVFN(4, 0), VENDOR, DEVICE, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	const int same_page[] = {a, b, c};
	for (int f : same_page)
		s.t->bar(f, PCI_BASE_ADDRESS_0, 0xfe000000, 0xfffff000);
	s.t->put(b, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
	s.t->put(c, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
	/* Slot 4: a ROM the firmware left decoding. */
	s.t->bar(d, PCI_ROM_ADDRESS, 0xfd000000 | PCI_ROM_ADDRESS_ENABLE, 0xffff0001);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *da = s.dev(0, PCI_DEVFN(1, 0)), *db = s.dev(0, PCI_DEVFN(2, 0));
	struct pci_dev *dc = s.dev(0, PCI_DEVFN(3, 0)), *dd = s.dev(0, PCI_DEVFN(4, 0));
	KTEST_ASSERT(t, da && db && dc && dd);
	/* Slot 3's BAR may not move (as a header fix-up would mark it). */
	dc->resource[0].flags |= IORESOURCE_PCI_FIXED;
	pcibios_resource_survey_bus(s.root);

	/* The enabled device is claimed in the first pass and keeps its address. */
	KTEST_EXPECT(t, db->resource[0].parent != nullptr);
	KTEST_EXPECT_EQ(t, db->resource[0].start, static_cast<resource_size_t>(0xfe000000));
	/* The disabled one, claimed only afterwards, conflicts: its size is all that is left. */
	KTEST_EXPECT(t, da->resource[0].parent == nullptr);
	KTEST_EXPECT_EQ(t, da->resource[0].start, static_cast<resource_size_t>(0));
	KTEST_EXPECT_EQ(t, da->resource[0].end, static_cast<resource_size_t>(0xfff));
	/* An immovable BAR stays where it is, unclaimed. */
	KTEST_EXPECT(t, dc->resource[0].parent == nullptr);
	KTEST_EXPECT_EQ(t, dc->resource[0].start, static_cast<resource_size_t>(0xfe000000));
	KTEST_EXPECT(t, !(dc->resource[0].flags & IORESOURCE_UNSET));
	/* The ROM no longer decodes, and its range is claimed. */
	KTEST_EXPECT(t, !(dd->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_ENABLE));
	KTEST_EXPECT_EQ(t, s.t->get32(d, PCI_ROM_ADDRESS) & PCI_ROM_ADDRESS_ENABLE, 0u);
	KTEST_EXPECT(t, dd->resource[PCI_ROM_RESOURCE].parent != nullptr);
	KTEST_EXPECT_EQ(t, dd->resource[PCI_ROM_RESOURCE].start, static_cast<resource_size_t>(0xfd000000));
	/* After start-up no firmware address is kept or offered. */
	KTEST_EXPECT_EQ(t, pcibios_retrieve_fw_addr(da, 0), static_cast<resource_size_t>(0));
}

void align_rules(struct ktest *t)
{
	struct Case {
		const char *name;
		unsigned long flags;
		resource_size_t start, want;
		bool skip_isa_align;
	};
	static const Case cases[] = {
		{"I/O in an ISA alias is moved to the next 1 KiB", IORESOURCE_IO, 0x1100, 0x1400, false},
		{"I/O at a 1 KiB boundary stays", IORESOURCE_IO, 0x1000, 0x1000, false},
		{"I/O in the first 256 bytes stays", IORESOURCE_IO, 0x1080, 0x1080, false},
		{"skipping the ISA rule without an ISA bridge", IORESOURCE_IO, 0x1100, 0x1100, true},
		{"memory below 1 MiB moves up", IORESOURCE_MEM, 0xa0000, 0x100000, false},
		{"memory above 1 MiB stays", IORESOURCE_MEM, 0x200000, 0x200000, false},
		{"bus numbers are left alone", IORESOURCE_BUS, 0x10, 0x10, false},
	};
	Scan s;
	KTEST_ASSERT(t, s.t);
	s.t->add(-1, PCI_DEVFN(1, 0), VENDOR, DEVICE, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *dev = s.dev(0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, dev);
	unsigned int saved = pci_probe;
	for (const Case &c : cases) {
		pci_probe = c.skip_isa_align ? (saved | PCI_SKIP_ISA_ALIGN) : (saved & ~PCI_SKIP_ISA_ALIGN);
		struct resource r = {};
		r.start = c.start;
		r.end = c.start + 0xff;
		r.flags = c.flags;
		KTEST_CASE_EQ(t, c.name, pcibios_align_resource(dev, &r, 0x100, 0x100), c.want);
	}
	pci_probe = saved;
}

void root_windows(struct ktest *t)
{
	constexpr int BUS = 0xfe;
	struct pci_root_info *info = alloc_pci_root_info(BUS, BUS, 1, 0);
	KTEST_ASSERT(t, info);
	update_res(info, 0xa0000, 0xbffff, IORESOURCE_MEM, 0);
	struct Case {
		const char *name;
		resource_size_t start, end;
		unsigned long flags;
		int windows;                  /* windows afterwards */
		resource_size_t first_end;    /* end of the first window afterwards */
	};
	static const Case cases[] = {
		{"touching, same flags: widened", 0xc0000, 0xcffff, IORESOURCE_MEM, 1, 0xcffff},
		{"overlapping, same flags: widened", 0xcf000, 0xdffff, IORESOURCE_MEM, 1, 0xdffff},
		{"same range, other flags: a window of its own", 0xa0000, 0xbffff, IORESOURCE_MEM | IORESOURCE_PREFETCH, 2,
		 0xdffff},
		{"a gap: a window of its own", 0xf0000, 0xfffff, IORESOURCE_MEM, 3, 0xdffff},
		{"start above end: ignored", 0x200, 0x100, IORESOURCE_IO, 3, 0xdffff},
		{"start all ones: ignored", ~static_cast<resource_size_t>(0), ~static_cast<resource_size_t>(0),
		 IORESOURCE_IO, 3, 0xdffff},
	};
	for (const Case &c : cases) {
		update_res(info, c.start, c.end, c.flags, 1);
		int n = 0;
		struct pci_root_res *rr;
		list_for_each_entry(rr, &info->resources, list)
			n++;
		KTEST_CASE_EQ(t, c.name, n, c.windows);
		rr = list_first_entry(&info->resources, struct pci_root_res, list);
		KTEST_CASE_EQ(t, c.name, rr->res.start, static_cast<resource_size_t>(0xa0000));
		KTEST_CASE_EQ(t, c.name, rr->res.end, c.first_end);
	}
	KTEST_EXPECT_EQ(t, x86_pci_root_bus_node(BUS), 1);
	/* The record's bus numbers, then its windows in order. */
	LIST_HEAD(res);
	x86_pci_root_bus_resources(BUS, &res);
	int n = 0;
	bool busn_first = false;
	struct resource_entry *e;
	list_for_each_entry(e, &res, node) {
		if (n == 0)
			busn_first = e->res == &info->busn;
		n++;
	}
	KTEST_EXPECT(t, busn_first);
	KTEST_EXPECT_EQ(t, n, 4);
	pci_free_resource_list(&res);
	/* A bus without a record: no node, the whole I/O and memory space. */
	KTEST_EXPECT_EQ(t, x86_pci_root_bus_node(0x80), -1);
	x86_pci_root_bus_resources(0x80, &res);
	bool io = false, mem = false;
	n = 0;
	list_for_each_entry(e, &res, node) {
		io |= e->res == &ioport_resource;
		mem |= e->res == &iomem_resource;
		n++;
	}
	KTEST_EXPECT(t, io && mem && n == 2);
	pci_free_resource_list(&res);

	list_del(&info->list);
	struct pci_root_res *rr, *tmp;
	list_for_each_entry_safe(rr, tmp, &info->resources, list) {
		list_del(&rr->list);
		kfree(rr);
	}
	kfree(info);
}

} // namespace

KTEST_SUITE(pci_survey,
	KTEST_CASE(survey_claims),
	KTEST_CASE(align_rules),
	KTEST_CASE(root_windows));
