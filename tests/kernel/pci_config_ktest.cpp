/*
 * The PCI core on configuration spaces of our own making: a made-up
 * hierarchy in a domain of its own, whose functions answer through a
 * test accessor that routes bus numbers through the bridges' programmed
 * numbers as hardware does and honours each register's writable bits.
 * Broken contents (BARs that cannot be sized, capability lists that loop
 * or point outside the header, bridges whose bus numbers are broken or
 * run out) must be handled without an oops or a hang; the accessors keep
 * their alignment rules. A domain with DMA operations of its own hands
 * them to the devices added in it.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/pcieport.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/ioport.h>
#include <asm/pci_x86.h>
#include <varno/pm_wakeup.h>
#include <asm/hpet.h>
#include <varno/dma-mapping.h>
#include "fake_pci_ktest.h"
#include "../../drivers/pci/pci.h"
#include "fake_pci_tree_ktest.h"
#include "ktest_log.h"
#include "ktest_mm_leaks.h"
#include <varno/acpi_pmtmr.h>
#include <varno/interrupt.h>
#include <varno/jump_label.h>
#include <varno/nodemask.h>
#include <varno/numa.h>
#include <asm/mce.h>
#include <asm/io.h>
#include <asm/pci-direct.h>
#include <asm/irqflags.h>
#include <varno/dmi.h>
#include "dmi_made_up.h"
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/sched.h>
#include <varno/err.h>
#include <varno/irqflags.h>

namespace {

/* BARs as a broken or unusual function may present them. */
void bars_of_every_shape(struct ktest *t)
{
	struct Case {
		const char *name;
		u32 value, writable;      /* the BAR register */
		u32 upper, upper_writable; /* the next register, for 64-bit BARs */
		unsigned long flags;       /* type flags expected, 0: no resource */
		u64 start, size;
		bool unset;
	};
	static const Case cases[] = {
		{"4 KiB memory", 0xfe000000, 0xfffff000, 0, 0, IORESOURCE_MEM, 0xfe000000, 0x1000, false},
		{"256 ports", 0x0000c001, 0x0000ff00, 0, 0, IORESOURCE_IO, 0xc000, 0x100, false},
		{"64-bit prefetchable above 4 GiB", 0x0000000c, 0xfff00000, 0x2, 0xffffffff,
		 IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH, 0x200000000ULL, 0x100000, false},
		{"all ones read back", 0xffffffff, 0, 0, 0, 0, 0, 0, false},
		{"nothing implemented", 0, 0, 0, 0, 0, 0, 0, false},
		{"port size bits only above bit 15", 0x00010001, 0xffff0000, 0, 0, 0, 0, 0, false},
		{"read-only bits the size cannot explain", 0xa0000000, 0, 0, 0, 0, 0, 0, false},
		{"holes in the size bits", 0xf0000000, 0xf0f00000, 0, 0, IORESOURCE_MEM, 0xf0000000, 0x100000, false},
		{"64-bit below 4 GiB", 0xfe100004, 0xfffff000, 0, 0xffffffff, IORESOURCE_MEM | IORESOURCE_MEM_64,
		 0xfe100000, 0x1000, false},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = s.t->add(-1, PCI_DEVFN(1, 0), 0x1234, 0x0001, 0xff0000, 0);
		s.t->bar(f, PCI_BASE_ADDRESS_0, c.value, c.writable);
		s.t->bar(f, PCI_BASE_ADDRESS_1, c.upper, c.upper_writable);
		s.t->bar(f, PCI_BASE_ADDRESS_2, 0xfd000000, 0xffffff00); /* the next BAR after it */
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, d);
		const struct resource *r = &d->resource[0];
		const unsigned long type = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH;
		KTEST_CASE_EQ(t, c.name, r->flags & type, c.flags);
		if (c.flags) {
			KTEST_CASE_EQ(t, c.name, r->start, c.unset ? 0 : c.start);
			KTEST_CASE_EQ(t, c.name, resource_size(r), c.size);
			KTEST_CASE_EQ(t, c.name, !!(r->flags & IORESOURCE_UNSET), c.unset);
		}
		/* A 64-bit BAR takes two registers; the BAR after it is still read. */
		bool is64 = c.flags & IORESOURCE_MEM_64;
		KTEST_CASE_EQ(t, c.name, d->resource[1].flags, 0);
		KTEST_CASE_EQ(t, c.name, d->resource[2].start, 0xfd000000);
		if (!is64)
			KTEST_CASE_EQ(t, c.name, d->resource[2].flags & IORESOURCE_MEM, IORESOURCE_MEM);
		/* Sizing leaves the register as it was. */
		KTEST_CASE_EQ(t, c.name, s.t->get32(f, PCI_BASE_ADDRESS_0), c.value);
	}
}

/* Capability lists: found when well formed, ended when they loop or lead outside the header. */
void capability_lists_end(struct ktest *t)
{
	struct Cap {
		u8 at, id, next;
	};
	struct Case {
		const char *name;
		u8 head;
		Cap caps[4];
		int want_msi, want_pm;
	};
	static const Case cases[] = {
		{"well formed", 0x40, {{0x40, PCI_CAP_ID_PM, 0x50}, {0x50, PCI_CAP_ID_MSI, 0}}, 0x50, 0x40},
		{"loops on itself", 0x40, {{0x40, PCI_CAP_ID_PM, 0x40}}, 0, 0x40},
		{"loops through two", 0x40, {{0x40, PCI_CAP_ID_VNDR, 0x48}, {0x48, PCI_CAP_ID_VNDR, 0x40}}, 0, 0},
		{"points into the header", 0x40, {{0x40, PCI_CAP_ID_PM, 0x10}}, 0, 0x40},
		{"head inside the header", 0x20, {}, 0, 0},
		{"misaligned pointer", 0x42, {{0x40, PCI_CAP_ID_MSI, 0}}, 0x40, 0},
		{"id 0xff ends the list", 0x40, {{0x40, 0xff, 0x50}, {0x50, PCI_CAP_ID_MSI, 0}}, 0, 0},
		{"last byte of the space", 0xfc, {{0xfc, PCI_CAP_ID_PM, 0xfc}}, 0, 0xfc},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = s.t->add(-1, PCI_DEVFN(2, 0), 0x1234, 0x0002, 0xff0000, 0);
		s.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
		s.t->put(f, PCI_CAPABILITY_LIST, c.head, 1);
		for (const Cap &cap : c.caps)
			if (cap.at)
				s.t->put(f, cap.at, cap.id | cap.next << 8, 2);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(2, 0));
		KTEST_ASSERT(t, d);
		u32 before = s.t->reads;
		KTEST_CASE_EQ(t, c.name, pci_find_capability(d, PCI_CAP_ID_MSI), c.want_msi);
		KTEST_CASE_EQ(t, c.name, pci_find_capability(d, PCI_CAP_ID_PM), c.want_pm);
		KTEST_CASE_EQ(t, c.name, pci_find_capability(d, PCI_CAP_ID_EXP), 0);
		/* A looping list costs a bounded number of reads. */
		KTEST_CASE_EQ(t, c.name, s.t->reads - before < 3 * 60, true);
		KTEST_CASE_EQ(t, c.name, d->msi_cap, c.want_msi);
	}
}

/* Extended capabilities of a PCI Express function: a loop or a pointer below 0x100 ends the walk. */
void extended_capability_lists_end(struct ktest *t)
{
	struct Case {
		const char *name;
		u32 at100, at200; /* the headers at 0x100 and 0x200: next << 20 | version << 16 | ID */
		int want_aer, want_ari;
	};
	static const Case cases[] = {
		{"two entries", 0x200u << 20 | 0x10001, 0x1000e, 0x100, 0x200},
		{"loops on itself", 0x100u << 20 | 0x10001, 0, 0x100, 0},
		{"loops through two", 0x200u << 20 | 0x10001, 0x100u << 20 | 0x1000b, 0x100, 0},
		{"points below 0x100", 0x040u << 20 | 0x10001, 0, 0x100, 0},
		{"empty", 0, 0, 0, 0},
		{"last dword of the space", 0xffcu << 20 | 0x10001, 0, 0x100, 0xffc},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = s.t->add(-1, PCI_DEVFN(3, 0), 0x1234, 0x0003, 0xff0000, 0);
		s.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
		s.t->put(f, PCI_CAPABILITY_LIST, 0x40, 1);
		s.t->put(f, 0x40, PCI_CAP_ID_EXP | 0 << 8 | 0x0002 << 16, 4);
		s.t->put(f, 0x100, c.at100, 4);
		s.t->put(f, 0x200, c.at200, 4);
		s.t->put(f, 0xffc, 0x10000 | PCI_EXT_CAP_ID_ARI, 4);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(3, 0));
		KTEST_ASSERT(t, d);
		KTEST_CASE_EQ(t, c.name, d->cfg_size, 4096);
		KTEST_CASE_EQ(t, c.name, pci_find_ext_capability(d, PCI_EXT_CAP_ID_ERR), c.want_aer);
		KTEST_CASE_EQ(t, c.name, pci_find_ext_capability(d, PCI_EXT_CAP_ID_ARI), c.want_ari);
	}
}

/* What a bridge forwards, read from its base and limit registers; a base above its limit means no window. */
void bridge_windows_read(struct ktest *t)
{
	struct Win {
		unsigned long flags; /* 0: no window */
		u64 start, end;
	};
	struct Case {
		const char *name;
		u16 io;           /* limit << 8 | base at 0x1c */
		u32 io_upper;     /* limit << 16 | base at 0x30 */
		u32 mem, pref;    /* limit << 16 | base at 0x20 and 0x24 */
		u32 pref_base_hi, pref_limit_hi;
		bool io_1k;
		Win want_io, want_mem, want_pref;
	};
	constexpr unsigned long PREF = IORESOURCE_MEM | IORESOURCE_PREFETCH;
	static const Case cases[] = {
		{"16-bit ports, 32-bit memory", 0x20 << 8 | 0x10, 0, 0xfe10u << 16 | 0xfe00, 0xe0f0u << 16 | 0xe000, 0, 0,
		 false, {IORESOURCE_IO, 0x1000, 0x2fff}, {IORESOURCE_MEM, 0xfe000000, 0xfe1fffff},
		 {PREF, 0xe0000000, 0xe0ffffff}},
		{"port base above limit", 0x00 << 8 | 0xf0, 0, 0xfe00u << 16 | 0xfe00, 0xfff0, 0, 0, false,
		 {0, 0, 0}, {IORESOURCE_MEM, 0xfe000000, 0xfe0fffff}, {0, 0, 0}},
		{"32-bit ports", 0x01 << 8 | 0x01, 0x0002u << 16 | 0x0001, 0xfff0, 0xfff0, 0, 0, false,
		 {IORESOURCE_IO | PCI_IO_RANGE_TYPE_32, 0x10000, 0x20fff}, {0, 0, 0}, {0, 0, 0}},
		{"1 KiB port granularity", 0x14 << 8 | 0x10, 0, 0xfff0, 0xfff0, 0, 0, true,
		 {IORESOURCE_IO, 0x1000, 0x17ff}, {0, 0, 0}, {0, 0, 0}},
		{"64-bit prefetchable above 4 GiB", 0xf0, 0, 0xfff0, 0x0011u << 16 | 0x0001, 0x2, 0x3, false,
		 {0, 0, 0}, {0, 0, 0},
		 {PREF | IORESOURCE_MEM_64 | PCI_PREF_RANGE_TYPE_64, 0x200000000ULL, 0x3001fffffULL}},
		{"64-bit prefetchable, upper base above upper limit", 0xf0, 0, 0xfff0, 0xe011u << 16 | 0xe001, 0x3, 0x2,
		 false, {0, 0, 0}, {0, 0, 0}, {PREF | IORESOURCE_MEM_64 | PCI_PREF_RANGE_TYPE_64, 0xe0000000, 0xe01fffff}},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int br = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
		s.t->put(br, PCI_IO_BASE, c.io, 2);
		s.t->put(br, PCI_IO_BASE_UPPER16, c.io_upper, 4);
		s.t->put(br, PCI_MEMORY_BASE, c.mem, 4);
		s.t->put(br, PCI_PREF_MEMORY_BASE, c.pref, 4);
		s.t->put(br, PCI_PREF_BASE_UPPER32, c.pref_base_hi, 4);
		s.t->put(br, PCI_PREF_LIMIT_UPPER32, c.pref_limit_hi, 4);
		s.io.start = 0;
		s.io.end = 0xfffff;
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, d && d->subordinate);
		if (c.io_1k) {
			/* A bridge with 1 KiB port granularity is known by a quirk; read again as it would be. */
			d->io_window_1k = 1;
			pci_read_bridge_bases(d->subordinate);
		}
		const Win *want[] = {&c.want_io, &c.want_mem, &c.want_pref};
		for (int i = 0; i < 3; i++) {
			const struct resource *r = d->subordinate->resource[i];
			KTEST_CASE_EQ(t, c.name, r == &d->resource[PCI_BRIDGE_RESOURCES + i], true);
			const unsigned long type = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64 | 0xf;
			KTEST_CASE_EQ(t, c.name, r->flags & type, want[i]->flags);
			if (want[i]->flags) {
				KTEST_CASE_EQ(t, c.name, static_cast<u64>(r->start), want[i]->start);
				KTEST_CASE_EQ(t, c.name, static_cast<u64>(r->end), want[i]->end);
			}
		}
	}
}

/* How much configuration space a function has: the extended test, and the alias of the header. */
void config_space_sizes(struct ktest *t)
{
	struct Case {
		const char *name;
		bool pcie, pcix_266, aliased;
		u32 at100;
		int want;
	};
	static const Case cases[] = {
		{"PCI Express, extended space", true, false, false, 0x00010001, 4096},
		{"PCI Express, 0x100 reads all ones", true, false, false, 0xffffffff, 256},
		{"PCI Express, every 256 bytes repeat the ID", true, false, true, 0, 256},
		{"conventional", false, false, false, 0x00010001, 256},
		{"PCI-X 266 MHz", false, true, false, 0x00010001, 4096},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = s.t->add(-1, PCI_DEVFN(3, 0), 0x1234, 0x0003, 0xff0000, 0);
		s.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
		s.t->put(f, PCI_CAPABILITY_LIST, 0x40, 1);
		if (c.pcie)
			s.t->put(f, 0x40, PCI_CAP_ID_EXP | 0 << 8 | 0x0002 << 16, 4);
		else
			s.t->put(f, 0x40, PCI_CAP_ID_PCIX | 0 << 8, 4);
		if (c.pcix_266)
			s.t->put(f, 0x44, PCI_X_STATUS_266MHZ, 4);
		s.t->put(f, 0x100, c.at100, 4);
		if (c.aliased)
			for (int pos = 0x100; pos < 0x1000; pos += 0x100)
				s.t->put(f, pos, 0x00031234, 4);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(3, 0));
		KTEST_ASSERT(t, d);
		KTEST_CASE_EQ(t, c.name, d->cfg_size, c.want);
	}
}

/* Bridges whose firmware numbering is sane keep it; broken ones are renumbered; numbers run out at 255. */
void bridge_bus_numbers(struct ktest *t)
{
	struct Case {
		const char *name;
		u8 root;
		u8 pri, sec, sub;  /* the bridge's numbers as found */
		int want_child;    /* the child bus number, -1: none */
		int want_max;      /* the root bus range's end after the scan */
		bool behind_found; /* the function behind the bridge is seen */
	};
	static const Case cases[] = {
		{"firmware numbers kept", 0, 0, 5, 7, 5, 7, true},
		{"unnumbered bridge gets max + 1", 0, 0, 0, 0, 1, 1, true},
		{"secondary not above its bus", 3, 3, 3, 3, 4, 4, true},
		{"secondary above subordinate", 0, 0, 9, 2, 1, 1, true},
		{"primary wired to 0 on another bus", 0x10, 0, 0x11, 0x11, 0x11, 0x11, true},
		{"root bus at 255 leaves no number", 0xff, 0, 0, 0, -1, 0xff, false},
		{"subordinate 255", 0xf0, 0xf0, 0xf1, 0xff, 0xf1, 0xff, true},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int br = s.t->add_bridge(-1, PCI_DEVFN(4, 0), c.pri, c.sec, c.sub);
		s.t->add(br, PCI_DEVFN(0, 0), 0x1234, 0x0004, 0xff0000, 0);
		KTEST_ASSERT(t, s.scan(c.root));
		struct pci_dev *bridge = s.dev(c.root, PCI_DEVFN(4, 0));
		KTEST_ASSERT(t, bridge);
		struct pci_bus *child = bridge->subordinate;
		KTEST_CASE_EQ(t, c.name, child ? child->number : -1, c.want_child);
		KTEST_CASE_EQ(t, c.name, s.root->busn_res.end, c.want_max);
		KTEST_CASE_EQ(t, c.name, child && !list_empty(&child->devices), c.behind_found);
		/* What the bridge forwards is what the kernel thinks is behind it. */
		if (child)
			KTEST_CASE_EQ(t, c.name, s.t->fn[br].cfg[PCI_SECONDARY_BUS], child->number);
	}
}

/* Builds a chain of n unnumbered bridges, each at device 0 behind the one before. */
void add_bridge_chain(FakeTree *tree, int n)
{
	int parent = -1;
	for (int i = 0; i < n; i++)
		parent = tree->add_bridge(parent, PCI_DEVFN(0, 0), 0, 0, 0);
}

/* How many buses the scan made below the root by following the first device of each. */
int chain_depth(struct pci_bus *root, struct ktest *t)
{
	int depth = 0;
	for (struct pci_bus *b = root; b && !list_empty(&b->devices);) {
		struct pci_dev *d = list_first_entry(&b->devices, struct pci_dev, bus_list);
		if (d->subordinate)
			KTEST_EXPECT_EQ(t, d->subordinate->number, b->number + 1);
		b = d->subordinate;
		if (b)
			depth++;
	}
	return depth;
}

/* A chain of unnumbered bridges longer than the bus numbers left: numbering stops at 255. */
void bridge_chain_runs_out_of_numbers(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	add_bridge_chain(s.t, 24);
	KTEST_ASSERT(t, s.scan(0xf0));
	KTEST_EXPECT_EQ(t, chain_depth(s.root, t), 0xff - 0xf0);
	KTEST_EXPECT_EQ(t, s.root->busn_res.end, 0xff);
}

/* A chain of bridges deeper than any real hierarchy: the scan stops descending, the stack holds. */
void bridge_chain_deeper_than_the_limit(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	add_bridge_chain(s.t, 48);
	KTEST_ASSERT(t, s.scan());
	KTEST_EXPECT_EQ(t, chain_depth(s.root, t), 32);
	KTEST_EXPECT_EQ(t, s.root->busn_res.end, 32);
}

/* The lowest stack address a configuration read of the scan ran at. */
void note_stack_low(FakeTree *t, int, int, int)
{
	auto *low = static_cast<uintptr_t *>(t->hook_data);
	const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
	if (here < *low)
		*low = here;
}

/* How much stack, below this frame, the scan of s's tree takes down to its deepest configuration read. */
uintptr_t scan_stack_use(struct ktest *t, Scan &s)
{
	uintptr_t low = ~0UL;
	s.t->hook_data = &low;
	s.t->on_read = note_stack_low;
	KTEST_EXPECT(t, s.scan());
	s.t->on_read = nullptr;
	return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - low;
}

/*
 * Firmware numbers that put each bus behind a second bridge as well: the
 * bridge on bus 250 - j leads to bus 251 - j, already made behind the
 * root's bridge j - 1, and the scan goes there again, then on to the bus
 * after it. The tree is two levels deep, the scan's own nesting grows
 * with every bridge of the root bus: it stops at the same depth, and
 * the same stack, as a chain of bridges does.
 */
void known_buses_nest_no_deeper_than_a_chain(struct ktest *t)
{
	uintptr_t chain_use;
	{
		Scan s;
		KTEST_ASSERT(t, s.t);
		add_bridge_chain(s.t, 48);
		chain_use = scan_stack_use(t, s);
	}
	Scan s;
	KTEST_ASSERT(t, s.t);
	constexpr int ROOT_BRIDGES = 48;
	for (int j = 0; j < ROOT_BRIDGES; j++) {
		int x = s.t->add_bridge(-1, PCI_DEVFN(1 + j / 8, j % 8), 0, static_cast<u8>(250 - j), 250);
		KTEST_ASSERT(t, x >= 0);
		if (j % 8 == 0)
			s.t->fn[x].cfg[PCI_HEADER_TYPE] |= 0x80;
		if (j)
			s.t->add_bridge(x, PCI_DEVFN(0, 0), static_cast<u8>(250 - j), static_cast<u8>(251 - j), 250);
	}
	static char text[32768], dict[64];
	const u64 seq = ktest_log::seq_now();
	const uintptr_t use = scan_stack_use(t, s);
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	pr_info("ktest: scan stack %lu bytes, a chain of bridges %lu\n", use, chain_use);
	KTEST_EXPECT(t, use <= chain_use + 512);
	KTEST_EXPECT(t, strstr(text, "bridges nested 33 deep, not scanned behind") != nullptr);
	/* Every bus is still there, made behind the root's bridges. */
	for (int j = 0; j < ROOT_BRIDGES; j++) {
		struct pci_bus *b = pci_find_bus(FAKE_DOMAIN, 250 - j);
		KTEST_EXPECT(t, b && b->parent == s.root);
	}
}

/* Header types and classes that do not fit: ignored or set aside, never a device with garbage BARs. */
void bad_headers(struct ktest *t)
{
	struct Case {
		const char *name;
		u32 class_rev;
		u8 hdr;
		bool present;
		u32 want_class;
	};
	static const Case cases[] = {
		{"unknown header type", 0xff0000, 0x7f, false, 0},
		{"bridge class with a normal header", PCI_CLASS_BRIDGE_PCI << 16, 0, true, 0},
		{"normal class with a bridge header", 0x020000, 1, true, 0},
		{"multi-function bit on a normal header", 0xff0000, 0x80, true, 0xff00},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		s.t->add(-1, PCI_DEVFN(5, 0), 0x1234, 0x0005, c.class_rev, c.hdr);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(5, 0));
		KTEST_CASE_EQ(t, c.name, d != nullptr, c.present);
		if (d)
			KTEST_CASE_EQ(t, c.name, d->class_, c.want_class);
	}
}

/* IDs that mean "nothing here", and the alignment rule of the accessors. */
void absent_functions_and_alignment(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 vendor, device;
		bool present;
	};
	static const Case ids[] = {
		{"all ones", 0xffff, 0xffff, false},
		{"all zeros", 0x0000, 0x0000, false},
		{"vendor all ones", 0xffff, 0x0000, false},
		{"device all ones", 0x0000, 0xffff, false},
		{"retry status, no time given", 0x0001, 0x1234, false},
		{"a real vendor", 0x8086, 0x1234, true},
	};
	for (const Case &c : ids) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		KTEST_ASSERT(t, s.scan());
		/* Appears after the scan, which would wait a minute for a function that asks for retries. */
		s.t->add(-1, PCI_DEVFN(6, 0), c.vendor, c.device, 0xff0000, 0);
		u32 l = 0;
		KTEST_CASE_EQ(t, c.name, pci_bus_read_dev_vendor_id(s.root, PCI_DEVFN(6, 0), &l, 0), c.present);
	}

	Scan s;
	KTEST_ASSERT(t, s.t);
	int f = s.t->add(-1, PCI_DEVFN(7, 0), 0x1234, 0x0007, 0xff0000, 0);
	s.t->put(f, 0x3c, 0x11223344, 4);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(7, 0));
	KTEST_ASSERT(t, d);
	struct Access {
		int where, size, want_status;
		u32 want;
	};
	static const Access acc[] = {
		{0x3e, 2, 0, 0x1122}, {0x3f, 2, PCIBIOS_BAD_REGISTER_NUMBER, 0xabcd}, {0x3d, 1, 0, 0x33},
		{0x3c, 4, 0, 0x11223344}, {0x3e, 4, PCIBIOS_BAD_REGISTER_NUMBER, 0xabcd},
	};
	for (const Access &a : acc) {
		u32 v = 0xabcd;
		int st;
		if (a.size == 1) {
			u8 b = 0xcd;
			st = pci_read_config_byte(d, a.where, &b);
			v = b;
		} else if (a.size == 2) {
			u16 w = 0xabcd;
			st = pci_read_config_word(d, a.where, &w);
			v = w;
		} else {
			st = pci_read_config_dword(d, a.where, &v);
		}
		KTEST_CASE_EQ(t, "access status", st, a.want_status);
		KTEST_CASE_EQ(t, "access value", v, a.want);
	}
	u16 w;
	KTEST_EXPECT_EQ(t, pci_user_read_config_word(d, 0x3f, &w), -EINVAL);
	/* Every result code of a bus operation, as the user accessors report it. */
	static const struct {
		int code, want;
	} codes[] = {
		{0, 0},          {-EIO, -EIO},     {0x81, -ENOENT}, {0x82, -ERANGE}, {0x83, -ENOTTY}, {0x84, -ERANGE},
		{0x85, -ERANGE}, {0x86, -ENODEV},  {0x87, -EFAULT}, {0x88, -EIO},    {0x89, -ENOSPC}, {0x8a, -ERANGE},
		{1, -ERANGE},
	};
	for (const auto &c : codes)
		KTEST_CASE_EQ(t, "result code", pcibios_err_to_errno(c.code), c.want);
}

/* Enabling a function behind two bridges: the bridges first, each decoding and mastering; counted. */
void enable_behind_bridges(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int b1 = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 2);
	int b2 = s.t->add_bridge(b1, PCI_DEVFN(2, 0), 1, 2, 2);
	int f = s.t->add(b2, PCI_DEVFN(0, 0), 0x1234, 0x0008, 0xff0000, 0);
	s.t->bar(f, PCI_BASE_ADDRESS_0, 0xfe000000, 0xfffff000);
	s.t->bar(f, PCI_BASE_ADDRESS_1, 0x0000c001, 0x0000ff00);
	s.t->put(f, PCI_INTERRUPT_PIN, 1, 1);
	s.t->put(f, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE, 2);
	/* Bridge windows that the function's BARs sit in. */
	const int bridges[] = {b1, b2};
	for (int br : bridges) {
		s.t->put(br, PCI_IO_BASE, 0xc0 | 0xc0 << 8, 2);
		s.t->put(br, PCI_MEMORY_BASE, 0xfe00 | 0xfe00u << 16, 4);
	}
	/* The root's port window holds the bridges' 0xc000 window; what firmware placed is claimed, as at start-up. */
	s.io.start = 0;
	s.io.end = 0xffff;
	KTEST_ASSERT(t, s.scan());
	pci_bus_claim_resources(s.root);
	struct pci_dev *d = s.dev(2, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, d);

	struct Step {
		const char *name;
		int (*enable)(struct pci_dev *);
		u16 want_cmd;
		int want_cnt;
	};
	const Step steps[] = {
		{"memory only", pci_enable_device_mem, PCI_COMMAND_MEMORY, 1},
		{"again: counted, nothing written", pci_enable_device, PCI_COMMAND_MEMORY, 2},
	};
	for (const Step &st : steps) {
		KTEST_CASE_EQ(t, st.name, st.enable(d), 0);
		KTEST_CASE_EQ(t, st.name, s.t->fn[f].cfg[PCI_COMMAND] | s.t->fn[f].cfg[PCI_COMMAND + 1] << 8, st.want_cmd);
		KTEST_CASE_EQ(t, st.name, d->enable_cnt, st.want_cnt);
	}
	for (int br : bridges) {
		u16 cmd = static_cast<u16>(s.t->get32(br, PCI_COMMAND));
		KTEST_EXPECT_EQ(t, cmd & (PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY | PCI_COMMAND_IO),
				PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY | PCI_COMMAND_IO);
	}
	pci_set_master(d);
	pci_disable_device(d);
	KTEST_EXPECT(t, d->is_busmaster);
	pci_disable_device(d);
	KTEST_EXPECT(t, !d->is_busmaster);
	KTEST_EXPECT_EQ(t, s.t->get32(f, PCI_COMMAND) & PCI_COMMAND_MASTER, 0);
	KTEST_EXPECT_EQ(t, d->enable_cnt, 0);

	/* Interrupt pins arrive at the root bus rotated by the slots they pass. */
	u8 pin = 1;
	KTEST_EXPECT_EQ(t, pci_common_swizzle(d, &pin), 1); /* it arrives through the first bridge, slot 1 */
	KTEST_EXPECT_EQ(t, pin, 3); /* INTA of slot 0 stays INTA, and becomes INTC through slot 2 */
}

/* The bus window a BAR is claimed in: none for a BAR without an address, and never one that has none itself. */
void parent_windows(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	s.t->add(-1, PCI_DEVFN(9, 0), 0x1234, 0x0009, 0xff0000, 0);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(9, 0));
	KTEST_ASSERT(t, d);
	struct Case {
		const char *name;
		resource_size_t start;
		unsigned long flags, window_flags;
		bool want_parent;
	};
	static const Case cases[] = {
		{"memory inside the window", 0x1000, IORESOURCE_MEM, 0, true},
		{"a BAR without an address", 0x1000, IORESOURCE_MEM | IORESOURCE_UNSET, 0, false},
		{"a window without an address", 0x1000, IORESOURCE_MEM, IORESOURCE_UNSET, false},
	};
	for (const Case &c : cases) {
		struct resource r = {.start = c.start, .end = c.start + 0xfff, .name = "bar", .flags = c.flags};
		s.mem.flags |= c.window_flags;
		struct resource *parent = pci_find_parent_resource(d, &r);
		s.mem.flags &= ~c.window_flags;
		KTEST_CASE_EQ(t, c.name, parent == &s.mem, c.want_parent);
		if (!c.want_parent)
			KTEST_CASE_EQ(t, c.name, parent == nullptr, true);
	}
}

/* Enables and disables of one device from several threads at once, each pair leaving the count as it found it. */
struct EnableRace {
	struct pci_dev *dev;
	unsigned long until;
	struct completion done;
	int failed;
};

int enable_race_fn(void *data)
{
	auto *r = static_cast<EnableRace *>(data);
	while (time_before(jiffies, r->until)) {
		if (pci_enable_device(r->dev))
			r->failed++;
		pci_disable_device(r->dev);
	}
	complete(&r->done);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/* The count of a device that enables reach from many paths at once (a bridge's) loses no step. */
void enable_count_races(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	s.t->add(-1, PCI_DEVFN(9, 0), 0x1234, 0x0009, 0xff0000, 0);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(9, 0));
	KTEST_ASSERT(t, d);
	KTEST_ASSERT(t, pci_enable_device(d) == 0);
	constexpr int THREADS = 3;
	EnableRace races[THREADS];
	struct task_struct *tasks[THREADS];
	const unsigned long until = jiffies + HZ;
	for (int i = 0; i < THREADS; i++) {
		races[i].dev = d;
		races[i].until = until;
		races[i].failed = 0;
		init_completion(&races[i].done);
		tasks[i] = kthread_run(enable_race_fn, &races[i], "pci_enable_race");
		KTEST_ASSERT(t, !IS_ERR(tasks[i]));
	}
	for (int i = 0; i < THREADS; i++) {
		wait_for_completion(&races[i].done);
		kthread_stop(tasks[i]);
		KTEST_EXPECT_EQ(t, races[i].failed, 0);
	}
	KTEST_EXPECT_EQ(t, d->enable_cnt, 1);
	pci_disable_device(d);
	KTEST_EXPECT_EQ(t, d->enable_cnt, 0);
}

/* INTx masking for shared handlers: only an asserting device is masked, only a quiet one unmasked. */
void intx_check_and_mask(struct ktest *t)
{
	struct Case {
		const char *name;
		bool pending, masked_before;
		bool (*op)(struct pci_dev *);
		bool want_ret, masked_after;
	};
	static const Case cases[] = {
		{"mask an asserting device", true, false, pci_check_and_mask_intx, true, true},
		{"do not mask a quiet device", false, false, pci_check_and_mask_intx, false, false},
		{"unmask a quiet device", false, true, pci_check_and_unmask_intx, true, false},
		{"keep an asserting device masked", true, true, pci_check_and_unmask_intx, false, true},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = s.t->add(-1, PCI_DEVFN(9, 0), 0x1234, 0x0009, 0xff0000, 0);
		s.t->put(f, PCI_COMMAND, c.masked_before ? PCI_COMMAND_INTX_DISABLE : 0, 2);
		s.t->put(f, PCI_STATUS, c.pending ? PCI_STATUS_INTERRUPT : 0, 2);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(9, 0));
		KTEST_ASSERT(t, d);
		KTEST_CASE_EQ(t, c.name, c.op(d), c.want_ret);
		KTEST_CASE_EQ(t, c.name, !!(s.t->get32(f, PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE), c.masked_after);
	}
	/* The mask bit must toggle, and nothing else may. */
	Scan s;
	KTEST_ASSERT(t, s.t);
	int f = s.t->add(-1, PCI_DEVFN(9, 0), 0x1234, 0x0009, 0xff0000, 0);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(9, 0));
	KTEST_ASSERT(t, d);
	KTEST_EXPECT(t, pci_intx_mask_supported(d));
	/* A quirk that found the masking broken has the last word, and the register is not touched. */
	d->broken_intx_masking = true;
	u32 cmd = s.t->get32(f, PCI_COMMAND) & 0xffff;
	KTEST_EXPECT(t, !pci_intx_mask_supported(d));
	KTEST_EXPECT_EQ(t, s.t->get32(f, PCI_COMMAND) & 0xffff, cmd);
	d->broken_intx_masking = false;
	s.t->set_wmask(f, PCI_COMMAND, ~static_cast<u32>(PCI_COMMAND_INTX_DISABLE) & 0xffff);
	KTEST_EXPECT(t, !pci_intx_mask_supported(d));
}

/* A port's vote in error recovery: one service driver's answer folded into the votes so far. */
void port_error_votes(struct ktest *t)
{
	struct Case {
		const char *name;
		pci_ers_result_t orig, nw, want;
	};
	static const Case cases[] = {
		{"no AER driver wins over recovered", PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_NO_AER_DRIVER,
		 PCI_ERS_RESULT_NO_AER_DRIVER},
		{"no AER driver wins over disconnect", PCI_ERS_RESULT_DISCONNECT, PCI_ERS_RESULT_NO_AER_DRIVER,
		 PCI_ERS_RESULT_NO_AER_DRIVER},
		{"none leaves need-reset", PCI_ERS_RESULT_NEED_RESET, PCI_ERS_RESULT_NONE, PCI_ERS_RESULT_NEED_RESET},
		{"none leaves can-recover", PCI_ERS_RESULT_CAN_RECOVER, PCI_ERS_RESULT_NONE, PCI_ERS_RESULT_CAN_RECOVER},
		{"can-recover takes disconnect", PCI_ERS_RESULT_CAN_RECOVER, PCI_ERS_RESULT_DISCONNECT,
		 PCI_ERS_RESULT_DISCONNECT},
		{"recovered takes need-reset", PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_NEED_RESET,
		 PCI_ERS_RESULT_NEED_RESET},
		{"disconnect turns to need-reset", PCI_ERS_RESULT_DISCONNECT, PCI_ERS_RESULT_NEED_RESET,
		 PCI_ERS_RESULT_NEED_RESET},
		{"disconnect stays against recovered", PCI_ERS_RESULT_DISCONNECT, PCI_ERS_RESULT_RECOVERED,
		 PCI_ERS_RESULT_DISCONNECT},
		{"need-reset stays against disconnect", PCI_ERS_RESULT_NEED_RESET, PCI_ERS_RESULT_DISCONNECT,
		 PCI_ERS_RESULT_NEED_RESET},
		{"no AER driver stays against recovered", PCI_ERS_RESULT_NO_AER_DRIVER, PCI_ERS_RESULT_RECOVERED,
		 PCI_ERS_RESULT_NO_AER_DRIVER},
	};
	for (const Case &c : cases)
		KTEST_CASE_EQ(t, c.name, pcie_ers_merge_result(c.orig, c.nw), c.want);
}

/*
 * The interrupt each service of a port gets when the port has no MSI or
 * MSI-X: the legacy line for all but VC, or none, in which case only the
 * services that can do without one (hotplug by polling, VC) remain.
 */
void port_service_interrupts(struct ktest *t)
{
	constexpr int ALL = PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP | PCIE_PORT_SERVICE_VC | PCIE_PORT_SERVICE_DPC;
	constexpr int HP_VC = PCIE_PORT_SERVICE_HP | PCIE_PORT_SERVICE_VC;
	struct Case {
		const char *name;
		unsigned int irq;
		bool hp_nomsi;
		int mask, want_mask, want_irq;
	};
	static const Case cases[] = {
		{"legacy line for all", 11, false, ALL, ALL, 11},
		{"legacy line, hotplug told not to use MSI", 10, true, ALL, ALL, 10},
		{"no interrupt keeps hotplug and VC", 0, false, ALL, HP_VC, -1},
		{"no interrupt and only PME leaves nothing", 0, false, PCIE_PORT_SERVICE_PME, 0, -1},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = s.t->add(-1, PCI_DEVFN(9, 0), 0x1b36, 0x000c, PCI_CLASS_BRIDGE_PCI << 16, PCI_HEADER_TYPE_BRIDGE);
		s.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
		s.t->put(f, PCI_CAPABILITY_LIST, 0x40, 1);
		/* A root port with a hotplug slot and no MSI or MSI-X capability. */
		s.t->put(f, 0x40, PCI_CAP_ID_EXP | (PCI_EXP_TYPE_ROOT_PORT << 4 | PCI_EXP_FLAGS_SLOT | 2) << 16, 4);
		s.t->put(f, 0x40 + PCI_EXP_SLTCAP, PCI_EXP_SLTCAP_HPC, 4);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(9, 0));
		KTEST_ASSERT(t, d);
		KTEST_CASE_EQ(t, c.name, d->is_hotplug_bridge, true);
		d->irq = c.irq;
		bool saved = pciehp_msi_disabled;
		pciehp_msi_disabled = c.hp_nomsi;
		int irqs[PCIE_PORT_DEVICE_MAXSERVICES];
		int mask = pcie_port_service_irqs(d, irqs, c.mask);
		pciehp_msi_disabled = saved;
		KTEST_CASE_EQ(t, c.name, mask, c.want_mask);
		for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++) {
			if (!(mask & (1 << i)))
				continue;
			KTEST_CASE_EQ(t, c.name, irqs[i], i == PCIE_PORT_SERVICE_VC_SHIFT ? -1 : c.want_irq);
		}
	}
}

int service_probes;
bool service_released;
int service_probe_ok(struct pcie_device *)
{
	service_probes++;
	return 0;
}
int service_probe_refused(struct pcie_device *)
{
	service_probes++;
	return -EIO;
}
void service_remove_noop(struct pcie_device *) {}
void release_counted_service(struct device *dev)
{
	service_released = true;
	kfree(to_pcie_device(dev));
}

/*
 * A service device bound to a service driver and unregistered: the
 * reference its probe took goes with the unbinding, also for a driver
 * with nothing of its own to undo, and a refused probe takes none.
 */
void service_driver_references(struct ktest *t)
{
	struct Case {
		const char *name;
		int (*probe)(struct pcie_device *);
		void (*remove)(struct pcie_device *);
		bool want_bound;
	};
	static const Case cases[] = {
		{"probe and remove", service_probe_ok, service_remove_noop, true},
		{"no remove operation", service_probe_ok, nullptr, true},
		{"probe refused", service_probe_refused, service_remove_noop, false},
	};
	static struct pcie_port_service_driver drivers[ARRAY_SIZE(cases)];
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		const Case &c = cases[i];
		struct pcie_port_service_driver *drv = &drivers[i];
		drv->name = "ktest-vc-service";
		drv->probe = c.probe;
		drv->remove = c.remove;
		drv->port_type = PCIE_ANY_PORT;
		drv->service = PCIE_PORT_SERVICE_VC; /* no driver of the system serves VC */
		KTEST_ASSERT(t, pcie_port_service_register(drv) == 0);
		auto *srv = static_cast<struct pcie_device *>(kzalloc(sizeof(struct pcie_device), GFP_KERNEL));
		KTEST_ASSERT(t, srv);
		device_initialize(&srv->device);
		srv->device.bus = &pcie_port_bus_type;
		srv->device.release = release_counted_service;
		srv->service = PCIE_PORT_SERVICE_VC;
		srv->irq = -1;
		dev_set_name(&srv->device, "ktest-service:pcie%03zx", i);
		service_probes = 0;
		service_released = false;
		KTEST_CASE_EQ(t, c.name, device_add(&srv->device), 0);
		KTEST_CASE_EQ(t, c.name, service_probes, 1);
		KTEST_CASE_EQ(t, c.name, srv->device.driver != nullptr, c.want_bound);
		device_unregister(&srv->device);
		KTEST_CASE_EQ(t, c.name, service_released, true);
		pcie_port_service_unregister(drv);
	}
}

/*
 * Fix-ups of our own on a made-up vendor: each counts its calls and
 * remembers the device, so a case sees which phases ran for which device.
 */
constexpr u16 FIXUP_VENDOR = 0x7e57;
constexpr u32 FIXUP_CLASS = 0xffee; /* no real device has this class */
int fixup_calls[8];
u32 class_seen_by_header;

void count_early(struct pci_dev *)
{
	fixup_calls[pci_fixup_early]++;
}
/* Reclassifies before the header is read, as the class corrections do. */
void reclassify_early(struct pci_dev *dev)
{
	dev->class_ = FIXUP_CLASS << 8;
}
void count_header(struct pci_dev *)
{
	fixup_calls[pci_fixup_header]++;
}
void count_class_header(struct pci_dev *dev)
{
	class_seen_by_header = dev->class_;
}
void count_final(struct pci_dev *)
{
	fixup_calls[pci_fixup_final]++;
}
void count_enable(struct pci_dev *)
{
	fixup_calls[pci_fixup_enable]++;
}
void count_resume(struct pci_dev *)
{
	fixup_calls[pci_fixup_resume]++;
}
DECLARE_PCI_FIXUP_EARLY(FIXUP_VENDOR, 0x0001, count_early);
DECLARE_PCI_FIXUP_EARLY(FIXUP_VENDOR, 0x0003, reclassify_early);
DECLARE_PCI_FIXUP_HEADER(FIXUP_VENDOR, 0xffff, count_header);
DECLARE_PCI_FIXUP_CLASS_HEADER(0xffff, 0xffff, FIXUP_CLASS, 8, count_class_header);
DECLARE_PCI_FIXUP_FINAL(FIXUP_VENDOR, 0x0002, count_final);
DECLARE_PCI_FIXUP_ENABLE(FIXUP_VENDOR, 0xffff, count_enable);
DECLARE_PCI_FIXUP_RESUME(FIXUP_VENDOR, 0x0001, count_resume);

/* Which fix-ups run for a device depends on its IDs, its class and the phase. */
void fixup_phases(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 device;
		u32 class_rev;
		int early, header, final, enable, resume;
		u32 header_class; /* what the class-matched header fix-up saw, 0 when it did not run */
	};
	static const Case cases[] = {
		{"device 1: early, vendor-wide header and enable, resume", 0x0001, 0xff000000, 1, 1, 0, 1, 1, 0},
		{"device 2: final once added", 0x0002, 0xff000000, 0, 1, 1, 1, 0, 0},
		{"early reclassification reaches the class match", 0x0003, 0xff000000, 0, 1, 0, 1, 0, FIXUP_CLASS << 8},
		{"class match alone, with its programming interface shifted off", 0x0004, FIXUP_CLASS << 16 | 0x4200, 0, 1,
		 0, 1, 0, FIXUP_CLASS << 8 | 0x42},
	};
	for (const Case &c : cases) {
		memset(fixup_calls, 0, sizeof(fixup_calls));
		class_seen_by_header = 0;
		Scan s;
		KTEST_ASSERT(t, s.t);
		s.t->add(-1, PCI_DEVFN(4, 0), FIXUP_VENDOR, c.device, c.class_rev, 0);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(4, 0));
		KTEST_ASSERT(t, d);
		pci_bus_add_devices(s.root);
		KTEST_CASE_EQ(t, c.name, pci_enable_device(d), 0);
		pci_disable_device(d);
		pci_fixup_device(pci_fixup_resume, d);
		pci_fixup_device(static_cast<enum pci_fixup_pass>(8), d); /* no such phase: nothing */
		KTEST_CASE_EQ(t, c.name, fixup_calls[pci_fixup_early], c.early);
		KTEST_CASE_EQ(t, c.name, fixup_calls[pci_fixup_header], c.header);
		KTEST_CASE_EQ(t, c.name, fixup_calls[pci_fixup_final], c.final);
		KTEST_CASE_EQ(t, c.name, fixup_calls[pci_fixup_enable], c.enable);
		KTEST_CASE_EQ(t, c.name, fixup_calls[pci_fixup_resume], c.resume);
		KTEST_CASE_EQ(t, c.name, class_seen_by_header, c.header_class);
	}
	/* Before the boot-time pass final fix-ups wait; the pass has run by now. */
	KTEST_EXPECT(t, pci_apply_fixup_final_quirks);
	KTEST_EXPECT(t, pci_cache_line_size != 0);
	memset(fixup_calls, 0, sizeof(fixup_calls));
	pci_apply_fixup_final_quirks = false;
	Scan s;
	KTEST_ASSERT(t, s.t);
	s.t->add(-1, PCI_DEVFN(4, 0), FIXUP_VENDOR, 0x0002, 0xff000000, 0);
	bool scanned = s.scan();
	struct pci_dev *d = scanned ? s.dev(0, PCI_DEVFN(4, 0)) : nullptr;
	if (d)
		pci_fixup_device(pci_fixup_final, d);
	pci_apply_fixup_final_quirks = true;
	KTEST_ASSERT(t, d);
	KTEST_EXPECT_EQ(t, fixup_calls[pci_fixup_final], 0);
}

/* The corrections of known chipsets and devices, on functions that carry their IDs. */
void device_quirks(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 vendor, device;
		u32 class_rev;
		u8 hdr;
		int reg;       /* a register the quirk rewrites (0: none) */
		u32 reg_value; /* what it holds before */
		u32 want_reg;  /* and after */
		u32 want_class;
		bool want_non_compliant, want_transparent, want_broken_intx;
		unsigned int want_irq; /* 0: not looked at */
	};
	static const Case cases[] = {
		{"TI816x without a class becomes multimedia video", 0x104c, 0xb800, 0x00000001, 0, 0, 0, 0, 0x040000,
		 false, false, false, 0},
		{"TI816x with a class keeps it", 0x104c, 0xb800, 0x02000001, 0, 0, 0, 0, 0x020000, false, false, false, 0},
		{"53c810 rev 1 without a class becomes SCSI", 0x1000, 0x0001, 0x00000001, 0, 0, 0, 0, 0x010000, false,
		 false, false, 0},
		{"53c810 with a class keeps it", 0x1000, 0x0001, 0x01800002, 0, 0, 0, 0, 0x018000, false, false, false, 0},
		{"Intel function whose BARs are not BARs", 0x8086, 0x6f60, 0x08800000, 0, 0, 0, 0, 0x088000, true, false,
		 false, 0},
		{"Intel 82801 hub bridge decodes subtractively", 0x8086, 0x244e, 0x06040000, PCI_HEADER_TYPE_BRIDGE, 0, 0, 0,
		 0x060400, false, true, false, 0},
		{"another Intel bridge does not", 0x8086, 0x3410, 0x06040000, PCI_HEADER_TYPE_BRIDGE, 0, 0, 0, 0x060400,
		 false, false, false, 0},
		{"PIIX4 power management is on line 9", 0x8086, 0x7113, 0x06800003, 0, 0, 0, 0, 0x068000, false, false,
		 false, 9},
		{"nForce2 halt disconnect set", 0x10de, 0x01e0, 0x06000000, 0, 0x6c, 0x12345678, 0x12015678, 0x060000,
		 false, false, false, 0},
		{"nForce2 already right is left", 0x10de, 0x01e0, 0x06000000, 0, 0x6c, 0x12015678, 0x12015678, 0x060000,
		 false, false, false, 0},
		{"VIA write queue off", 0x1106, 0x3112, 0x06000000, 0, 0x54, 0x0000ff00, 0x00001f00, 0x060000, false,
		 false, false, 0},
		{"VIA 3099 uses register 0x95", 0x1106, 0x3099, 0x06000000, 0, 0x94, 0x0000e100, 0x00000100, 0x060000,
		 false, false, false, 0},
		{"Cyrix 5530 write posting off", 0x1078, 0x0100, 0x06000000, 0, 0x40, 0x00070000, 0x00050000, 0x060000,
		 false, false, false, 0},
		{"Mellanox part with broken INTx masking", 0x15b3, 0x1003, 0x02000000, 0, 0, 0, 0, 0x020000, false, false,
		 true, 0},
		{"other Mellanox parts mask fine", 0x15b3, 0x1011, 0x02000000, 0, 0, 0, 0, 0x020000, false, false, false,
		 0},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = s.t->add(-1, PCI_DEVFN(5, 0), c.vendor, c.device, c.class_rev, c.hdr);
		s.t->bar(f, PCI_BASE_ADDRESS_0, 0xfe000000, 0xfffff000);
		if (c.reg) {
			s.t->put(f, c.reg, c.reg_value, 4);
			s.t->set_wmask(f, c.reg, 0xffffffff);
		}
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(5, 0));
		KTEST_ASSERT(t, d);
		pci_bus_add_devices(s.root);
		KTEST_CASE_EQ(t, c.name, d->class_, c.want_class);
		KTEST_CASE_EQ(t, c.name, d->non_compliant_bars, c.want_non_compliant);
		if (c.want_non_compliant)
			KTEST_CASE_EQ(t, c.name, d->resource[0].flags, 0);
		KTEST_CASE_EQ(t, c.name, d->transparent, c.want_transparent);
		KTEST_CASE_EQ(t, c.name, d->broken_intx_masking, c.want_broken_intx);
		if (c.want_irq)
			KTEST_CASE_EQ(t, c.name, d->irq, c.want_irq);
		if (c.reg)
			KTEST_CASE_EQ(t, c.name, s.t->get32(f, c.reg), c.want_reg);
	}
}

/* A power-management capability at 0x40 whose control register takes the state bits. */
int add_pm_function(Scan &s, u16 device, u16 pmc, u16 writable)
{
	int f = s.t->add(-1, PCI_DEVFN(6, 0), 0x1234, device, 0xff000000, 0);
	s.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
	s.t->put(f, PCI_CAPABILITY_LIST, 0x40, 1);
	s.t->put(f, 0x40, PCI_CAP_ID_PM | static_cast<u32>(pmc) << 16, 4);
	s.t->set_wmask(f, 0x40 + PCI_PM_CTRL, writable);
	s.t->bar(f, PCI_BASE_ADDRESS_0, 0xfe000000, 0xfffff000);
	return f;
}

/* Moves between power states: what is allowed, what is refused, what the register holds after. */
void power_transitions(struct ktest *t)
{
	constexpr u16 D1D2 = PCI_PM_CAP_D1 | PCI_PM_CAP_D2 | 3;
	struct Step {
		int to, want_ret, want_state;
	};
	struct Case {
		const char *name;
		u16 pmc, writable;
		u32 dev_flags;
		bool no_d1d2;
		Step steps[4];
		int nsteps;
	};
	static const Case cases[] = {
		{"D0 to D3hot and back", 3, 0x3, 0, false, {{PCI_D3hot, 0, PCI_D3hot}, {PCI_D0, 0, PCI_D0}}, 2},
		{"D1 and D2 without support", 3, 0x3, 0, false, {{PCI_D1, -EIO, PCI_D0}, {PCI_D2, -EIO, PCI_D0}}, 2},
		{"D2 then D1 is no transition", D1D2, 0x3, 0, false,
		 {{PCI_D2, 0, PCI_D2}, {PCI_D1, -EINVAL, PCI_D2}, {PCI_D3hot, 0, PCI_D3hot}, {PCI_D0, 0, PCI_D0}}, 4},
		{"states out of range are bounded", 3, 0x3, 0, false, {{7, 0, PCI_D3hot}, {-3, 0, PCI_D0}}, 2},
		{"a device kept out of D3", 3, 0x3, PCI_DEV_FLAGS_NO_D3, false, {{PCI_D3hot, 0, PCI_D0}}, 1},
		{"D1 when D1 and D2 must not be used", D1D2, 0x3, 0, true, {{PCI_D1, 0, PCI_D0}}, 1},
		{"a device that refuses stays where it is", 3, 0x0, 0, false, {{PCI_D3hot, 0, PCI_D0}}, 1},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = add_pm_function(s, 0x0009, c.pmc, c.writable);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(6, 0));
		KTEST_ASSERT(t, d);
		KTEST_CASE_EQ(t, c.name, d->pm_cap, 0x40);
		KTEST_CASE_EQ(t, c.name, d->d3_delay, 10u);
		d->current_state = PCI_D0;
		d->dev_flags = c.dev_flags;
		d->no_d1d2 = c.no_d1d2;
		for (int i = 0; i < c.nsteps; i++) {
			const Step &st = c.steps[i];
			KTEST_CASE_EQ(t, c.name, pci_set_power_state(d, st.to), st.want_ret);
			KTEST_CASE_EQ(t, c.name, d->current_state, st.want_state);
			KTEST_CASE_EQ(t, c.name, s.t->get32(f, 0x40 + PCI_PM_CTRL) & PCI_PM_CTRL_STATE_MASK,
				      static_cast<u32>(st.want_state));
		}
	}
}

/*
 * The PME poll list: one entry per enable, one taken per disable, even of
 * a device no longer polled because its PME arrived through a port, and
 * none left once the device is stopped, or the poll reads a freed device.
 */
void pme_poll_entries(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	add_pm_function(s, 0x0009, 0x0800 | 3, 0x0103);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(6, 0));
	KTEST_ASSERT(t, d);
	KTEST_EXPECT(t, d->pme_poll);
	KTEST_EXPECT_EQ(t, pci_pme_poll_entries(d), 0u);
	pci_pme_active(d, true);
	pci_pme_active(d, true);
	KTEST_EXPECT_EQ(t, pci_pme_poll_entries(d), 2u);
	pci_pme_active(d, false);
	KTEST_EXPECT_EQ(t, pci_pme_poll_entries(d), 1u);
	pci_pme_wakeup_bus(s.root);
	KTEST_EXPECT(t, !d->pme_poll);
	pci_pme_active(d, false);
	KTEST_EXPECT_EQ(t, pci_pme_poll_entries(d), 0u);

	d->pme_poll = true;
	pci_pme_active(d, true);
	pci_pme_active(d, true);
	d->pme_poll = false;
	pci_stop_bus_device(d);
	KTEST_EXPECT_EQ(t, pci_pme_poll_entries(d), 0u);
}

/* Leaving D3hot with a soft reset loses the BARs; they are written again. */
void power_up_restores_bars(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 pmcsr_fixed; /* bits of the control register that do not change */
		u32 want_bar;
	};
	static const Case cases[] = {
		{"soft reset: BAR written again", 0, 0xfe000000},
		{"no soft reset: left alone", PCI_PM_CTRL_NO_SOFT_RESET, 0},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = add_pm_function(s, 0x000a, 3, 0x3);
		s.t->put(f, 0x40 + PCI_PM_CTRL, c.pmcsr_fixed, 2);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(6, 0));
		KTEST_ASSERT(t, d);
		d->current_state = PCI_D0;
		KTEST_CASE_EQ(t, c.name, pci_set_power_state(d, PCI_D3hot), 0);
		s.t->put(f, PCI_BASE_ADDRESS_0, 0, 4); /* what the reset leaves */
		KTEST_CASE_EQ(t, c.name, pci_set_power_state(d, PCI_D0), 0);
		KTEST_CASE_EQ(t, c.name, d->current_state, PCI_D0);
		KTEST_CASE_EQ(t, c.name, s.t->get32(f, PCI_BASE_ADDRESS_0), c.want_bar);
	}
}

/* The state for a sleep: the deepest from which a wake-up can still be signalled. */
void target_states(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 pmc;
		bool wake;
		int now, want;
	};
	static const Case cases[] = {
		{"no wake-up: D3hot", 3 | 0x4800, false, PCI_D0, PCI_D3hot},
		{"wake from D0 and D3hot: D3hot", 3 | 0x4800, true, PCI_D0, PCI_D3hot},
		{"wake from D0 and D1: D1", 3 | PCI_PM_CAP_D1 | 0x1800, true, PCI_D0, PCI_D1},
		{"already powered off: D3cold", 3, false, PCI_D3cold, PCI_D3cold},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		add_pm_function(s, 0x000b, c.pmc, 0x3);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(6, 0));
		KTEST_ASSERT(t, d);
		KTEST_CASE_EQ(t, c.name, d->pme_support, (c.pmc & PCI_PM_CAP_PME_MASK) >> PCI_PM_CAP_PME_SHIFT);
		device_set_wakeup_enable(&d->dev, c.wake);
		d->current_state = c.now;
		KTEST_CASE_EQ(t, c.name, pci_target_state(d), c.want);
		device_set_wakeup_enable(&d->dev, false);
	}
}

/* The image chain of a ROM: where its walk stops. */
void rom_image_sizes(struct ktest *t)
{
	struct Image {
		u16 sig, pcir;
		u32 dsig;
		u16 len; /* 512-byte units */
		bool last;
	};
	struct Case {
		const char *name;
		size_t window;
		Image img[3];
		int n;
		size_t want;
	};
	constexpr u32 PCIR = 0x52494350;
	static const Case cases[] = {
		{"one 32 KiB image in a 128 KiB window", 0x20000, {{0xaa55, 0x1c, PCIR, 64, true}}, 1, 32768},
		{"two images, the second last", 0x20000, {{0xaa55, 0x1c, PCIR, 8, false}, {0xaa55, 0x1c, PCIR, 16, true}}, 2,
		 12288},
		{"length 0 ends the walk", 0x20000, {{0xaa55, 0x1c, PCIR, 8, false}, {0xaa55, 0x1c, PCIR, 0, false}}, 2,
		 4096},
		{"lengths past the window are cut to it", 0x8000, {{0xaa55, 0x1c, PCIR, 128, false}}, 1, 0x8000},
		{"bad header signature first: nothing", 0x20000, {{0x1234, 0x1c, PCIR, 8, true}}, 1, 0},
		{"bad data signature after one image", 0x20000, {{0xaa55, 0x1c, PCIR, 8, false}, {0xaa55, 0x1c, 0, 8, true}},
		 2, 4096},
		{"data structure outside the window", 0x1000, {{0xaa55, 0xfff0, PCIR, 8, true}}, 1, 0},
	};
	FakePciDev fd(0x1234, 0x000c);
	KTEST_ASSERT(t, fd.f);
	auto *rom = static_cast<u8 *>(kzalloc(0x20000, GFP_KERNEL));
	KTEST_ASSERT(t, rom);
	for (const Case &c : cases) {
		memset(rom, 0, 0x20000);
		size_t off = 0;
		for (int i = 0; i < c.n && off + 0x40 <= 0x20000; i++) {
			const Image &im = c.img[i];
			memcpy(rom + off, &im.sig, 2);
			memcpy(rom + off + 24, &im.pcir, 2);
			if (off + im.pcir + 24 <= 0x20000) {
				memcpy(rom + off + im.pcir, &im.dsig, 4);
				memcpy(rom + off + im.pcir + 16, &im.len, 2);
				rom[off + im.pcir + 21] = im.last ? 0x80 : 0;
			}
			off += static_cast<size_t>(im.len) * 512;
		}
		KTEST_CASE_EQ(t, c.name, pci_get_rom_size(fd.dev(), rom, c.window), c.want);
	}
	kfree(rom);
}

/* Which isolation devices give although their capabilities do not say so. */
void acs_answers(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 vendor, device;
		bool root_port;
		u32 dev_flags;
		u16 flags;
		int want;
	};
	static const Case cases[] = {
		{"multi-function endpoint, no egress asked", 0x8086, 0x10c6, false, 0, 0x1f, 1},
		{"multi-function endpoint, egress asked", 0x8086, 0x10c6, false, 0, 0x20, 0},
		{"Cavium: redirects only", 0x177d, 0x1234, false, 0, 0x1d, 1},
		{"Cavium: translation blocking asked", 0x177d, 0x1234, false, 0, 0x02, 0},
		{"Intel PCH root port before its workaround", 0x8086, 0x3b42, true, 0, 0x01, 0},
		{"Intel PCH root port after it", 0x8086, 0x3b42, true, PCI_DEV_FLAGS_ACS_ENABLED_QUIRK, 0x1d, 1},
		{"Intel PCH root port, egress asked", 0x8086, 0x3b42, true, PCI_DEV_FLAGS_ACS_ENABLED_QUIRK, 0x20, 0},
		{"Intel PCH ID that is no root port", 0x8086, 0x3b42, false, 0, 0x01, -ENOTTY},
		{"AMD southbridge with one function: no answer", 0x1002, 0x4385, false, 0, 0x04, -ENOTTY},
		{"nobody's quirk", 0x1234, 0x5678, false, 0, 0x01, -ENOTTY},
	};
	for (const Case &c : cases) {
		FakePciDev fd(c.vendor, c.device);
		KTEST_ASSERT(t, fd.f);
		if (c.root_port) {
			fd->pcie_cap = 0x40;
			fd->pcie_flags_reg = PCI_EXP_TYPE_ROOT_PORT << 4 | 2;
		}
		fd->dev_flags = c.dev_flags;
		KTEST_CASE_EQ(t, c.name, pci_dev_specific_acs_enabled(fd.dev(), c.flags), c.want);
	}
	/* A PCH root port whose bus has no LPC bridge: the workaround fails but is not an error. */
	FakePciDev port(0x8086, 0x3b42);
	KTEST_ASSERT(t, port.f);
	port->pcie_cap = 0x40;
	port->pcie_flags_reg = PCI_EXP_TYPE_ROOT_PORT << 4 | 2;
	KTEST_EXPECT_EQ(t, pci_dev_specific_enable_acs(port.dev()), 0);
	KTEST_EXPECT_EQ(t, port->dev_flags & PCI_DEV_FLAGS_ACS_ENABLED_QUIRK, 0u);
	FakePciDev other(0x1234, 0x5678);
	KTEST_ASSERT(t, other.f);
	KTEST_EXPECT_EQ(t, pci_dev_specific_enable_acs(other.dev()), -ENOTTY);
}

/*
 * Isolation by port type for a function without ACS: single-function
 * endpoints and upstream ports have no peers, multi-function ones and
 * root ports do, an event collector never isolates. A path is checked up
 * to and including its end. A PCI-to-PCIe bridge adds its own ID to the
 * requester IDs of what is below it.
 */
int collect_alias(struct pci_dev *, u16 alias, void *data)
{
	auto *v = static_cast<u16 *>(data);
	if (v[0] < 7)
		v[++v[0]] = alias;
	return 0;
}

void acs_by_port_type_and_aliases(struct ktest *t)
{
	struct Case {
		const char *name;
		int type;
		bool multifunction;
		bool want;
	};
	static const Case cases[] = {
		{"single-function endpoint", PCI_EXP_TYPE_ENDPOINT, false, true},
		{"multi-function endpoint", PCI_EXP_TYPE_ENDPOINT, true, false},
		{"single-function upstream port", PCI_EXP_TYPE_UPSTREAM, false, true},
		{"multi-function upstream port", PCI_EXP_TYPE_UPSTREAM, true, false},
		{"root complex event collector", PCI_EXP_TYPE_RC_EC, false, false},
		{"root port", PCI_EXP_TYPE_ROOT_PORT, false, false},
	};
	for (const Case &c : cases) {
		FakePciDev fd(0x1234, 0x5678);
		KTEST_ASSERT(t, fd.f);
		fd->pcie_cap = 0x40;
		fd->pcie_flags_reg = static_cast<u16>(c.type << 4 | 2);
		fd->multifunction = c.multifunction;
		KTEST_CASE_EQ(t, c.name, pci_acs_enabled(fd.dev(), PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF),
			      c.want);
	}

	constexpr int EXP = 0x40;
	auto set_pcie = [](FakeTree *tr, int f, int type) {
		tr->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
		tr->put(f, PCI_CAPABILITY_LIST, EXP, 1);
		tr->put(f, EXP, static_cast<u32>(PCI_CAP_ID_EXP | (type << 4 | 2) << 16), 4);
	};
	Scan s;
	KTEST_ASSERT(t, s.t);
	int rp = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
	set_pcie(s.t, rp, PCI_EXP_TYPE_ROOT_PORT);
	int ep = s.t->add(rp, PCI_DEVFN(0, 0), 0x1234, 0x0007, 0xff0000, 0);
	set_pcie(s.t, ep, PCI_EXP_TYPE_ENDPOINT);
	int rb = s.t->add_bridge(-1, PCI_DEVFN(2, 0), 0, 2, 2);
	set_pcie(s.t, rb, PCI_EXP_TYPE_PCIE_BRIDGE);
	s.t->add(rb, PCI_DEVFN(0, 0), 0x1234, 0x0008, 0xff0000, 0);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *port = s.dev(0, PCI_DEVFN(1, 0)), *e = s.dev(1, PCI_DEVFN(0, 0));
	struct pci_dev *conv = s.dev(2, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, port && e && conv);
	const u16 flags = PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF;
	KTEST_EXPECT(t, pci_acs_path_enabled(e, e, flags));
	/* The root port without ACS ends the path: it is checked too. */
	KTEST_EXPECT(t, !pci_acs_path_enabled(e, port, flags));
	KTEST_EXPECT(t, !pci_acs_path_enabled(e, nullptr, flags));

	u16 aliases[8] = {};
	pci_for_each_dma_alias(conv, collect_alias, aliases);
	KTEST_ASSERT(t, aliases[0] == 2);
	KTEST_EXPECT_EQ(t, aliases[1], 0x0200);
	KTEST_EXPECT_EQ(t, aliases[2], PCI_DEVFN(2, 0));
}

/* Chipsets whose HPET the firmware left off or did not announce. */
void chipset_hpet_quirks(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 vendor, device;
		int reg;
		u32 value, writable;
		bool force_user, known;
		u32 want_reg;
		unsigned long want_address;
		int want_resume;
	};
	static const Case cases[] = {
		{"old ICH, HPET on: its address", 0x8086, 0x24d0, 0xd0, 1u << 17 | 2u << 15, 0xffffffff, false, false,
		 1u << 17 | 2u << 15, 0xfed02000, 0},
		{"old ICH, HPET off: switched on", 0x8086, 0x24d0, 0xd0, 0, 0xffffffff, false, false, 1u << 17, 0xfed00000,
		 1},
		{"old ICH that will not switch", 0x8086, 0x24d0, 0xd0, 0, 0, false, false, 0, 0, 0},
		{"HPET already known: nothing", 0x8086, 0x24d0, 0xd0, 0, 0xffffffff, false, true, 0, 0, 0},
		{"old ICH asked for only, not asked", 0x8086, 0x2480, 0xd0, 0, 0xffffffff, false, false, 0, 0, 0},
		{"old ICH asked for", 0x8086, 0x2480, 0xd0, 0, 0xffffffff, true, false, 1u << 17, 0xfed00000, 1},
		{"VT8237 without hpet=force: nothing written", 0x1106, 0x3177, 0x68, 0, 0xffffffff, false, false, 0, 0, 0},
		{"VT8237 with hpet=force", 0x1106, 0x3177, 0x68, 0, 0xffffffff, true, false, 0xfed00080, 0xfed00000, 3},
		{"NVIDIA with hpet=force", 0x10de, 0x0260, 0x44, 0, 0xffffffff, true, false, 0xfed00001, 0xfed00000, 4},
		{"E6xx: always at the usual place", 0x8086, 0x8183, 0, 0, 0, false, false, 0, 0xfed00000, 0},
	};
	unsigned long saved_address = hpet_address;
	int saved_user = hpet_force_user;
	for (const Case &c : cases) {
		force_hpet_address = 0;
		force_hpet_resume_type = 0;
		hpet_address = c.known ? saved_address : 0;
		hpet_force_user = c.force_user;
		Scan s;
		int f = s.t ? s.t->add(-1, PCI_DEVFN(31, 0), c.vendor, c.device, 0x06010000, 0x80) : -1;
		if (f >= 0 && c.reg) {
			s.t->put(f, c.reg, c.value, 4);
			s.t->set_wmask(f, c.reg, c.writable);
		}
		bool scanned = f >= 0 && s.scan();
		unsigned long address = force_hpet_address;
		int resume = force_hpet_resume_type;
		/* Resuming switches it on again when the fix-up switched it on. */
		bool resumed = false;
		if (scanned && c.want_resume == 1) {
			s.t->put(f, c.reg, 0, 4);
			force_hpet_resume();
			resumed = s.t->get32(f, c.reg) & (1u << 17);
		}
		force_hpet_address = 0;
		force_hpet_resume_type = 0;
		hpet_address = saved_address;
		hpet_force_user = saved_user;
		KTEST_ASSERT(t, scanned);
		if (c.reg && c.want_resume != 1)
			KTEST_CASE_EQ(t, c.name, s.t->get32(f, c.reg), c.want_reg);
		KTEST_CASE_EQ(t, c.name, address, c.want_address);
		KTEST_CASE_EQ(t, c.name, resume, c.want_resume);
		if (c.want_resume == 1)
			KTEST_CASE_EQ(t, c.name, resumed, true);
	}
	/* AMD's scrubber settings are undone before drivers see the device. */
	Scan s;
	KTEST_ASSERT(t, s.t);
	int f = s.t->add(-1, PCI_DEVFN(24, 0), 0x1022, 0x1533, 0x06000000, 0);
	s.t->put(f, 0x58, 0x000000ff, 4);
	s.t->put(f, 0x5c, 0x00000003, 4);
	s.t->set_wmask(f, 0x58, 0xffffffff);
	s.t->set_wmask(f, 0x5c, 0xffffffff);
	KTEST_ASSERT(t, s.scan());
	pci_bus_add_devices(s.root);
	KTEST_EXPECT_EQ(t, s.t->get32(f, 0x58), 0xe0u);
	KTEST_EXPECT_EQ(t, s.t->get32(f, 0x5c), 0x2u);
}

/*
 * A bridge whose HPET a fix-up switched on and that is then removed
 * (sysfs "remove") is freed: a later resume must not reprogram it through
 * what the fix-up kept. The test holds its own reference, so that the
 * write a stale copy would make lands in the fake registers to be seen.
 */
void hpet_resume_after_bridge_removal(struct ktest *t)
{
	unsigned long saved_address = hpet_address;
	force_hpet_address = 0;
	force_hpet_resume_type = 0;
	hpet_address = 0;
	Scan s;
	int f = s.t ? s.t->add(-1, PCI_DEVFN(31, 0), 0x8086, 0x24d0, 0x06010000, 0x80) : -1;
	if (f >= 0)
		s.t->set_wmask(f, 0xd0, 0xffffffff);
	bool scanned = f >= 0 && s.scan();
	struct pci_dev *bridge = scanned ? pci_dev_get(s.dev(0, PCI_DEVFN(31, 0))) : nullptr;
	int resume = force_hpet_resume_type;
	u32 before = 0, after = 0;
	if (bridge) {
		/* Still on its bus: the resume switches it on again. */
		s.t->put(f, 0xd0, 0, 4);
		force_hpet_resume();
		before = s.t->get32(f, 0xd0) & (1u << 17);
		pci_stop_and_remove_bus_device_locked(bridge);
		s.t->put(f, 0xd0, 0, 4);
		force_hpet_resume();
		after = s.t->get32(f, 0xd0);
		pci_dev_put(bridge);
	}
	force_hpet_address = 0;
	force_hpet_resume_type = 0;
	hpet_address = saved_address;
	KTEST_ASSERT(t, bridge);
	KTEST_EXPECT_EQ(t, resume, 1);
	KTEST_EXPECT_EQ(t, before, 1u << 17);
	KTEST_EXPECT_EQ(t, after, 0u);
}

/*
 * The IXP400 switches its HPET on only with "hpet=force" and from
 * revision 0x82 on; its base, decode and enable then hold it, and a
 * resume writes the base again.
 */
void ixp400_hpet_quirk(struct ktest *t)
{
	struct Case {
		const char *name;
		u8 revision;
		bool force_user;
		u32 want_base;   /* dword 0x14 after the scan */
		u32 want_decode; /* bit 10 of dword 0x64 */
		unsigned long want_address;
		int want_resume;
	};
	static const Case cases[] = {
		{"without hpet=force: nothing written", 0x82, false, 0, 0, 0, 0},
		{"revision 0x81: too old", 0x81, true, 0, 0, 0, 0},
		{"revision 0x82 with hpet=force", 0x82, true, 0xfed00000, 1u << 10, 0xfed00000, 5},
	};
	unsigned long saved_address = hpet_address;
	int saved_user = hpet_force_user;
	for (const Case &c : cases) {
		force_hpet_address = 0;
		force_hpet_resume_type = 0;
		hpet_address = 0;
		hpet_force_user = c.force_user;
		Scan s;
		int f = s.t ? s.t->add(-1, PCI_DEVFN(20, 0), 0x1002, 0x4372, 0x0c050000u | c.revision, 0x80) : -1;
		if (f >= 0) {
			s.t->put(f, 0xac, 0xff, 1);
			s.t->set_wmask(f, 0xac, 0xff);
			s.t->set_wmask(f, 0x70, 0xffffffff);
			s.t->set_wmask(f, 0x64, 0xffffffff);
			s.t->set_wmask(f, 0x14, 0xffffffff);
		}
		bool scanned = f >= 0 && s.scan();
		unsigned long address = force_hpet_address;
		int resume = force_hpet_resume_type;
		u32 resumed_base = 0;
		if (scanned && c.want_resume) {
			s.t->put(f, 0x14, 0, 4);
			force_hpet_resume();
			resumed_base = s.t->get32(f, 0x14);
		}
		force_hpet_address = 0;
		force_hpet_resume_type = 0;
		hpet_address = saved_address;
		hpet_force_user = saved_user;
		KTEST_ASSERT(t, scanned);
		KTEST_CASE_EQ(t, c.name, address, c.want_address);
		KTEST_CASE_EQ(t, c.name, resume, c.want_resume);
		KTEST_CASE_EQ(t, c.name, s.t->get32(f, 0x64) & (1u << 10), c.want_decode);
		if (c.want_resume)
			KTEST_CASE_EQ(t, c.name, resumed_base, c.want_base);
		else
			KTEST_CASE_EQ(t, c.name, s.t->get32(f, 0x14), c.want_base);
		/* The revision is read with its register unlocked, whenever the option allows it. */
		if (c.force_user) {
			KTEST_CASE_EQ(t, c.name, s.t->get32(f, 0xac) & 0x20, 0u);
			KTEST_CASE_EQ(t, c.name, s.t->get32(f, 0x70) & 0x100, 0x100u);
		}
	}
}

/*
 * E7520-class host bridges of early steppings: device 8, shown by bit 1
 * of 0xf4, says whether the chipset balances interrupts itself; then
 * software balancing and affinity changes are switched off.
 */
void e7520_irq_balancing(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 device;
		u8 revision, f4;
		u16 dev8_4c;
		bool want_off;
	};
	static const Case cases[] = {
		{"E7520 rev 9, chipset balancing", 0x3590, 0x09, 0x00, 0, true},
		{"E7320 with device 8 already shown", 0x3592, 0x00, 0x02, 0, true},
		{"E7525 with software balancing allowed", 0x359e, 0x09, 0x00, 1u << 13, false},
		{"E7520 rev 0x0a: untouched", 0x3590, 0x0a, 0x00, 0, false},
	};
	const bool saved_debug = noirqdebug;
	const int saved_affinity = no_irq_affinity;
	for (const Case &c : cases) {
		noirqdebug = false;
		no_irq_affinity = 0;
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = s.t->add(-1, PCI_DEVFN(0, 0), 0x8086, c.device, 0x06000000u | c.revision, 0);
		s.t->put(f, 0xf4, c.f4, 1);
		s.t->set_wmask(f, 0xf4, 0xff);
		int d8 = s.t->add(-1, PCI_DEVFN(8, 0), 0x8086, 0x3599, 0x08800000u, 0);
		s.t->put(d8, 0x4c, c.dev8_4c, 2);
		bool scanned = s.scan();
		if (scanned)
			pci_bus_add_devices(s.root);
		const bool debug_off = noirqdebug, affinity_off = no_irq_affinity;
		noirqdebug = saved_debug;
		no_irq_affinity = saved_affinity;
		KTEST_ASSERT(t, scanned);
		KTEST_CASE_EQ(t, c.name, debug_off, c.want_off);
		KTEST_CASE_EQ(t, c.name, affinity_off, c.want_off);
		/* Device 8 is hidden again unless the firmware showed it. */
		KTEST_CASE_EQ(t, c.name, s.t->get32(f, 0xf4) & 0xff, static_cast<u32>(c.f4));
	}
}

/* AMD northbridge functions take the node their function 0 names, when it is online. */
void amd_northbridge_nodes(struct ktest *t)
{
	/* The node a function ends on, with function 0 of its slot holding node_reg at 0x60. */
	auto node_of = [](u16 device, u32 node_reg) {
		Scan s;
		if (!s.t)
			return -100;
		int f0 = s.t->add(-1, PCI_DEVFN(24, 0), 0x1022, static_cast<u16>(device & 0xff00), 0x06000000u, 0x80);
		s.t->put(f0, 0x60, node_reg, 4);
		s.t->add(-1, PCI_DEVFN(24, 3), 0x1022, device, 0x06000000u, 0);
		if (!s.scan())
			return -100;
		struct pci_dev *fn = s.dev(0, PCI_DEVFN(24, 3));
		if (!fn)
			return -100;
		set_dev_node(&fn->dev, NUMA_NO_NODE);
		pci_bus_add_devices(s.root);
		return dev_to_node(&fn->dev);
	};
	/* Every function of the family 10h, 11h and 15h northbridges; only bits 2:0 name the node. */
	static const u16 ids[] = {0x1100, 0x1101, 0x1102, 0x1103, 0x1200, 0x1201, 0x1202, 0x1203,
				  0x1204, 0x1600, 0x1601, 0x1602, 0x1603, 0x1604, 0x1605};
	for (u16 id : ids)
		KTEST_CASE_EQ(t, "northbridge function on node 0", node_of(id, 0x8), 0);
	/* A function of another kind is left alone. */
	KTEST_EXPECT_EQ(t, node_of(0x1206, 0), NUMA_NO_NODE);
	int offline = -1;
	for (int n = 1; n < 8 && offline < 0; n++)
		if (!node_online(n))
			offline = n;
	if (offline > 0)
		KTEST_CASE_EQ(t, "node register naming an offline node: left", node_of(0x1103, static_cast<u32>(offline)),
			      NUMA_NO_NODE);
}

/* Xeons whose capability register says they recover from poisoned reads turn the safe copies on. */
void xeon_recovery_capability(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 device;
		u32 capid0;
		bool want;
	};
	static const Case cases[] = {
		{"Haswell-EP with recovery", 0x2fc0, 0x10, true},
		{"Ivy Bridge-EP without", 0x0ec3, 0x00, false},
		{"Broadwell-EP with recovery", 0x6fc0, 0x10, true},
		{"Skylake-SP with both bits", 0x2083, 0xc0, true},
		{"Skylake-SP with one bit", 0x2083, 0x80, false},
		{"Skylake-SP with Haswell's bit only", 0x2083, 0x10, false},
	};
	for (const Case &c : cases) {
		const int before = atomic_read(&mcsafe_key.enabled);
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = s.t->add(-1, PCI_DEVFN(30, 0), 0x8086, c.device, 0x08800000u, 0);
		s.t->put(f, 0x84, c.capid0, 4);
		bool scanned = s.scan();
		const int after = atomic_read(&mcsafe_key.enabled);
		for (int i = before; i < after; i++)
			static_key_slow_dec(&mcsafe_key);
		KTEST_ASSERT(t, scanned);
		KTEST_CASE_EQ(t, c.name, after - before, c.want ? 1 : 0);
	}
}

} // namespace

namespace {

/*
 * The chipsets whose PM timer may not latch, met while the bus is
 * enumerated: their early fix-ups warn and slow the timer's reads down.
 * The workaround sticks, so this suite has a boot of its own.
 */
void pm_timer_chipsets(struct ktest *t)
{
	static const struct {
		const char *name;
		u16 vendor, device;
		u8 revision;
		int good;
		const char *warning; /* null: none */
	} cases[] = {
		{ "PIIX4 of a fixed revision", 0x8086, 0x7113, 3, 0, nullptr },
		{ "an unrelated function", 0x8086, 0x7000, 0, 0, nullptr },
		{ "PIIX4 with the timer trusted", 0x8086, 0x7113, 2, 1, nullptr },
		{ "PIIX4 with the defect", 0x8086, 0x7113, 2, 0, "* Found PM-Timer Bug on the chipset." },
		{ "ICH4", 0x8086, 0x24c0, 1, 0, "* The chipset may have PM-Timer Bug." },
		{ "ServerWorks", 0x1166, 0x0009, 0, 0, "* The chipset may have PM-Timer Bug." },
	};
	static char text[4096], dict[64];
	const int saved_good = acpi_pm_good;
	for (const auto &c : cases) {
		acpi_pm_good = c.good;
		const u64 seq = ktest_log::seq_now();
		Scan s;
		int f = s.t ? s.t->add(-1, PCI_DEVFN(7, 0), c.vendor, c.device, 0x06800000u | c.revision, 0) : -1;
		KTEST_CASE_EQ(t, c.name, f >= 0 && s.scan(), true);
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		const bool warned = strstr(text, "PM-Timer Bug") != nullptr;
		KTEST_CASE_EQ(t, c.name, warned, c.warning != nullptr);
		if (c.warning)
			KTEST_CASE_EQ(t, c.name, strstr(text, c.warning) != nullptr, true);
	}
	acpi_pm_good = saved_good;
}

/* Speeds of a bridged bus from its bridge's AGP, PCI-X and PCI Express registers. */
void bridge_bus_speeds(struct ktest *t)
{
	constexpr int CAP = 0x50;
	struct Case {
		const char *name;
		u8 id;
		u32 head, reg1, reg2; /* the capability's dword 0 and two more registers */
		int off1, off2;
		unsigned int want_max, want_cur;
	};
	static const Case cases[] = {
		{"AGP 4x capable, 2x in use", PCI_CAP_ID_AGP, 0, 0x7, 0x2, 4, 8, AGP_4X, AGP_2X},
		{"AGP3 8x capable, 4x in use", PCI_CAP_ID_AGP, 0, 0x8 | 0x2, 0x1, 4, 8, AGP_8X, AGP_4X},
		{"AGP3 reserved rate", 0x0e, 0, 0x8 | 0x4, 0x0, 4, 8, AGP_UNKNOWN, AGP_UNKNOWN},
		{"PCI-X 533 at 133", PCI_CAP_ID_PCIX, 0x8000u | 3u << 6, 0, 0, 4, 8, PCI_SPEED_133MHz_PCIX_533,
		 PCI_SPEED_133MHz_PCIX},
		{"PCI-X 266 at 100/266", PCI_CAP_ID_PCIX, 0x4000u | 10u << 6, 0, 0, 4, 8, PCI_SPEED_133MHz_PCIX_266,
		 PCI_SPEED_100MHz_PCIX_266},
		{"PCI-X ECC at 66 ECC", PCI_CAP_ID_PCIX, 0x0002u | 2u << 12 | 5u << 6, 0, 0, 4, 8,
		 PCI_SPEED_133MHz_PCIX_ECC, PCI_SPEED_66MHz_PCIX_ECC},
		{"PCI-X 133 without ECC", PCI_CAP_ID_PCIX, 0x0002u | 1u << 6, 0, 0, 4, 8, PCI_SPEED_133MHz_PCIX,
		 PCI_SPEED_66MHz_PCIX},
		{"PCI-X 66 only, frequency unknown", PCI_CAP_ID_PCIX, 0, 0, 0, 4, 8, PCI_SPEED_66MHz_PCIX,
		 PCI_SPEED_UNKNOWN},
		{"PCI Express 5 GT/s link at 2.5", PCI_CAP_ID_EXP, PCI_EXP_TYPE_ROOT_PORT << 4 | 2, 0x2, 0x1u << 16,
		 PCI_EXP_LNKCAP, PCI_EXP_LNKSTA - 2, PCIE_SPEED_5_0GT, PCIE_SPEED_2_5GT},
		{"PCI Express unknown speed codes", PCI_CAP_ID_EXP, PCI_EXP_TYPE_ROOT_PORT << 4 | 2, 0x7, 0x4u << 16,
		 PCI_EXP_LNKCAP, PCI_EXP_LNKSTA - 2, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int br = s.t->add_bridge(-1, PCI_DEVFN(2, 0), 0, 1, 1);
		s.t->put(br, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
		s.t->put(br, PCI_CAPABILITY_LIST, CAP, 1);
		s.t->put(br, CAP, c.id | c.head << 16, 4);
		s.t->put(br, CAP + c.off1, c.reg1, 4);
		s.t->put(br, CAP + c.off2, c.reg2, 4);
		KTEST_ASSERT(t, s.scan());
		struct pci_bus *bus = pci_find_bus(FAKE_DOMAIN, 1);
		KTEST_ASSERT(t, bus);
		KTEST_CASE_EQ(t, c.name, static_cast<unsigned int>(bus->max_bus_speed), c.want_max);
		KTEST_CASE_EQ(t, c.name, static_cast<unsigned int>(bus->cur_bus_speed), c.want_cur);
	}
}

/*
 * A device added in a domain with DMA operations of its own gets them: the
 * latest domain added for its number wins, a domain of another number or
 * one taken off the list gives none.
 */
void dma_domains_give_their_operations(struct ktest *t)
{
	static const struct dma_map_ops ops_a = {}, ops_b = {}, ops_c = {};
	struct dma_domain a = { {}, &ops_a, 0x7ff1 }, b = { {}, &ops_b, 0x7ff1 }, c = { {}, &ops_c, 0x7ff2 };
	auto *bus = static_cast<struct pci_bus *>(kzalloc(sizeof(struct pci_bus), GFP_KERNEL));
	auto *pdev = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
	if (!bus || !pdev) {
		kfree(pdev);
		kfree(bus);
		KTEST_ASSERT(t, false);
	}
	bus->domain_nr = 0x7ff1;
	pdev->bus = bus;
	auto ops_after_add = [&]() {
		pdev->dev.archdata.dma_ops = nullptr;
		KTEST_EXPECT_EQ(t, pcibios_add_device(pdev), 0);
		return pdev->dev.archdata.dma_ops;
	};

	KTEST_EXPECT(t, ops_after_add() == nullptr);
	add_dma_domain(&c);
	KTEST_EXPECT(t, ops_after_add() == nullptr);
	add_dma_domain(&a);
	KTEST_EXPECT(t, ops_after_add() == &ops_a);
	add_dma_domain(&b);
	KTEST_EXPECT(t, ops_after_add() == &ops_b);
	del_dma_domain(&b);
	KTEST_EXPECT(t, ops_after_add() == &ops_a);
	bus->domain_nr = 0x7ff2;
	KTEST_EXPECT(t, ops_after_add() == &ops_c);
	del_dma_domain(&c);
	KTEST_EXPECT(t, ops_after_add() == nullptr);
	del_dma_domain(&a);
	bus->domain_nr = 0x7ff1;
	KTEST_EXPECT(t, ops_after_add() == nullptr);
	kfree(pdev);
	kfree(bus);
}

} // namespace

KTEST_SUITE(pci_pm_timer_quirks, KTEST_CASE(pm_timer_chipsets));

namespace {

/*
 * A root port that can show configuration retry status to software is
 * told to at the scan; one that cannot keeps its root control as it was.
 */
void root_port_retry_status_visible(struct ktest *t)
{
	constexpr int CAP = 0x50;
	struct Case {
		const char *name;
		u16 root_cap;
		u16 want_ctl;
	};
	static const Case cases[] = {
		{"retry status visible", PCI_EXP_RTCAP_CRSVIS, PCI_EXP_RTCTL_CRSSVE},
		{"retry status not visible", 0, 0},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int rp = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
		s.t->put(rp, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
		s.t->put(rp, PCI_CAPABILITY_LIST, CAP, 1);
		s.t->put(rp, CAP, static_cast<u32>(PCI_CAP_ID_EXP | (PCI_EXP_TYPE_ROOT_PORT << 4 | 2) << 16), 4);
		s.t->put(rp, CAP + PCI_EXP_RTCAP, c.root_cap, 2);
		s.t->set_wmask(rp, CAP + PCI_EXP_RTCTL, 0x001f);
		s.t->add(rp, PCI_DEVFN(0, 0), 0x1234, 0x0004, 0xff0000, 0);
		KTEST_ASSERT(t, s.scan());
		u16 ctl;
		memcpy(&ctl, &s.t->fn[rp].cfg[CAP + PCI_EXP_RTCTL], 2);
		KTEST_CASE_EQ(t, c.name, ctl, c.want_ctl);
		KTEST_CASE_EQ(t, c.name, s.dev(1, PCI_DEVFN(0, 0)) != nullptr, true);
	}
}


/*
 * What the header set-up takes beyond the BARs: the legacy ports of an
 * IDE channel in compatibility mode, a bridge's subsystem IDs from its
 * capability, decoding turned off for BARs that are not BARs, and the
 * error state a new function starts in.
 */
void setup_by_header(struct ktest *t)
{
	struct IdeCase {
		const char *name;
		u8 progif;
		bool primary, secondary;
	};
	static const IdeCase ide_cases[] = {
		{"both channels in compatibility mode", 0x8a, true, true},
		{"both channels native", 0x8f, false, false},
		{"only the secondary in compatibility mode", 0x8b, false, true},
	};
	static constexpr struct {
		int bar;
		u64 start, end;
	} legacy[] = {{0, 0x1f0, 0x1f7}, {1, 0x3f6, 0x3f6}, {2, 0x170, 0x177}, {3, 0x376, 0x376}};
	for (const IdeCase &c : ide_cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		s.t->add(-1, PCI_DEVFN(1, 0), 0x7e7e, 0x0101, (PCI_CLASS_STORAGE_IDE << 16 | c.progif << 8), 0);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, d);
		for (const auto &l : legacy) {
			const struct resource *r = &d->resource[l.bar];
			const bool want = l.bar < 2 ? c.primary : c.secondary;
			KTEST_CASE_EQ(t, c.name, r->flags == (IORESOURCE_IO | IORESOURCE_PCI_FIXED), want);
			if (want) {
				KTEST_CASE_EQ(t, c.name, r->start, l.start);
				KTEST_CASE_EQ(t, c.name, r->end, l.end);
			}
		}
	}

	Scan s;
	KTEST_ASSERT(t, s.t);
	constexpr int SSVID = 0x50;
	int br = s.t->add_bridge(-1, PCI_DEVFN(2, 0), 0, 1, 1);
	s.t->put(br, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
	s.t->put(br, PCI_CAPABILITY_LIST, SSVID, 1);
	s.t->put(br, SSVID, PCI_CAP_ID_SSVID, 2);
	s.t->put(br, SSVID + PCI_SSVID_VENDOR_ID, 0x1af4, 2);
	s.t->put(br, SSVID + PCI_SSVID_DEVICE_ID, 0x1100, 2);
	/* An Intel function whose BARs hold other registers, left decoding by the firmware. */
	int nc = s.t->add(-1, PCI_DEVFN(3, 0), 0x8086, 0x2fc0, 0x088000 << 8, 0);
	s.t->put(nc, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *bridge = s.dev(0, PCI_DEVFN(2, 0)), *d = s.dev(0, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, bridge && d);
	KTEST_EXPECT_EQ(t, bridge->subsystem_vendor, 0x1af4);
	KTEST_EXPECT_EQ(t, bridge->subsystem_device, 0x1100);
	KTEST_EXPECT(t, d->non_compliant_bars);
	u16 cmd;
	memcpy(&cmd, &s.t->fn[nc].cfg[PCI_COMMAND], 2);
	KTEST_EXPECT_EQ(t, cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER), PCI_COMMAND_MASTER);
	KTEST_EXPECT_EQ(t, d->error_state, static_cast<unsigned int>(pci_channel_io_normal));
}


/*
 * Which port of a PCI Express link is the one nearer the root, from the
 * hierarchy rather than the port type alone (a switch may misreport it),
 * and which ports are hot-plug bridges: only ports that have slot
 * registers at all.
 */
void pcie_link_ends_and_hotplug_ports(struct ktest *t)
{
	constexpr int EXPC = 0x40;
	auto pcie = [](FakeTree *ft, int f, int type, bool slot, u32 sltcap) {
		ft->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
		ft->put(f, PCI_CAPABILITY_LIST, EXPC, 1);
		u32 flags = static_cast<u32>(type << 4 | 2) | (slot ? PCI_EXP_FLAGS_SLOT : 0);
		ft->put(f, EXPC, PCI_CAP_ID_EXP | flags << 16, 4);
		ft->put(f, EXPC + PCI_EXP_SLTCAP, sltcap, 4);
	};
	Scan s;
	KTEST_ASSERT(t, s.t);
	/* Root port 1 -> switch (upstream, downstream) -> endpoint; root port 2 -> a port calling itself downstream. */
	int rp1 = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 3);
	pcie(s.t, rp1, PCI_EXP_TYPE_ROOT_PORT, true, PCI_EXP_SLTCAP_HPC);
	int up = s.t->add_bridge(rp1, PCI_DEVFN(0, 0), 1, 2, 3);
	pcie(s.t, up, PCI_EXP_TYPE_UPSTREAM, true, PCI_EXP_SLTCAP_HPC);
	int down = s.t->add_bridge(up, PCI_DEVFN(0, 0), 2, 3, 3);
	pcie(s.t, down, PCI_EXP_TYPE_DOWNSTREAM, true, PCI_EXP_SLTCAP_HPC);
	int rp2 = s.t->add_bridge(-1, PCI_DEVFN(2, 0), 0, 4, 5);
	pcie(s.t, rp2, PCI_EXP_TYPE_ROOT_PORT, false, 0);
	int wrong = s.t->add_bridge(rp2, PCI_DEVFN(0, 0), 4, 5, 5);
	pcie(s.t, wrong, PCI_EXP_TYPE_DOWNSTREAM, false, 0);
	/* A switch port straight on the root bus has nothing above it. */
	int lone = s.t->add_bridge(-1, PCI_DEVFN(3, 0), 0, 6, 6);
	pcie(s.t, lone, PCI_EXP_TYPE_DOWNSTREAM, false, 0);
	KTEST_ASSERT(t, s.scan());
	struct Want {
		const char *name;
		int bus;
		unsigned int devfn;
		bool link, hotplug;
	};
	static const Want wants[] = {
		{"root port", 0, PCI_DEVFN(1, 0), true, true},
		{"switch upstream port, slot bits ignored", 1, PCI_DEVFN(0, 0), false, false},
		{"switch downstream port", 2, PCI_DEVFN(0, 0), true, true},
		{"root port without a slot", 0, PCI_DEVFN(2, 0), true, false},
		{"downstream port below a root port", 4, PCI_DEVFN(0, 0), false, false},
		{"switch port on the root bus", 0, PCI_DEVFN(3, 0), false, false},
	};
	for (const Want &w : wants) {
		struct pci_dev *d = s.dev(w.bus, w.devfn);
		KTEST_CASE_EQ(t, w.name, d != nullptr, true);
		if (!d)
			continue;
		KTEST_CASE_EQ(t, w.name, d->has_secondary_link, w.link);
		KTEST_CASE_EQ(t, w.name, d->is_hotplug_bridge, w.hotplug);
	}
}

/* A function's DMA aliases go with it when its last reference is dropped. */
void released_function_frees_its_aliases(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	KTEST_ASSERT(t, s.scan());
	constexpr int RUNS = 1000;
	const size_t mask_size = BITS_TO_LONGS(256) * sizeof(long);
	const unsigned long before = ktest_mm::live_kmalloc_objects(mask_size);
	for (int i = 0; i < RUNS; i++) {
		struct pci_dev *d = pci_alloc_dev(s.root);
		KTEST_ASSERT(t, d);
		/* As a quirk's alias leaves it. */
		d->dma_alias_mask = static_cast<unsigned long *>(kcalloc(BITS_TO_LONGS(256), sizeof(long), GFP_KERNEL));
		put_device(&d->dev);
	}
	/* Other users of the cache may hold a few meanwhile; a mask kept per function shows as a thousand. */
	const unsigned long after = ktest_mm::live_kmalloc_objects(mask_size);
	KTEST_EXPECT(t, after < before + RUNS / 2);
}

/* Every alias of the 256 a function may have is walked, the last devfn (31.7) included. */
void dma_aliases_at_both_ends(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = pci_alloc_dev(s.root);
	KTEST_ASSERT(t, d);
	d->devfn = PCI_DEVFN(3, 0);
	pci_add_dma_alias(d, PCI_DEVFN(0, 0));
	pci_add_dma_alias(d, PCI_DEVFN(31, 7));
	KTEST_ASSERT(t, d->dma_alias_mask);
	u16 aliases[8] = {};
	pci_for_each_dma_alias(d, collect_alias, aliases);
	const u16 bus = static_cast<u16>(s.root->number << 8);
	KTEST_EXPECT_EQ(t, aliases[0], 3);
	KTEST_EXPECT_EQ(t, aliases[1], bus | PCI_DEVFN(3, 0));
	KTEST_EXPECT_EQ(t, aliases[2], bus | PCI_DEVFN(0, 0));
	KTEST_EXPECT_EQ(t, aliases[3], bus | PCI_DEVFN(31, 7));
	put_device(&d->dev);
}

/* Bus 0 as a sanity check finds it: one function of the given class and vendor, or reads that fail. */
struct SanityBus {
	int devfn; /* -1: no function */
	u16 class_, vendor;
	bool reads_fail; /* failing reads still leave the known values behind */
};
constinit SanityBus sanity_bus;

int sanity_read(unsigned int, unsigned int bus, unsigned int devfn, int reg, int, u32 *value)
{
	const bool here = bus == 0 && static_cast<int>(devfn) == sanity_bus.devfn;
	if (sanity_bus.reads_fail) {
		*value = reg == PCI_CLASS_DEVICE ? PCI_CLASS_BRIDGE_HOST : 0x8086;
		return -EINVAL;
	}
	if (!here)
		*value = 0xffff;
	else
		*value = reg == PCI_CLASS_DEVICE ? sanity_bus.class_ : reg == PCI_VENDOR_ID ? sanity_bus.vendor : 0;
	return 0;
}

int sanity_write(unsigned int, unsigned int, unsigned int, int, int, u32)
{
	return 0;
}

constinit const struct pci_raw_ops sanity_ops = {.read = sanity_read, .write = sanity_write};

/*
 * Whether a port mechanism that answers is believed: firmware dated
 * after 2000 is, "pci=nochecks" is, and otherwise only a host bridge, a
 * display, or an Intel or Compaq function on bus 0 makes it so.
 */
void mechanism_sanity_check(struct ktest *t)
{
	struct Case {
		const char *name;
		const char *bios_date; /* null: no date known */
		bool nochecks;
		SanityBus bus;
		bool want;
	};
	static const Case cases[] = {
		{"no date, host bridge", nullptr, false, {0x00, 0x0600, 0x1234, false}, true},
		{"no date, display at the last devfn", nullptr, false, {0xff, 0x0300, 0x1234, false}, true},
		{"no date, Intel function", nullptr, false, {0x10, 0x0200, 0x8086, false}, true},
		{"no date, Compaq function", nullptr, false, {0x10, 0x0200, 0x0e11, false}, true},
		{"no date, only other functions", nullptr, false, {0x08, 0x0200, 0x1234, false}, false},
		{"no date, failed reads not believed", nullptr, false, {-1, 0, 0, true}, false},
		{"firmware of 2000, nothing known", "12/31/2000", false, {0x08, 0x0200, 0x1234, false}, false},
		{"firmware of 00, nothing known", "06/15/00", false, {0x08, 0x0200, 0x1234, false}, false},
		{"firmware of 2000, host bridge", "12/31/2000", false, {0x00, 0x0600, 0x1234, false}, true},
		{"firmware of 2001, nothing known", "01/01/2001", false, {0x08, 0x0200, 0x1234, false}, true},
		{"firmware of 01, reads fail", "03/04/01", false, {-1, 0, 0, true}, true},
		{"undated firmware, nothing known", "", false, {0x08, 0x0200, 0x1234, false}, false},
		{"pci=nochecks, nothing known", nullptr, true, {-1, 0, 0, true}, true},
	};
	const unsigned int saved_probe = pci_probe;
	for (const Case &c : cases) {
		const char *fields[DMI_STRING_MAX] = {};
		fields[DMI_BIOS_DATE] = c.bios_date;
		dmi_made_up_machine(fields);
		sanity_bus = c.bus;
		pci_probe = c.nochecks ? saved_probe | PCI_NO_CHECKS : saved_probe & ~PCI_NO_CHECKS;
		const bool got = pci_sanity_check(&sanity_ops);
		pci_probe = saved_probe;
		KTEST_CASE_EQ(t, c.name, got, c.want);
	}
	dmi_made_up_restore();
}

/*
 * The port mechanisms on this machine's host bridge (00:00.0): each width
 * reads its data port as the containing dword shows; out-of-range
 * requests are refused with all ones; type 1 puts the extended register
 * bits into the address; type 2 cannot reach slots 16 and above.
 */
void port_mechanisms(struct ktest *t)
{
	if (raw_pci_ops != &pci_direct_conf1)
		KTEST_SKIP(t, "this machine's configuration space is not reached through type 1");
	const struct pci_raw_ops *c1 = &pci_direct_conf1, *c2 = &pci_direct_conf2;
	u32 dw[4];
	for (int i = 0; i < 4; i++)
		KTEST_ASSERT(t, c1->read(0, 0, 0, 4 * i, 4, &dw[i]) == 0);
	KTEST_ASSERT(t, (dw[0] & 0xffff) != 0xffff);
	enum Want { AS_DWORD, ALL_ONES, UNTOUCHED };
	struct Case {
		const char *name;
		const struct pci_raw_ops *ops;
		unsigned int seg, bus, devfn;
		int reg, len, want_ret;
		Want want;
	};
	const Case cases[] = {
		{"type 1 byte at 0x0e", c1, 0, 0, 0, 0x0e, 1, 0, AS_DWORD},
		{"type 1 byte at 0x01", c1, 0, 0, 0, 0x01, 1, 0, AS_DWORD},
		{"type 1 word at 0x0e", c1, 0, 0, 0, 0x0e, 2, 0, AS_DWORD},
		{"type 1 word at 0x0c", c1, 0, 0, 0, 0x0c, 2, 0, AS_DWORD},
		{"type 1 word at 0x02", c1, 0, 0, 0, 0x02, 2, 0, AS_DWORD},
		{"type 1 dword at 0x08", c1, 0, 0, 0, 0x08, 4, 0, AS_DWORD},
		{"type 1 length 3 reads nothing", c1, 0, 0, 0, 0x00, 3, 0, UNTOUCHED},
		{"type 1 register 0x1000", c1, 0, 0, 0, 0x1000, 4, -EINVAL, ALL_ONES},
		{"type 1 segment 1", c1, 1, 0, 0, 0x00, 4, -EINVAL, ALL_ONES},
		{"type 1 bus 256", c1, 0, 256, 0, 0x00, 4, -EINVAL, ALL_ONES},
		{"type 1 devfn 256", c1, 0, 0, 256, 0x00, 4, -EINVAL, ALL_ONES},
		{"type 2 slot 16", c2, 0, 0, 0x80, 0x00, 4, PCIBIOS_DEVICE_NOT_FOUND, UNTOUCHED},
		{"type 2 slot 31", c2, 0, 0, 0xff, 0x00, 2, PCIBIOS_DEVICE_NOT_FOUND, UNTOUCHED},
		{"type 2 register 256", c2, 0, 0, 0, 0x100, 4, -EINVAL, ALL_ONES},
		{"type 2 bus 256", c2, 0, 256, 0, 0x00, 4, -EINVAL, ALL_ONES},
	};
	for (const Case &c : cases) {
		u32 v = 0x5a5a5a5a;
		KTEST_CASE_EQ(t, c.name, c.ops->read(c.seg, c.bus, c.devfn, c.reg, c.len, &v), c.want_ret);
		u32 want = 0x5a5a5a5a;
		if (c.want == ALL_ONES)
			want = ~0U;
		else if (c.want == AS_DWORD)
			want = (dw[c.reg >> 2] >> (8 * (c.reg & 3))) & (c.len == 4 ? ~0U : (1U << (8 * c.len)) - 1);
		KTEST_CASE_EQ(t, c.name, v, want);
	}
	/*
	 * The address a type 1 access leaves at 0xCF8. Another processor's
	 * access may come between the read and the look, so a few tries.
	 */
	struct Address {
		unsigned int bus, devfn;
		int reg;
		u32 want;
	};
	static const Address addresses[] = {
		{0, 0, 0x0e, 0x8000000c},
		{0, 0x0a, 0x10c, 0x81000a0c},
		{3, 0xff, 0xffd, 0x8f03fffc},
	};
	for (const Address &a : addresses) {
		u32 latched = 0;
		for (int tries = 0; tries < 20 && latched != a.want; tries++) {
			u32 v;
			unsigned long flags;
			local_irq_save(flags);
			c1->read(0, a.bus, a.devfn, a.reg, 1, &v);
			latched = inl(0xcf8);
			local_irq_restore(flags);
		}
		KTEST_CASE_EQ(t, "type 1 address", latched, a.want);
	}
}

/*
 * The early register dump of the host bridge (00:00.0): a head line, then
 * sixteen lines of sixteen bytes each, lowest first, after their offset.
 */
void early_register_dump(struct ktest *t)
{
	if (raw_pci_ops != &pci_direct_conf1 || !early_pci_allowed())
		KTEST_SKIP(t, "no type 1 early access on this machine");
	u32 dw[64];
	for (int i = 0; i < 64; i++)
		KTEST_ASSERT(t, pci_direct_conf1.read(0, 0, 0, 4 * i, 4, &dw[i]) == 0);
	static char text[8192], dict[64];
	u64 seq = ktest_log::seq_now();
	early_dump_pci_device(0, 0, 0);
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	/* The log may cut the dump into records anywhere: line ends are left out of the comparison. */
	size_t len = 0;
	for (const char *p = text; *p; p++)
		if (*p != '\n')
			text[len++] = *p;
	text[len] = '\0';
	KTEST_EXPECT(t, strstr(text, "pci 0000:00:00.0 config space:  00:") != nullptr);
	for (int off = 0; off < 256; off += 16) {
		char line[80];
		int n = snprintf(line, sizeof(line), "  %02x:", off);
		for (int b = 0; b < 16; b++)
			n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), " %02x",
				      (dw[(off + b) / 4] >> (8 * ((off + b) & 3))) & 0xff);
		KTEST_CASE_EQ(t, line, strstr(text, line) != nullptr, true);
	}
}

/* A host bridge whose registers are memory: map_bus points into one buffer for devfn 0, nowhere else. */
struct MemSpace {
	u32 regs[64];
};
MemSpace *mem_space;

void *mem_map_bus(struct pci_bus *, unsigned int devfn, int where)
{
	return devfn == 0 ? reinterpret_cast<u8 *>(mem_space->regs) + where : nullptr;
}

/*
 * The generic accessors of memory-mapped host bridges: the plain ones
 * access the register's own width; the 32-bit ones read the containing
 * dword and shift, and write narrower values by read-modify-write.
 * Absent functions read all ones and are "device not found".
 */
void generic_accessors(struct ktest *t)
{
	struct Case {
		const char *name;
		bool read, wide; /* wide: the 32-bit forms */
		unsigned int devfn;
		int where, size;
		u32 val;
		int want_ret;
		u32 want; /* read: the value; write: the dword at 0x04 afterwards */
	};
	static const Case cases[] = {
		{"32-bit word at 0x06", true, true, 0, 0x06, 2, 0, 0, 0x1122},
		{"32-bit byte at 0x07", true, true, 0, 0x07, 1, 0, 0, 0x11},
		{"32-bit byte at 0x05", true, true, 0, 0x05, 1, 0, 0, 0x33},
		{"32-bit dword at 0x04", true, true, 0, 0x04, 4, 0, 0, 0x11223344},
		{"32-bit read, absent function", true, true, 8, 0x04, 2, 0, PCIBIOS_DEVICE_NOT_FOUND, 0xffffffff},
		{"plain word at 0x06", true, false, 0, 0x06, 2, 0, 0, 0x1122},
		{"plain byte at 0x04", true, false, 0, 0x04, 1, 0, 0, 0x44},
		{"plain read, absent function", true, false, 8, 0x04, 4, 0, PCIBIOS_DEVICE_NOT_FOUND, 0xffffffff},
		{"32-bit byte write at 0x05", false, true, 0, 0x05, 1, 0xab, 0, 0x1122ab44},
		{"32-bit word write at 0x06", false, true, 0, 0x06, 2, 0xbeef, 0, 0xbeef3344},
		{"32-bit dword write", false, true, 0, 0x04, 4, 0xcafef00d, 0, 0xcafef00d},
		{"32-bit write, absent function", false, true, 8, 0x04, 4, 0, PCIBIOS_DEVICE_NOT_FOUND, 0x11223344},
		{"plain byte write at 0x06", false, false, 0, 0x06, 1, 0x77, 0, 0x11773344},
		{"plain word write at 0x04", false, false, 0, 0x04, 2, 0x9988, 0, 0x11229988},
		{"plain write, absent function", false, false, 8, 0x04, 1, 0, PCIBIOS_DEVICE_NOT_FOUND, 0x11223344},
	};
	mem_space = static_cast<MemSpace *>(kzalloc(sizeof(MemSpace), GFP_KERNEL));
	auto *bus = static_cast<struct pci_bus *>(kzalloc(sizeof(struct pci_bus), GFP_KERNEL));
	struct pci_ops ops = {.map_bus = mem_map_bus};
	if (!mem_space || !bus) {
		kfree(mem_space);
		kfree(bus);
		KTEST_ASSERT(t, false);
	}
	bus->ops = &ops;
	for (const Case &c : cases) {
		mem_space->regs[1] = 0x11223344;
		if (c.read) {
			u32 v = 0x5a5a5a5a;
			int ret = c.wide ? pci_generic_config_read32(bus, c.devfn, c.where, c.size, &v)
					 : pci_generic_config_read(bus, c.devfn, c.where, c.size, &v);
			KTEST_CASE_EQ(t, c.name, ret, c.want_ret);
			KTEST_CASE_EQ(t, c.name, v, c.want);
		} else {
			int ret = c.wide ? pci_generic_config_write32(bus, c.devfn, c.where, c.size, c.val)
					 : pci_generic_config_write(bus, c.devfn, c.where, c.size, c.val);
			KTEST_CASE_EQ(t, c.name, ret, c.want_ret);
			KTEST_CASE_EQ(t, c.name, mem_space->regs[1], c.want);
		}
	}
	kfree(bus);
	kfree(mem_space);
	mem_space = nullptr;
}

/* An access made on a thread of its own while the device may be blocked. */
struct BlockedAccess {
	struct pci_dev *dev;
	bool reset; /* a second reset's block rather than a user read */
	int ret;
	u32 value;
	struct completion started, done;
};

int blocked_access_fn(void *arg)
{
	auto *b = static_cast<BlockedAccess *>(arg);
	complete(&b->started);
	if (b->reset) {
		pci_cfg_access_lock(b->dev);
		b->ret = 0;
	} else {
		b->ret = pci_user_read_config_dword(b->dev, 0x3c, &b->value);
	}
	complete(&b->done);
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

/*
 * A reset keeps user accesses away: while the device is blocked a user
 * read, or a second reset's block, sleeps and goes on once the block is
 * lifted; a try fails at once; the kernel's own accessors are not held.
 */
void user_access_blocked_by_reset(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int f = s.t->add(-1, PCI_DEVFN(7, 0), 0x1234, 0x0007, 0xff0000, 0);
	s.t->put(f, 0x3c, 0x11223344, 4);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(7, 0));
	KTEST_ASSERT(t, d && !d->block_cfg_access);
	static const bool kinds[] = {false, true};
	for (bool reset : kinds) {
		const char *name = reset ? "second reset" : "user read";
		pci_cfg_access_lock(d);
		KTEST_CASE_EQ(t, name, pci_cfg_access_trylock(d), false);
		u32 v = 0;
		KTEST_CASE_EQ(t, name, pci_read_config_dword(d, 0x3c, &v), 0);
		KTEST_CASE_EQ(t, name, v, 0x11223344u);
		auto *b = static_cast<BlockedAccess *>(kzalloc(sizeof(BlockedAccess), GFP_KERNEL));
		KTEST_ASSERT(t, b);
		b->dev = d;
		b->reset = reset;
		b->ret = 1;
		init_completion(&b->started);
		init_completion(&b->done);
		struct task_struct *tsk = kthread_run(blocked_access_fn, b, "cfg_blocked");
		KTEST_ASSERT(t, !IS_ERR(tsk));
		wait_for_completion(&b->started);
		/* It must go to sleep on the block and stay asleep until the block is lifted. */
		for (int i = 0; i < 100 && tsk->state != TASK_UNINTERRUPTIBLE; i++)
			msleep(10);
		KTEST_CASE_EQ(t, name, tsk->state, static_cast<long>(TASK_UNINTERRUPTIBLE));
		msleep(50);
		KTEST_CASE_EQ(t, name, completion_done(&b->done), false);
		pci_cfg_access_unlock(d);
		KTEST_CASE_EQ(t, name, wait_for_completion_timeout(&b->done, 5 * HZ) != 0, true);
		KTEST_CASE_EQ(t, name, b->ret, 0);
		if (reset) {
			/* The second reset holds the block now. */
			KTEST_CASE_EQ(t, name, static_cast<bool>(d->block_cfg_access), true);
			KTEST_CASE_EQ(t, name, pci_cfg_access_trylock(d), false);
			pci_cfg_access_unlock(d);
		} else {
			KTEST_CASE_EQ(t, name, b->value, 0x11223344u);
		}
		kthread_stop(tsk);
		kfree(b);
		KTEST_CASE_EQ(t, name, static_cast<bool>(d->block_cfg_access), false);
	}
	/* Unblocked: a try takes the block at once; once it is lifted user reads go straight through. */
	KTEST_EXPECT_EQ(t, pci_cfg_access_trylock(d), true);
	KTEST_EXPECT_EQ(t, static_cast<bool>(d->block_cfg_access), true);
	pci_cfg_access_unlock(d);
	u32 v = 0;
	KTEST_EXPECT_EQ(t, pci_user_read_config_dword(d, 0x3c, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x11223344u);
}

/* The runtime references a user access found held on the device and its parent. */
struct HeldSeen {
	struct pci_dev *dev;
	int f;
	int usage, parent_usage;
	int accesses;
};

void note_held(FakeTree *t, int f)
{
	auto *h = static_cast<HeldSeen *>(t->hook_data);
	if (!h || !h->dev || f != h->f)
		return;
	h->usage = atomic_read(&h->dev->dev.power.usage_count);
	h->parent_usage = atomic_read(&h->dev->dev.parent->power.usage_count);
	h->accesses++;
}

void note_held_read(FakeTree *t, int f, int, int)
{
	note_held(t, f);
}

void note_held_write(FakeTree *t, int f, int, int, u32)
{
	note_held(t, f);
}

/*
 * Reads and writes of the "config" and /proc/bus/pci files keep the
 * device and its parent awake while they reach the device: a suspended
 * bridge or a function in D3cold would answer all ones.
 */
void user_copy_holds_the_device_awake(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int f = s.t->add(-1, PCI_DEVFN(8, 0), 0x1234, 0x0008, 0xff0000, 0);
	s.t->put(f, 0x3c, 0x11223344, 4);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(8, 0));
	KTEST_ASSERT(t, d && d->dev.parent);
	HeldSeen h = {d, f, 0, 0, 0};
	s.t->hook_data = &h;
	s.t->on_read = note_held_read;
	s.t->on_write = note_held_write;
	int usage = atomic_read(&d->dev.power.usage_count);
	int parent_usage = atomic_read(&d->dev.parent->power.usage_count);
	char buf[8];
	static const bool kinds[] = {false, true};
	for (bool write : kinds) {
		const char *name = write ? "write" : "read";
		h.accesses = 0;
		memset(buf, 0x5a, sizeof(buf));
		KTEST_CASE_EQ(t, name, pci_config_copy(d, buf, 0x3c, 3, PCI_CFG_SPACE_SIZE, write), 3);
		KTEST_CASE_EQ(t, name, h.accesses, 2); /* a word and a byte */
		KTEST_CASE_EQ(t, name, h.usage, usage + 1);
		KTEST_CASE_EQ(t, name, h.parent_usage, parent_usage + 1);
		KTEST_CASE_EQ(t, name, atomic_read(&d->dev.power.usage_count), usage);
		KTEST_CASE_EQ(t, name, atomic_read(&d->dev.parent->power.usage_count), parent_usage);
	}
	/* Nothing to move: the device is not touched. */
	h.accesses = 0;
	KTEST_EXPECT_EQ(t, pci_config_copy(d, buf, PCI_CFG_SPACE_SIZE, 4, PCI_CFG_SPACE_SIZE, false), 0);
	KTEST_EXPECT_EQ(t, h.accesses, 0);
	s.t->on_read = nullptr;
	s.t->on_write = nullptr;
	s.t->hook_data = nullptr;
}

} // namespace

KTEST_SUITE(pci_config,
	KTEST_CASE(setup_by_header),
	KTEST_CASE(pcie_link_ends_and_hotplug_ports),
	KTEST_CASE(bars_of_every_shape),
	KTEST_CASE(capability_lists_end),
	KTEST_CASE(extended_capability_lists_end),
	KTEST_CASE(bridge_windows_read),
	KTEST_CASE(config_space_sizes),
	KTEST_CASE(bridge_bus_numbers),
	KTEST_CASE(bridge_chain_runs_out_of_numbers),
	KTEST_CASE(bridge_chain_deeper_than_the_limit),
	KTEST_CASE(known_buses_nest_no_deeper_than_a_chain),
	KTEST_CASE(bad_headers),
	KTEST_CASE(absent_functions_and_alignment),
	KTEST_CASE(enable_behind_bridges),
	KTEST_CASE(parent_windows),
	KTEST_CASE(enable_count_races),
	KTEST_CASE(intx_check_and_mask),
	KTEST_CASE(port_error_votes),
	KTEST_CASE(port_service_interrupts),
	KTEST_CASE(service_driver_references),
	KTEST_CASE(fixup_phases),
	KTEST_CASE(device_quirks),
	KTEST_CASE(power_transitions),
	KTEST_CASE(power_up_restores_bars),
	KTEST_CASE(pme_poll_entries),
	KTEST_CASE(target_states),
	KTEST_CASE(rom_image_sizes),
	KTEST_CASE(acs_answers),
	KTEST_CASE(acs_by_port_type_and_aliases),
	KTEST_CASE(chipset_hpet_quirks),
	KTEST_CASE(ixp400_hpet_quirk),
	KTEST_CASE(hpet_resume_after_bridge_removal),
	KTEST_CASE(e7520_irq_balancing),
	KTEST_CASE(amd_northbridge_nodes),
	KTEST_CASE(xeon_recovery_capability),
	KTEST_CASE(bridge_bus_speeds),
	KTEST_CASE(dma_domains_give_their_operations),
	KTEST_CASE(user_copy_holds_the_device_awake),
	KTEST_CASE(root_port_retry_status_visible),
	KTEST_CASE(released_function_frees_its_aliases),
	KTEST_CASE(dma_aliases_at_both_ends),
	KTEST_CASE(mechanism_sanity_check),
	KTEST_CASE(port_mechanisms),
	KTEST_CASE(early_register_dump),
	KTEST_CASE(generic_accessors),
	KTEST_CASE(user_access_blocked_by_reset));
