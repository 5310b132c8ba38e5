/*
 * Look-ups and allocation over a bus hierarchy, on made-up functions:
 * the root port above a device, the highest bus number, the host bridge,
 * the BAR holding a range, where the allocator places 64-bit and 32-bit
 * memory, and the pin an interrupt arrives on at the root bus.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/dmi.h>
#include "dmi_made_up.h"
#include <varno/notifier.h>
#include <varno/string.h>
#include <varno/kref.h>
#include <asm/io.h>
#include <asm/e820.h>
#include "../../drivers/pci/pci.h"
#include "fake_pci_tree_ktest.h"
#include "ktest_log.h"

namespace {

constexpr int EXP = 0x40;

void set_pcie(FakeTree *t, int f, int type)
{
	t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
	t->put(f, PCI_CAPABILITY_LIST, EXP, 1);
	t->put(f, EXP, static_cast<u32>(PCI_CAP_ID_EXP | (type << 4 | 2) << 16), 4);
}

void hierarchy_lookups(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	/* A root port leading to bus 1 with an endpoint; a plain PCI bridge leading to bus 2 with a device. */
	int rp = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
	set_pcie(s.t, rp, PCI_EXP_TYPE_ROOT_PORT);
	int ep = s.t->add(rp, PCI_DEVFN(0, 0), 0x1234, 0xbee9, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	set_pcie(s.t, ep, PCI_EXP_TYPE_ENDPOINT);
	s.t->bar(ep, PCI_BASE_ADDRESS_0, 0xfe000000, 0xfffff000);
	int pb = s.t->add_bridge(-1, PCI_DEVFN(2, 0), 0, 2, 2);
	s.t->add(pb, PCI_DEVFN(0, 0), 0x1234, 0xbee9, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *port = s.dev(0, PCI_DEVFN(1, 0)), *e = s.dev(1, PCI_DEVFN(0, 0));
	struct pci_dev *conv = s.dev(2, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, port && e && conv);
	KTEST_EXPECT(t, pci_find_pcie_root_port(e) == port);
	KTEST_EXPECT(t, pci_find_pcie_root_port(conv) == nullptr);
	KTEST_EXPECT(t, pci_find_pcie_root_port(port) == nullptr);
	KTEST_EXPECT_EQ(t, static_cast<int>(pci_bus_max_busnr(s.root)), 2);
	struct pci_host_bridge *hb = pci_find_host_bridge(e->bus);
	KTEST_EXPECT(t, hb != nullptr && hb->bus == s.root);

	/* The BAR holding a range, none for a range outside or spilling over. */
	struct resource inside = {};
	inside.start = e->resource[0].start + 0x10;
	inside.end = inside.start + 0xf;
	inside.flags = IORESOURCE_MEM;
	KTEST_EXPECT(t, pci_find_resource(e, &inside) == &e->resource[0]);
	struct resource spill = inside;
	spill.end = e->resource[0].end + 1;
	KTEST_EXPECT(t, pci_find_resource(e, &spill) == nullptr);
}

unsigned int refs(struct pci_dev *d)
{
	return kref_read(&d->dev.kobj.kref);
}

/* Devices of the made-up domain a lookup visits, in order, each once, with no reference left behind. */
void device_search(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	constexpr u16 V = 0x7e7e;
	struct Fn {
		unsigned int devfn;
		u16 device, ssv, ssd;
		u32 class_;
	};
	static const Fn fns[] = {
		/* Classes no driver binds: 0xff is "unassigned". */
		{PCI_DEVFN(1, 0), 0x0001, 0x1af4, 0x0010, 0xff0030},
		{PCI_DEVFN(2, 0), 0x0001, 0x1af4, 0x0020, 0xff0020},
		{PCI_DEVFN(3, 0), 0x0002, 0x1af4, 0x0010, 0xff0030},
		{PCI_DEVFN(4, 0), 0x0001, 0x8086, 0x0010, 0xfe0000},
	};
	for (const Fn &f : fns) {
		int i = s.t->add(-1, f.devfn, V, f.device, f.class_ << 8, PCI_HEADER_TYPE_NORMAL);
		s.t->put(i, PCI_SUBSYSTEM_VENDOR_ID, f.ssv, 2);
		s.t->put(i, PCI_SUBSYSTEM_ID, f.ssd, 2);
	}
	KTEST_ASSERT(t, s.scan());
	pci_bus_add_devices(s.root);
	unsigned int before[4];
	for (int i = 0; i < 4; i++) {
		struct pci_dev *d = s.dev(0, fns[i].devfn);
		KTEST_ASSERT(t, d);
		before[i] = refs(d);
	}
	struct Case {
		const char *name;
		int kind; /* 0 device, 1 subsystem, 2 class */
		unsigned int a, b, c, d;
		unsigned int want; /* bit i: fns[i] found */
	};
	static const Case cases[] = {
		{"device 1 of the vendor, any subsystem", 0, V, 0x0001, 0, 0, 0xb},
		{"any device of the vendor", 0, V, PCI_ANY_ID, 0, 0, 0xf},
		{"subsystem 1af4:0010", 1, V, PCI_ANY_ID, 0x1af4, 0x0010, 0x5},
		{"device 1, subsystem any:0010", 1, V, 0x0001, PCI_ANY_ID, 0x0010, 0x9},
		{"subsystem of nobody", 1, V, PCI_ANY_ID, 0x1234, 0x5678, 0},
		{"class with its interface exactly", 2, 0xff0030, 0, 0, 0, 0x5},
		{"class without the interface finds none", 2, 0xff0000, 0, 0, 0, 0},
	};
	for (const Case &c : cases) {
		unsigned int seen = 0, dup = 0;
		struct pci_dev *d = nullptr;
		for (;;) {
			if (c.kind == 0)
				d = pci_get_device(c.a, c.b, d);
			else if (c.kind == 1)
				d = pci_get_subsys(c.a, c.b, c.c, c.d, d);
			else
				d = pci_get_class(c.a, d);
			if (!d)
				break;
			if (pci_domain_nr(d->bus) != FAKE_DOMAIN)
				continue;
			for (int i = 0; i < 4; i++)
				if (d->devfn == fns[i].devfn) {
					dup |= seen & (1u << i);
					seen |= 1u << i;
				}
		}
		KTEST_CASE_EQ(t, c.name, seen, c.want);
		KTEST_CASE_EQ(t, c.name, dup, 0u);
	}
	for (int i = 0; i < 4; i++)
		KTEST_CASE_EQ(t, "references after the walks", refs(s.dev(0, fns[i].devfn)), before[i]);

	/* A failed attach leaves the device to the next pass over its bus, which must not list it twice. */
	struct pci_dev *retried = s.dev(0, fns[0].devfn);
	pci_proc_detach_device(retried);
	pci_remove_sysfs_dev_files(retried);
	retried->is_added = false;
	pci_bus_add_devices(s.root);
	KTEST_EXPECT(t, retried->is_added);
	unsigned int listed = 0, twice = 0;
	for (struct pci_dev *d = pci_get_device(V, PCI_ANY_ID, nullptr); d; d = pci_get_device(V, PCI_ANY_ID, d))
		for (int i = 0; i < 4; i++)
			if (pci_domain_nr(d->bus) == FAKE_DOMAIN && d->devfn == fns[i].devfn) {
				twice |= listed & (1u << i);
				listed |= 1u << i;
			}
	KTEST_EXPECT_EQ(t, listed, 0xfu);
	KTEST_EXPECT_EQ(t, twice, 0u);

	/* Presence over a table, ended only by a record of vendor, subvendor and class mask all 0. */
	struct PCase {
		const char *name;
		struct pci_device_id ids[3];
		int want;
	};
	const PCase pcases[] = {
		{"by IDs", {{V, 0x0002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}}, 1},
		{"a record of vendor 0 with a class mask does not end the table",
		 {{0, 0, PCI_ANY_ID, PCI_ANY_ID, 0xff0020, 0xffffff, 0}, {V, 0x0002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}}, 1},
		{"by class under a mask", {{PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0xfe0000, 0xff0000, 0}, {}}, 1},
		{"second record matches", {{V, 0x0099, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {V, 0x0001, 0x8086, PCI_ANY_ID, 0, 0, 0}, {}}, 1},
		{"none matches", {{V, 0x0099, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}}, 0},
		{"empty table", {{}}, 0},
	};
	for (const PCase &c : pcases)
		KTEST_CASE_EQ(t, c.name, pci_dev_present(c.ids), c.want);
	for (int i = 0; i < 4; i++)
		KTEST_CASE_EQ(t, "references after presence", refs(s.dev(0, fns[i].devfn)), before[i]);

	/* The made-up root bus is among the root buses, each visited once; a bus reference comes back. */
	int hits = 0;
	for (struct pci_bus *b = pci_find_next_bus(nullptr); b; b = pci_find_next_bus(b))
		hits += b == s.root;
	KTEST_EXPECT_EQ(t, hits, 1);
	unsigned int bus_refs = kref_read(&s.root->dev.kobj.kref);
	KTEST_EXPECT(t, pci_bus_get(s.root) == s.root);
	KTEST_EXPECT_EQ(t, kref_read(&s.root->dev.kobj.kref), bus_refs + 1);
	pci_bus_put(s.root);
	KTEST_EXPECT_EQ(t, kref_read(&s.root->dev.kobj.kref), bus_refs);
	KTEST_EXPECT(t, pci_bus_get(nullptr) == nullptr);
	pci_bus_put(nullptr);
}

/*
 * A memory window the processor sees 2 GiB above the bus: BARs are read
 * and written as bus addresses, resources hold processor addresses.
 */
void bus_addresses_through_window_offset(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	s.mem.start = 0x100000000ULL;
	s.mem.end = 0x17fffffffULL;
	s.mem_offset = 0x80000000ULL; /* bus [0x80000000-0xffffffff] */
	int f = s.t->add(-1, PCI_DEVFN(1, 0), 0x7e7e, 0x0003, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->bar(f, PCI_BASE_ADDRESS_0, 0x80010000, 0xffff0000);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, d);
	KTEST_EXPECT_EQ(t, d->resource[0].start, 0x100010000ULL);
	KTEST_EXPECT_EQ(t, d->resource[0].end, 0x10001ffffULL);
	KTEST_EXPECT_EQ(t, d->resource[0].flags & IORESOURCE_UNSET, 0ul);

	struct Case {
		const char *name;
		unsigned long flags;
		u64 start, end, bus_start;
	};
	static const Case cases[] = {
		{"inside the window: offset taken off", IORESOURCE_MEM, 0x100020000ULL, 0x100020fffULL, 0x80020000ULL},
		{"outside every window: unchanged", IORESOURCE_MEM, 0x200000000ULL, 0x200000fffULL, 0x200000000ULL},
		{"spilling over the end: unchanged", IORESOURCE_MEM, 0x17ffff000ULL, 0x180000fffULL, 0x17ffff000ULL},
		{"unset: unchanged", IORESOURCE_MEM | IORESOURCE_UNSET, 0x100020000ULL, 0x100020fffULL, 0x100020000ULL},
		{"I/O never uses the memory offset", IORESOURCE_IO, 0x10100, 0x101ff, 0x10100},
	};
	for (const Case &c : cases) {
		struct resource r = {};
		r.start = c.start;
		r.end = c.end;
		r.flags = c.flags;
		struct pci_bus_region region;
		pcibios_resource_to_bus(d->bus, &region, &r);
		KTEST_CASE_EQ(t, c.name, region.start, c.bus_start);
		KTEST_CASE_EQ(t, c.name, region.end, c.bus_start + (c.end - c.start));
		struct resource back = {};
		back.flags = c.flags;
		pcibios_bus_to_resource(d->bus, &back, &region);
		KTEST_CASE_EQ(t, c.name, back.start, c.start);
	}

	/* A moved BAR reaches the register as its bus address. */
	d->resource[0].start = 0x100040000ULL;
	d->resource[0].end = 0x10004ffffULL;
	pci_update_resource(d, 0);
	KTEST_EXPECT_EQ(t, s.t->get32(f, PCI_BASE_ADDRESS_0), 0x80040000u);

	/* The allocator places memory in the window's processor range. */
	struct resource a = {};
	a.name = "test";
	a.flags = IORESOURCE_MEM;
	KTEST_EXPECT_EQ(t, pci_bus_alloc_resource(s.root, &a, 0x1000, 0x1000, 0, 0, nullptr, nullptr), 0);
	KTEST_EXPECT(t, a.start >= s.mem.start && a.end <= s.mem.end);
	release_resource(&a);
}

/*
 * Bridge windows behind the same offset: read from the registers as bus
 * addresses into processor resources, and written back as bus addresses
 * when the windows are assigned anew.
 */
void bridge_windows_through_window_offset(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	s.mem.start = 0xa0000000ULL;
	s.mem.end = 0xbfffffffULL;
	s.mem_offset = 0x80000000ULL; /* bus [0x20000000-0x3fffffff] */
	int br = s.t->add_bridge(-1, PCI_DEVFN(2, 0), 0, 1, 1);
	s.t->put(br, PCI_MEMORY_BASE, 0x2010, 2);       /* bus [0x20100000-0x201fffff] */
	s.t->put(br, PCI_MEMORY_LIMIT, 0x2010, 2);
	s.t->put(br, PCI_PREF_MEMORY_BASE, 0x2020, 2);  /* bus [0x20200000-0x202fffff] */
	s.t->put(br, PCI_PREF_MEMORY_LIMIT, 0x2020, 2);
	int f = s.t->add(br, PCI_DEVFN(0, 0), 0x7e7e, 0x0005, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->bar(f, PCI_BASE_ADDRESS_0, 0x20100000, 0xfff00000);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *bridge = s.dev(0, PCI_DEVFN(2, 0));
	KTEST_ASSERT(t, bridge && bridge->subordinate);
	struct resource *mem = &bridge->resource[PCI_BRIDGE_RESOURCES + 1];
	struct resource *pref = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
	KTEST_EXPECT_EQ(t, mem->start, 0xa0100000ULL);
	KTEST_EXPECT_EQ(t, mem->end, 0xa01fffffULL);
	KTEST_EXPECT_EQ(t, pref->start, 0xa0200000ULL);
	KTEST_EXPECT_EQ(t, pref->end, 0xa02fffffULL);

	/* Assigned anew: whatever the processor range, the register holds its bus address. */
	mem->flags |= IORESOURCE_UNSET;
	pci_assign_unassigned_bridge_resources(bridge);
	KTEST_ASSERT(t, mem->parent && mem->start >= s.mem.start && mem->end <= s.mem.end);
	const u32 reg = s.t->get32(br, PCI_MEMORY_BASE);
	KTEST_EXPECT_EQ(t, static_cast<u64>(reg & 0xfff0) << 16, mem->start - s.mem_offset);
	KTEST_EXPECT_EQ(t, (static_cast<u64>(reg & 0xfff00000) | 0xfffff), mem->end - s.mem_offset);
}

/* A BAR the processor cannot reach through any window is left unset, not placed where it would alias. */
void unreachable_bar_left_unset(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	s.mem.start = 0x100000000ULL;
	s.mem.end = 0x17fffffffULL;
	s.mem_offset = 0x80000000ULL;
	int f = s.t->add(-1, PCI_DEVFN(1, 0), 0x7e7e, 0x0003, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	/*
	 * Bus 0x100010000 lies in no window's bus range; taken as a processor
	 * address it would be bus 0x80010000, another address altogether.
	 */
	s.t->bar(f, PCI_BASE_ADDRESS_0, 0x0001000c, 0xffff0000);
	s.t->put(f, PCI_BASE_ADDRESS_1, 1, 4);
	s.t->set_wmask(f, PCI_BASE_ADDRESS_1, 0xffffffff);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, d);
	KTEST_EXPECT_EQ(t, d->resource[0].end - d->resource[0].start, 0xffffULL);
	KTEST_EXPECT(t, d->resource[0].start != 0x100010000ULL);
}

/* Claims of BARs for a driver: exclusive memory, the all-or-nothing selected form. */
void region_requests(struct ktest *t)
{
	/* Room in the memory tree above 4 GiB for three 64 KiB BARs, found free now. */
	struct resource hole = {};
	hole.name = "hole";
	hole.flags = IORESOURCE_MEM;
	KTEST_ASSERT(t, allocate_resource(&iomem_resource, &hole, 0x30000, 0x100000000ULL, iomem_resource.end, 0x10000,
					  nullptr, nullptr) == 0);
	const u64 base = hole.start;
	release_resource(&hole);

	Scan s;
	KTEST_ASSERT(t, s.t);
	int f = s.t->add(-1, PCI_DEVFN(1, 0), 0x7e7e, 0x0004, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	for (int i = 0; i < 3; i++) {
		int reg = PCI_BASE_ADDRESS_0 + 8 * i;
		u64 a = base + 0x10000ULL * static_cast<u64>(i);
		s.t->bar(f, reg, static_cast<u32>(a) | PCI_BASE_ADDRESS_MEM_TYPE_64, 0xffff0000);
		s.t->bar(f, reg + 4, static_cast<u32>(a >> 32), 0xffffffff);
	}
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, d);
	KTEST_ASSERT(t, d->resource[4].start == base + 0x20000);

	/* Exclusive: the claim carries the mark and a second claim fails. */
	KTEST_EXPECT_EQ(t, pci_request_region_exclusive(d, 0, "kt excl"), 0);
	struct resource *got = lookup_resource(&iomem_resource, base);
	KTEST_EXPECT(t, got && (got->flags & IORESOURCE_EXCLUSIVE) && (got->flags & IORESOURCE_BUSY));
	KTEST_EXPECT_EQ(t, pci_request_region(d, 0, "kt again"), -EBUSY);
	pci_release_region(d, 0);
	KTEST_EXPECT(t, lookup_resource(&iomem_resource, base) == nullptr);
	KTEST_EXPECT_EQ(t, pci_request_region(d, 0, "kt plain"), 0);
	got = lookup_resource(&iomem_resource, base);
	KTEST_EXPECT(t, got && !(got->flags & IORESOURCE_EXCLUSIVE));
	pci_release_region(d, 0);

	/* With BAR 4 taken by someone else, asking for 0, 2 and 4 takes nothing. */
	struct resource *other = __request_region(&iomem_resource, base + 0x20000, 0x10000, "other", 0);
	KTEST_ASSERT(t, other);
	struct Case {
		const char *name;
		int (*req)(struct pci_dev *, int, const char *);
	};
	static const Case cases[] = {
		{"selected", pci_request_selected_regions},
		{"selected exclusive", pci_request_selected_regions_exclusive},
	};
	for (const Case &c : cases) {
		KTEST_CASE_EQ(t, c.name, c.req(d, 0x15, "kt sel"), -EBUSY);
		KTEST_CASE_EQ(t, c.name, lookup_resource(&iomem_resource, base) == nullptr, true);
		KTEST_CASE_EQ(t, c.name, lookup_resource(&iomem_resource, base + 0x10000) == nullptr, true);
	}
	__release_region(&iomem_resource, base + 0x20000, 0x10000);
	KTEST_EXPECT_EQ(t, pci_request_regions_exclusive(d, "kt all"), 0);
	for (int i = 0; i < 3; i++) {
		got = lookup_resource(&iomem_resource, base + 0x10000ULL * static_cast<u64>(i));
		KTEST_CASE_EQ(t, "all exclusive", got && (got->flags & IORESOURCE_EXCLUSIVE), true);
	}
	pci_release_regions(d);
	KTEST_EXPECT(t, lookup_resource(&iomem_resource, base + 0x20000) == nullptr);

	/* A write-combining mapping only of memory. */
	void *wc = pci_ioremap_wc_bar(d, 0);
	KTEST_EXPECT(t, wc != nullptr);
	if (wc)
		iounmap(wc);
}

/* The latency timer a conventional master gets; PCI Express functions keep theirs. */
void master_latency(struct ktest *t)
{
	struct Case {
		const char *name;
		bool pcie;
		u8 lat;
		unsigned int max_latency;
		u8 want;
	};
	static const Case cases[] = {
		{"too short becomes 64", false, 8, 255, 64},
		{"too short, limit 32", false, 8, 32, 32},
		{"above the limit becomes the limit", false, 248, 128, 128},
		{"inside the range is left", false, 100, 255, 100},
		{"PCI Express is left", true, 8, 255, 8},
	};
	const unsigned int saved = pcibios_max_latency;
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = s.t->add(-1, PCI_DEVFN(1, 0), 0x7e7e, 0x0005, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		if (c.pcie)
			set_pcie(s.t, f, PCI_EXP_TYPE_ENDPOINT);
		s.t->put(f, PCI_LATENCY_TIMER, c.lat, 1);
		s.t->set_wmask(f, PCI_CACHE_LINE_SIZE, 0x0000ff00); /* the latency timer is writable */
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, d);
		s.t->put(f, PCI_LATENCY_TIMER, c.lat, 1);
		pcibios_max_latency = c.max_latency;
		pci_set_master(d);
		pcibios_max_latency = saved;
		KTEST_CASE_EQ(t, c.name, s.t->fn[f].cfg[PCI_LATENCY_TIMER], c.want);
		KTEST_CASE_EQ(t, c.name, (s.t->get32(f, PCI_COMMAND) & PCI_COMMAND_MASTER) != 0, true);
		pci_clear_master(d);
	}
}

void alloc_prefers_high_for_64bit(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	s.mem.start = 0xe0000000;
	s.mem.end = 0x1ffffffffULL;
	s.t->add(-1, PCI_DEVFN(1, 0), 0x1234, 0xbee9, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	KTEST_ASSERT(t, s.scan());
	struct Case {
		const char *name;
		unsigned long flags;
		resource_size_t lo, hi;
	};
	static const Case cases[] = {
		{"64-bit memory above 4 GiB first", IORESOURCE_MEM | IORESOURCE_MEM_64, 0x100000000ULL, 0x1ffffffffULL},
		{"32-bit memory below 4 GiB", IORESOURCE_MEM, 0xe0000000, 0xffffffff},
	};
	for (const Case &c : cases) {
		struct resource r = {};
		r.name = "test";
		r.flags = c.flags;
		KTEST_CASE_EQ(t, c.name, pci_bus_alloc_resource(s.root, &r, 0x1000, 0x1000, 0, 0, nullptr, nullptr), 0);
		KTEST_CASE_EQ(t, c.name, r.start >= c.lo && r.end <= c.hi, true);
		release_resource(&r);
	}
	/* An I/O range finds no I/O window of this size. */
	struct resource big = {};
	big.flags = IORESOURCE_IO;
	KTEST_EXPECT_EQ(t, pci_bus_alloc_resource(s.root, &big, 0x100000, 0x1000, 0, 0, nullptr, nullptr), -ENOMEM);
}

/*
 * Which window an assigned BAR lands in, with a non-prefetchable window
 * and a prefetchable one of either width: a BAR of the prefetchable
 * window's width goes there, a 64-bit prefetchable BAR also fits a 32-bit
 * prefetchable window, a 32-bit prefetchable BAR never a 64-bit one.
 * A BAR outside the resource tree is not decoded.
 */
void assignment_picks_matching_window(struct ktest *t)
{
	struct Case {
		const char *name;
		u32 bar;           /* the BAR's type bits */
		bool pref_is_64;   /* the prefetchable window's width */
		bool want_pref;    /* lands in the prefetchable window */
	};
	static const Case cases[] = {
		{"32-bit prefetchable, 64-bit window", PCI_BASE_ADDRESS_MEM_PREFETCH, true, false},
		{"32-bit prefetchable, 32-bit window", PCI_BASE_ADDRESS_MEM_PREFETCH, false, true},
		{"64-bit prefetchable, 32-bit window",
		 PCI_BASE_ADDRESS_MEM_PREFETCH | PCI_BASE_ADDRESS_MEM_TYPE_64, false, true},
		{"64-bit prefetchable, 64-bit window",
		 PCI_BASE_ADDRESS_MEM_PREFETCH | PCI_BASE_ADDRESS_MEM_TYPE_64, true, true},
		{"32-bit, non-prefetchable", 0, true, false},
	};
	for (const Case &c : cases) {
		/* Declared before the scan so that it outlives the devices placed in it. */
		struct resource pref = {.start = 0xb0000000, .end = 0xbfffffff, .name = "fake pref",
					.flags = IORESOURCE_MEM | IORESOURCE_PREFETCH};
		if (c.pref_is_64)
			pref.flags |= IORESOURCE_MEM_64;
		Scan s;
		KTEST_ASSERT(t, s.t);
		s.mem.start = 0xa0000000;
		s.mem.end = 0xafffffff;
		int f = s.t->add(-1, PCI_DEVFN(1, 0), 0x7e7e, 0x0006, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		s.t->bar(f, PCI_BASE_ADDRESS_0, c.bar, 0xffff0000);
		if (c.bar & PCI_BASE_ADDRESS_MEM_TYPE_64)
			s.t->set_wmask(f, PCI_BASE_ADDRESS_1, 0xffffffff);
		KTEST_ASSERT(t, s.scan());
		pci_bus_add_resource(s.root, &pref, 0);
		struct pci_dev *d = s.dev(0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, d);
		struct resource *r = &d->resource[0];
		/* Found at bus address 0 and never claimed: not to be decoded there. */
		KTEST_CASE_EQ(t, c.name, pci_enable_resources(d, 1 << 0), -EINVAL);
		u16 cmd;
		pci_read_config_word(d, PCI_COMMAND, &cmd);
		KTEST_CASE_EQ(t, c.name, cmd & PCI_COMMAND_MEMORY, 0);
		KTEST_CASE_EQ(t, c.name, pci_assign_resource(d, 0), 0);
		KTEST_CASE_EQ(t, c.name, r->parent == &pref, c.want_pref);
		KTEST_CASE_EQ(t, c.name, r->parent == &s.mem, !c.want_pref);
		KTEST_CASE_EQ(t, c.name, pci_enable_resources(d, 1 << 0), 0);
		pci_read_config_word(d, PCI_COMMAND, &cmd);
		KTEST_CASE_EQ(t, c.name, cmd & PCI_COMMAND_MEMORY, PCI_COMMAND_MEMORY);
	}
}

/*
 * Claiming what firmware programmed: a BAR in a window is claimed once
 * (a second claim changes nothing), one that overlaps a claimed BAR is
 * refused and left unset, one outside every window has no place.
 */
void claims(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	s.mem.start = 0xa0000000;
	s.mem.end = 0xafffffff;
	int f = s.t->add(-1, PCI_DEVFN(1, 0), 0x7e7e, 0x0009, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->bar(f, PCI_BASE_ADDRESS_0, 0xa0000000, 0xfffff000);
	s.t->bar(f, PCI_BASE_ADDRESS_1, 0xa0000000, 0xfffff000); /* the same page as BAR 0 */
	s.t->bar(f, PCI_BASE_ADDRESS_2, 0xc0000000, 0xfffff000); /* outside the window */
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, d);
	struct resource *r0 = &d->resource[0];
	struct Case {
		const char *name;
		int resno;
		int want;
		bool claimed, unset;
	};
	static const Case cases[] = {
		{"a BAR in the window", 0, 0, true, false},
		{"the same BAR again", 0, 0, true, false},
		{"a BAR over a claimed one", 1, -EBUSY, false, true},
		{"a BAR outside every window", 2, -EINVAL, false, true},
		{"an unset BAR", 1, -EINVAL, false, true},
	};
	for (const Case &c : cases) {
		struct resource *r = &d->resource[c.resno];
		KTEST_CASE_EQ(t, c.name, pci_claim_resource(d, c.resno), c.want);
		KTEST_CASE_EQ(t, c.name, r->parent != nullptr, c.claimed);
		KTEST_CASE_EQ(t, c.name, (r->flags & IORESOURCE_UNSET) != 0, c.unset);
	}
	KTEST_EXPECT(t, r0->parent == &s.mem && s.mem.child == r0 && r0->sibling == nullptr);
	KTEST_EXPECT_EQ(t, pci_enable_resources(d, 1 << 0), 0);
}

/*
 * A 32-bit BAR may go anywhere its bus address stays below 4 GiB, even
 * in a window the processor sees above 4 GiB.
 */
void assignment_limits(struct ktest *t)
{
	struct Case {
		const char *name;
		u64 win_start, win_end, offset;
	};
	static const Case cases[] = {
		{"window above 4 GiB, bus addresses below", 0x100000000ULL, 0x17fffffffULL, 0x80000000ULL},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		s.mem.start = c.win_start;
		s.mem.end = c.win_end;
		s.mem_offset = c.offset;
		int f = s.t->add(-1, PCI_DEVFN(1, 0), 0x7e7e, 0x0009, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		s.t->bar(f, PCI_BASE_ADDRESS_0, 0, 0xffff0000);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, d);
		struct resource *r = &d->resource[0];
		KTEST_CASE_EQ(t, c.name, pci_assign_resource(d, 0), 0);
		KTEST_CASE_EQ(t, c.name, r->parent == &s.mem, true);
		KTEST_CASE_EQ(t, c.name, r->start >= pci_mem_start, true);
		const u32 reg = s.t->get32(f, PCI_BASE_ADDRESS_0) & ~0xfu;
		KTEST_CASE_EQ(t, c.name, static_cast<u64>(reg), r->start - c.offset);
	}
}

void interrupt_pin_at_root(struct ktest *t)
{
	struct Case {
		const char *name;
		int slot;
		u8 pin;
		int want;
	};
	static const Case cases[] = {
		{"slot 0, INTA stays A", 0, 1, 1},
		{"slot 2, INTB becomes D", 2, 2, 4},
		{"slot 3, INTD becomes C", 3, 4, 3},
		{"no pin", 1, 0, -1},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int br = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
		int f = s.t->add(br, PCI_DEVFN(c.slot, 0), 0x1234, 0xbee9, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		s.t->put(f, PCI_INTERRUPT_PIN, c.pin, 1);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(1, PCI_DEVFN(c.slot, 0)), *bridge = nullptr;
		KTEST_ASSERT(t, d);
		KTEST_CASE_EQ(t, c.name, pci_get_interrupt_pin(d, &bridge), c.want);
		if (c.want > 0)
			KTEST_CASE_EQ(t, c.name, bridge == s.dev(0, PCI_DEVFN(1, 0)), true);
	}
}

/* Function 0 decides whether the bridge above forwards ARI routing IDs. */
void ari_follows_function_0(struct ktest *t)
{
	struct Case {
		const char *name;
		bool fwd, ari_cap;
		bool want;
	};
	static const Case cases[] = {
		{"bridge forwards, function has ARI", true, true, true},
		{"bridge forwards, function without ARI", true, false, false},
		{"bridge cannot forward", false, true, false},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int rp = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
		set_pcie(s.t, rp, PCI_EXP_TYPE_ROOT_PORT);
		s.t->put(rp, EXP + PCI_EXP_DEVCAP2, c.fwd ? PCI_EXP_DEVCAP2_ARI : 0, 4);
		s.t->set_wmask(rp, EXP + PCI_EXP_DEVCTL2, 0xffff);
		int ep = s.t->add(rp, PCI_DEVFN(0, 0), 0x1234, 0xbee9, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		set_pcie(s.t, ep, PCI_EXP_TYPE_ENDPOINT);
		if (c.ari_cap)
			s.t->put(ep, 0x100, PCI_EXT_CAP_ID_ARI | 1u << 16, 4);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *port = s.dev(0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, port);
		KTEST_CASE_EQ(t, c.name, port->ari_enabled, c.want);
		KTEST_CASE_EQ(t, c.name, (s.t->get32(rp, EXP + PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_ARI) != 0, c.want);
	}
}

/* A root port may go to D3 only while nothing below it rules that out; "pcie_port_pm=force" for the case. */
void bridge_d3_follows_children(struct ktest *t)
{
	bool saved_force = pci_bridge_d3_force;
	pci_bridge_d3_force = true;
	Scan s;
	if (!s.t) {
		pci_bridge_d3_force = saved_force;
		KTEST_ASSERT(t, s.t);
	}
	int rp = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
	set_pcie(s.t, rp, PCI_EXP_TYPE_ROOT_PORT);
	s.t->put(rp, PCI_CAPABILITY_LIST, 0x60, 1);
	s.t->put(rp, 0x60, PCI_CAP_ID_PM | EXP << 8 | 0x0003u << 16, 4);
	int ep = s.t->add(rp, PCI_DEVFN(0, 0), 0x1234, 0xbee9, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	set_pcie(s.t, ep, PCI_EXP_TYPE_ENDPOINT);
	/* A power-management capability after the PCI Express one: D3cold is allowed for it. */
	s.t->put(ep, EXP + 1, 0x60, 1);
	s.t->put(ep, 0x60, PCI_CAP_ID_PM | 0x0003u << 16, 4);
	bool scanned = s.scan();
	struct pci_dev *port = scanned ? s.dev(0, PCI_DEVFN(1, 0)) : nullptr;
	struct pci_dev *e = scanned ? s.dev(1, PCI_DEVFN(0, 0)) : nullptr;
	if (port && e) {
		KTEST_EXPECT(t, pci_bridge_d3_possible(port));
		KTEST_EXPECT(t, !pci_bridge_d3_possible(e));
		port->bridge_d3 = true;
		pci_d3cold_disable(e);
		KTEST_EXPECT(t, !port->bridge_d3);
		pci_d3cold_enable(e);
		KTEST_EXPECT(t, port->bridge_d3);
		/* The only device that ruled it out goes: its siblings (none) decide. */
		e->no_d3cold = true;
		pci_bridge_d3_update(e, false);
		KTEST_EXPECT(t, !port->bridge_d3);
		pci_bridge_d3_update(e, true);
		KTEST_EXPECT(t, port->bridge_d3);
		e->no_d3cold = false;
	}
	pci_bridge_d3_force = saved_force;
	KTEST_EXPECT(t, port && e);
	/* Without the option the firmware's age decides: unknown, before 2015, from 2015, or "off" whatever the age. */
	struct Age {
		const char *bios_date;
		bool disable, want;
	};
	static const Age ages[] = {
		{nullptr, false, false},
		{"12/31/2014", false, false},
		{"01/01/2015", false, true},
		{"06/15/16", false, true},
		{"01/01/2015", true, false},
	};
	const bool saved_disable = pci_bridge_d3_disable;
	for (const Age &a : ages) {
		const char *fields[DMI_STRING_MAX] = {};
		fields[DMI_BIOS_DATE] = a.bios_date;
		dmi_made_up_machine(a.bios_date ? fields : nullptr);
		pci_bridge_d3_disable = a.disable;
		if (port)
			KTEST_CASE_EQ(t, a.bios_date ? a.bios_date : "no date", pci_bridge_d3_possible(port), a.want);
	}
	pci_bridge_d3_disable = saved_disable;
	dmi_made_up_restore();
}

/* Port numbers are their own I/O addresses, up to 64 KiB. */
/* Which devices the bus notifier heard leave, in order, as bus:devfn. */
struct Departures {
	struct notifier_block nb;
	int n;
	int seen[8];
	int domain;
};

int note_departure(struct notifier_block *nb, unsigned long action, void *data)
{
	Departures *d = container_of(nb, Departures, nb);
	auto *dev = static_cast<struct pci_dev *>(data);
	if (action == PCI_NOTIFY_DEL_DEVICE && pci_domain_nr(dev->bus) == d->domain && d->n < 8)
		d->seen[d->n++] = dev->bus->number << 8 | static_cast<int>(dev->devfn);
	return 0;
}

/* A bridge with two levels of bridges below: the deepest go first, each bus after its devices. */
void removal_depth_first(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int a = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 3);
	int b = s.t->add_bridge(a, PCI_DEVFN(0, 0), 1, 2, 3);
	int c = s.t->add_bridge(b, PCI_DEVFN(0, 0), 2, 3, 3);
	s.t->add(c, PCI_DEVFN(0, 0), 0x1234, 0x0001, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->add(a, PCI_DEVFN(1, 0), 0x1234, 0x0002, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->add(-1, PCI_DEVFN(2, 0), 0x1234, 0x0003, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *top = s.dev(0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, top && top->subordinate);
	for (int bus = 1; bus <= 3; bus++)
		KTEST_EXPECT(t, pci_find_bus(FAKE_DOMAIN, bus) != nullptr);
	Departures d = {};
	d.nb.notifier_call = note_departure;
	d.domain = FAKE_DOMAIN;
	pci_bus_register_notifier(&d.nb);
	pci_stop_and_remove_bus_device(top);
	pci_bus_unregister_notifier(&d.nb);
	static const int want[] = {0x0300, 0x0200, 0x0100, 0x0108, 0x0008};
	KTEST_EXPECT_EQ(t, d.n, 5);
	for (int i = 0; i < 5 && i < d.n; i++)
		KTEST_CASE_EQ(t, "departure order", d.seen[i], want[i]);
	for (int bus = 1; bus <= 3; bus++)
		KTEST_EXPECT(t, pci_find_bus(FAKE_DOMAIN, bus) == nullptr);
	/* The rest of the root bus stays. */
	KTEST_EXPECT(t, s.dev(0, PCI_DEVFN(2, 0)) != nullptr);
	KTEST_EXPECT(t, s.dev(0, PCI_DEVFN(1, 0)) == nullptr);
}


/* Drivers of the functions a stop reaches, in the order they let go, and whether their files were still there. */
struct Unbinds {
	int n;
	unsigned int devfn[4];
	bool files_present[4];
} unbinds;

int unbind_probe(struct pci_dev *, const struct pci_device_id *)
{
	return 0;
}

void unbind_remove(struct pci_dev *dev)
{
	if (unbinds.n < 4) {
		unbinds.devfn[unbinds.n] = dev->devfn;
		unbinds.files_present[unbinds.n] = dev->is_added;
		unbinds.n++;
	}
}

const struct pci_device_id unbind_ids[] = {{PCI_DEVICE(0x1234, 0x0a0a)}, {}};

/*
 * Stopping a bridge lets go of the drivers below it there and then, the
 * last function on the bus first (virtual functions follow their
 * physical function), each before its files go.
 */
void stop_releases_drivers_last_first(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int br = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
	for (unsigned int slot = 0; slot < 3; slot++)
		s.t->add(br, PCI_DEVFN(slot, 0), 0x1234, 0x0a0a, 0xff0000 << 8, PCI_HEADER_TYPE_NORMAL);
	KTEST_ASSERT(t, s.scan());
	static struct pci_driver drv = {};
	drv.name = "test-unbind-order";
	drv.id_table = unbind_ids;
	drv.probe = unbind_probe;
	drv.remove = unbind_remove;
	KTEST_ASSERT(t, pci_register_driver(&drv) == 0);
	pci_bus_add_devices(s.root);
	struct pci_dev *bridge = s.dev(0, PCI_DEVFN(1, 0));
	struct pci_dev *first = s.dev(1, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, bridge && first);
	KTEST_EXPECT(t, first->driver == &drv);
	unbinds = {};
	pci_lock_rescan_remove();
	pci_stop_bus_device(bridge);
	const int after_stop = unbinds.n;
	const bool unbound = first->driver == nullptr;
	pci_remove_bus_device(bridge);
	pci_unlock_rescan_remove();
	pci_unregister_driver(&drv);
	KTEST_EXPECT_EQ(t, after_stop, 3);
	KTEST_EXPECT(t, unbound);
	static const unsigned int want[] = {PCI_DEVFN(2, 0), PCI_DEVFN(1, 0), PCI_DEVFN(0, 0)};
	for (int i = 0; i < 3 && i < unbinds.n; i++) {
		KTEST_CASE_EQ(t, "unbind order", unbinds.devfn[i], want[i]);
		KTEST_CASE_EQ(t, "files still there", unbinds.files_present[i], true);
	}
}

/* Removing a bus that has a parent as if it were a root bus does nothing. */
void removal_of_non_root_bus_refused(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int a = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
	s.t->add(a, PCI_DEVFN(0, 0), 0x1234, 0x0001, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	KTEST_ASSERT(t, s.scan());
	struct pci_bus *child = pci_find_bus(FAKE_DOMAIN, 1);
	KTEST_ASSERT(t, child);
	pci_stop_root_bus(child);
	pci_remove_root_bus(child);
	KTEST_EXPECT(t, pci_find_bus(FAKE_DOMAIN, 1) == child);
	KTEST_EXPECT(t, s.dev(1, PCI_DEVFN(0, 0)) != nullptr);
}

/* What a host bridge's release found: whether it ran and whether its root bus was still named. */
struct HostRelease {
	bool ran, bus_named;
};

void note_host_release(struct pci_host_bridge *bridge)
{
	auto *r = static_cast<HostRelease *>(bridge->release_data);
	r->ran = true;
	r->bus_named = bridge->bus != nullptr;
}

/* Removing a root bus: its host bridge goes last, no longer naming the bus freed before it. */
void root_bus_removal_clears_host_bus(struct ktest *t)
{
	HostRelease rel = {};
	{
		Scan s;
		KTEST_ASSERT(t, s.t);
		s.t->add(-1, PCI_DEVFN(1, 0), 0x1234, 0x0001, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		KTEST_ASSERT(t, s.scan());
		struct pci_host_bridge *host = pci_find_host_bridge(s.root);
		KTEST_ASSERT(t, host && host->bus == s.root);
		pci_set_host_bridge_release(host, note_host_release, &rel);
	}
	KTEST_EXPECT(t, rel.ran);
	KTEST_EXPECT(t, !rel.bus_named);
}

/* A bus inherits the MSI domain of the nearest bridge above that has one; a root bus has none here. */
void msi_domains(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int a = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 2);
	s.t->add_bridge(a, PCI_DEVFN(0, 0), 1, 2, 2);
	KTEST_ASSERT(t, s.scan());
	struct pci_bus *b1 = pci_find_bus(FAKE_DOMAIN, 1), *b2 = pci_find_bus(FAKE_DOMAIN, 2);
	KTEST_ASSERT(t, b1 && b2);
	KTEST_EXPECT(t, s.root->dev.msi_domain == nullptr);
	KTEST_EXPECT(t, b2->dev.msi_domain == nullptr);
	static struct irq_domain *const fake = reinterpret_cast<struct irq_domain *>(0x1000);
	b1->self->dev.msi_domain = fake;
	pci_set_bus_msi_domain(b2);
	KTEST_EXPECT(t, b2->dev.msi_domain == fake);
	b1->self->dev.msi_domain = nullptr;
	pci_set_bus_msi_domain(b2);
	KTEST_EXPECT(t, b2->dev.msi_domain == nullptr);
	/* The system's default domain exists once the vector domain does, and is made only once. */
	struct pci_dev *any = s.dev(0, PCI_DEVFN(1, 0));
	if (arch_get_pci_msi_domain(any))
		KTEST_EXPECT(t, pci_msi_create_default_irq_domain(nullptr, nullptr) == nullptr);
}

void io_addresses(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, pci_address_to_pio(0xffff), 0xfffful);
	KTEST_EXPECT_EQ(t, pci_address_to_pio(0x10000), ~0ul);
	KTEST_EXPECT_EQ(t, pci_register_io_range(0x1000, 0x100), 0);
}

/*
 * Writing a BAR back: what is written, what is left alone (fixed ranges,
 * virtual functions, a ROM nobody enabled), and a register that does not
 * keep the address reported, low and high half.
 */
void bar_update_rules(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int f = s.t->add(-1, PCI_DEVFN(3, 0), 0x7e7e, 0x0006, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->bar(f, PCI_BASE_ADDRESS_0, 0xfe000000, 0xfffff000);
	s.t->bar(f, PCI_BASE_ADDRESS_1, 0xfd000000, 0xff000000); /* keeps only bits 31-24 */
	s.t->bar(f, PCI_BASE_ADDRESS_2, 0xfc000004, 0xfffff000); /* 64-bit, its high half read-only */
	s.t->bar(f, PCI_BASE_ADDRESS_3, 0, 0);
	s.t->bar(f, PCI_ROM_ADDRESS, 0, 0xfffff801);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, d);
	KTEST_ASSERT(t, d->resource[2].flags & IORESOURCE_MEM_64);
	KTEST_ASSERT(t, d->resource[PCI_ROM_RESOURCE].flags);

	struct Case {
		const char *name;
		int resno;
		unsigned long set, clear;
		bool virtfn;
		u64 start;
		u32 before, after;
		const char *msg;
	};
	static const Case cases[] = {
		{"a BAR is written and kept", 0, 0, 0, false, 0xe0001000, 0xfe000000, 0xe0001000, nullptr},
		{"a fixed range is never rewritten", 0, IORESOURCE_PCI_FIXED, 0, false, 0xe0005000, 0xfe000000, 0xfe000000,
		 nullptr},
		{"a virtual function's BAR is left", 0, 0, 0, true, 0xe0005000, 0xfe000000, 0xfe000000, nullptr},
		{"a ROM nobody enabled is not written", PCI_ROM_RESOURCE, 0, IORESOURCE_ROM_ENABLE, false, 0xe0100000, 0, 0,
		 nullptr},
		{"an enabled ROM gets its address and the enable bit", PCI_ROM_RESOURCE, IORESOURCE_ROM_ENABLE, 0, false,
		 0xe0100000, 0, 0xe0100001, nullptr},
		{"an address the BAR does not keep is reported", 1, 0, 0, false, 0xe0102000, 0xfd000000, 0xe0000000,
		 "BAR 1: error updating (0xe0102000 != 0xe0000000)"},
		{"a high half the BAR does not keep is reported", 2, 0, 0, false, 0x120000000ULL, 0xfc000004, 0x20000004,
		 "BAR 2: error updating (high "},
	};
	static char text[2048], dict[64];
	for (const Case &c : cases) {
		struct resource *r = &d->resource[c.resno];
		const int reg = c.resno == PCI_ROM_RESOURCE ? PCI_ROM_ADDRESS : PCI_BASE_ADDRESS_0 + 4 * c.resno;
		const unsigned long flags = r->flags;
		const resource_size_t size = resource_size(r);
		s.t->put(f, reg, c.before, 4);
		r->flags = (flags | c.set) & ~c.clear;
		r->start = c.start;
		r->end = c.start + size - 1;
		d->is_virtfn = c.virtfn;
		const u64 seq = ktest_log::seq_now();
		pci_update_resource(d, c.resno);
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		d->is_virtfn = false;
		r->flags = flags;
		KTEST_CASE_EQ(t, c.name, s.t->get32(f, reg), c.after);
		KTEST_CASE_EQ(t, c.name, strstr(text, "error updating") != nullptr, c.msg != nullptr);
		if (c.msg)
			KTEST_CASE_EQ(t, c.name, strstr(text, c.msg) != nullptr, true);
	}
}

/* Writes that reached a bridge's bus-number register, the hook's record. */
struct BusNumberWrites {
	int bridge;
	int n;
};

void note_bus_number_write(FakeTree *t, int f, int where, int size, u32)
{
	auto *w = static_cast<BusNumberWrites *>(t->hook_data);
	if (f == w->bridge && where < PCI_SEC_LATENCY_TIMER + 1 && where + size > PCI_PRIMARY_BUS)
		w->n++;
}

/*
 * A 64-bit type in a header's last BAR: the register after it is no upper
 * half (a bridge's bus numbers, the CIS pointer). It is sized and placed
 * as a 32-bit BAR, and neither sizing nor placing writes past it.
 */
void bar_without_upper_half(struct ktest *t)
{
	struct Case {
		const char *name;
		bool bridge;
		int resno;
	};
	static const Case cases[] = {
		{"a bridge's second BAR", true, 1},
		{"a device's sixth BAR", false, 5},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		const unsigned int devfn = PCI_DEVFN(3, 0);
		int f = c.bridge ? s.t->add_bridge(-1, devfn, 0, 1, 1)
				 : s.t->add(-1, devfn, 0x7e7e, 0x0007, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		if (c.bridge)
			s.t->add(f, PCI_DEVFN(0, 0), 0x7e7e, 0x0008, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		else
			s.t->put(f, 0x28, 0x00000801, 4); /* the CardBus CIS pointer, read-only */
		const int reg = PCI_BASE_ADDRESS_0 + 4 * c.resno;
		s.t->bar(f, reg, 0xfe000004, 0xfffff000);
		const u32 after = s.t->get32(f, reg + 4);
		BusNumberWrites w = {c.bridge ? f : -1, 0};
		s.t->hook_data = &w;
		s.t->on_write = note_bus_number_write;
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, devfn);
		KTEST_ASSERT(t, d);
		struct resource *r = &d->resource[c.resno];
		KTEST_CASE_EQ(t, c.name, r->flags & (IORESOURCE_MEM | IORESOURCE_MEM_64), IORESOURCE_MEM);
		KTEST_CASE_EQ(t, c.name, r->start, 0xfe000000ULL);
		KTEST_CASE_EQ(t, c.name, resource_size(r), 0x1000ULL);
		KTEST_CASE_EQ(t, c.name, pci_assign_resource(d, c.resno), 0);
		KTEST_CASE_EQ(t, c.name, r->end <= 0xffffffffULL, true);
		KTEST_CASE_EQ(t, c.name, s.t->get32(f, reg + 4), after);
		KTEST_CASE_EQ(t, c.name, w.n, 0);
		if (c.bridge)
			KTEST_CASE_EQ(t, c.name, s.dev(1, PCI_DEVFN(0, 0)) != nullptr, true);
		s.t->on_write = nullptr;
	}
}

/* The devices a walk visited, as bus << 8 | devfn, and the one it should stop at. */
struct Visits {
	int n;
	int seen[8];
	int stop_at;
};

int note_visit(struct pci_dev *dev, void *data)
{
	auto *v = static_cast<Visits *>(data);
	const int id = dev->bus->number << 8 | static_cast<int>(dev->devfn);
	if (v->n < 8)
		v->seen[v->n++] = id;
	return id == v->stop_at;
}

/* A walk visits a bridge before what lies behind it, that before the bridge's next sibling, and stops when told. */
void walk_in_pre_order(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int a = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 2);
	int b = s.t->add_bridge(a, PCI_DEVFN(0, 0), 1, 2, 2);
	s.t->add(b, PCI_DEVFN(0, 0), 0x1234, 0x0001, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->add(a, PCI_DEVFN(1, 0), 0x1234, 0x0002, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->add(-1, PCI_DEVFN(2, 0), 0x1234, 0x0003, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	KTEST_ASSERT(t, s.scan());
	struct Case {
		const char *name;
		int stop_at;
		int n;
		int want[5];
	};
	static const Case cases[] = {
		{"whole walk", -1, 5, {0x0008, 0x0100, 0x0200, 0x0108, 0x0010}},
		{"stopped at the first bridge", 0x0008, 1, {0x0008}},
		{"stopped behind it", 0x0200, 3, {0x0008, 0x0100, 0x0200}},
	};
	for (const Case &c : cases) {
		Visits v = {};
		v.stop_at = c.stop_at;
		pci_walk_bus(s.root, note_visit, &v);
		KTEST_CASE_EQ(t, c.name, v.n, c.n);
		for (int i = 0; i < c.n && i < v.n; i++)
			KTEST_CASE_EQ(t, c.name, v.seen[i], c.want[i]);
	}
}

/* Buses a walk still found behind their bridge while they were being taken down. */
struct Reached {
	struct pci_bus *going;
	int checked, reached;
} reached;

int note_reached(struct pci_dev *dev, void *)
{
	if (dev->subordinate == reached.going)
		reached.reached++;
	return 0;
}

/* Called as each bus leaves: by now nothing may lead a walk into it, its memory goes next. */
void walk_while_bus_leaves(struct pci_bus *bus)
{
	if (!bus->self)
		return;
	reached.going = bus;
	reached.checked++;
	pci_walk_bus(bus->self->bus, note_reached, nullptr);
}

/*
 * Removing a bridge with two levels below: a walk over the bus above that
 * runs while a bus is being taken down does not find it behind its bridge,
 * where it would have entered the bus about to be freed.
 */
void walk_does_not_enter_leaving_bus(struct ktest *t)
{
	reached = {};
	{
		Scan s;
		KTEST_ASSERT(t, s.t);
		fake_ops.remove_bus = walk_while_bus_leaves;
		int a = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 2);
		int b = s.t->add_bridge(a, PCI_DEVFN(0, 0), 1, 2, 2);
		s.t->add(b, PCI_DEVFN(0, 0), 0x1234, 0x0001, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		if (s.scan()) {
			struct pci_dev *top = s.dev(0, PCI_DEVFN(1, 0));
			if (top) {
				pci_lock_rescan_remove();
				pci_stop_and_remove_bus_device(top);
				pci_unlock_rescan_remove();
			}
		}
	}
	fake_ops.remove_bus = nullptr;
	KTEST_EXPECT_EQ(t, reached.checked, 2);
	KTEST_EXPECT_EQ(t, reached.reached, 0);
}

} // namespace

KTEST_SUITE(pci_bus_helpers,
	KTEST_CASE(bar_update_rules),
	KTEST_CASE(bar_without_upper_half),
	KTEST_CASE(claims),
	KTEST_CASE(stop_releases_drivers_last_first),
	KTEST_CASE(device_search),
	KTEST_CASE(bus_addresses_through_window_offset),
	KTEST_CASE(bridge_windows_through_window_offset),
	KTEST_CASE(assignment_picks_matching_window),
	KTEST_CASE(assignment_limits),
	KTEST_CASE(unreachable_bar_left_unset),
	KTEST_CASE(region_requests),
	KTEST_CASE(master_latency),
	KTEST_CASE(ari_follows_function_0),
	KTEST_CASE(io_addresses),
	KTEST_CASE(removal_depth_first),
	KTEST_CASE(msi_domains),
	KTEST_CASE(removal_of_non_root_bus_refused),
	KTEST_CASE(root_bus_removal_clears_host_bus),
	KTEST_CASE(bridge_d3_follows_children),
	KTEST_CASE(hierarchy_lookups),
	KTEST_CASE(alloc_prefers_high_for_64bit),
	KTEST_CASE(interrupt_pin_at_root),
	KTEST_CASE(walk_in_pre_order),
	KTEST_CASE(walk_does_not_enter_leaving_bus));
