/*
 * Bridge windows on made-up hierarchies that firmware left unprogrammed:
 * the sizes the reserves of a hotplug bridge give, a whole pass that
 * places windows and BARs and programs the bridge, a BAR whose
 * alignment no window can offer, and the default windows of a CardBus
 * bridge.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "fake_pci_tree_ktest.h"
#include "../../drivers/pci/pci.h"

namespace {

constexpr int IO = PCI_BRIDGE_RESOURCES, MEM = PCI_BRIDGE_RESOURCES + 1, PREF = PCI_BRIDGE_RESOURCES + 2;

int bridge(FakeTree *t, bool pref_window)
{
	int br = t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
	if (br >= 0 && !pref_window)
		t->set_wmask(br, PCI_PREF_MEMORY_BASE, 0);
	if (br >= 0 && pref_window)
		t->put(br, PCI_PREF_MEMORY_BASE, PCI_PREF_RANGE_TYPE_64 | PCI_PREF_RANGE_TYPE_64 << 16, 4);
	if (br >= 0 && pref_window)
		t->set_wmask(br, PCI_PREF_BASE_UPPER32, 0xffffffff);
	return br;
}

/* An empty hotplug bridge gets the reserves; without a prefetchable window its memory window holds both. */
void hotplug_reserves(struct ktest *t)
{
	struct Case {
		const char *name;
		bool pref_window;
		u64 want_io, want_mem, want_pref;
	};
	static const Case cases[] = {
		{"with a prefetchable window", true, 0x1000, 0x200000, 0x200000},
		{"without one", false, 0x1000, 0x400000, 0},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		bridge(s.t, c.pref_window);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *br = s.dev(0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, br);
		br->is_hotplug_bridge = true;
		/* Registers that read as zero look like a window at 0 to the scan: this one has none. */
		if (!c.pref_window)
			br->resource[PREF].flags = 0;
		pci_bus_size_bridges(s.root);
		auto size = [&](int i) -> u64 { return br->resource[i].flags ? resource_size(&br->resource[i]) : 0; };
		KTEST_CASE_EQ(t, c.name, size(IO), c.want_io);
		KTEST_CASE_EQ(t, c.name, size(MEM), c.want_mem);
		KTEST_CASE_EQ(t, c.name, size(PREF), c.want_pref);
		/* A window carries its alignment in its start until it is placed. */
		KTEST_CASE_EQ(t, c.name, static_cast<u64>(br->resource[IO].start), 0x1000ull);
		KTEST_CASE_EQ(t, c.name, static_cast<u64>(br->resource[MEM].start), 0x100000ull);
	}
}

/* The boot pass: windows sized from what is below, placed, BARs inside them, registers written. */
void place_and_program(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int brf = bridge(s.t, true);
	int ep = s.t->add(brf, PCI_DEVFN(0, 0), 0x7e7e, 0x6300, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->bar(ep, PCI_BASE_ADDRESS_0, 0, 0xffff0000);                                   /* 64 KiB */
	s.t->bar(ep, PCI_BASE_ADDRESS_2, 0xc, 0xfff00000);                                 /* 1 MiB, 64-bit prefetchable */
	s.t->bar(ep, PCI_BASE_ADDRESS_3, 0, 0xffffffff);
	s.t->bar(ep, PCI_BASE_ADDRESS_4, PCI_BASE_ADDRESS_SPACE_IO, 0xffffff00);           /* 256 ports */
	s.mem.start = 0xc0000000; /* nothing lands at 0, where an unwritten register would match */
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *br = s.dev(0, PCI_DEVFN(1, 0)), *dev = s.dev(1, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, br && dev);
	pci_assign_unassigned_root_bus_resources(s.root);

	const struct {
		const char *name;
		int res, window;
		u64 window_size;
	} placed[] = {
		{"memory BAR", 0, MEM, 0x100000},
		{"prefetchable BAR", 2, PREF, 0x100000},
		{"I/O BAR", 4, IO, 0x1000},
	};
	for (const auto &p : placed) {
		struct resource *w = &br->resource[p.window];
		KTEST_CASE_EQ(t, p.name, w->parent != nullptr, true);
		KTEST_CASE_EQ(t, p.name, static_cast<u64>(resource_size(w)), p.window_size);
		KTEST_CASE_EQ(t, p.name, dev->resource[p.res].parent == w, true);
	}
	/* What the hardware was told. */
	KTEST_EXPECT_EQ(t, s.t->get32(ep, PCI_BASE_ADDRESS_0), static_cast<u32>(dev->resource[0].start));
	KTEST_EXPECT_EQ(t, s.t->get32(brf, PCI_MEMORY_BASE) & 0xfff0,
			static_cast<u32>(br->resource[MEM].start >> 16) & 0xfff0);
	KTEST_EXPECT_EQ(t, s.t->get32(brf, PCI_MEMORY_BASE) >> 16 & 0xfff0,
			static_cast<u32>(br->resource[MEM].end >> 16) & 0xfff0);
	KTEST_EXPECT_EQ(t, s.t->get32(brf, PCI_IO_BASE) & 0xf0, static_cast<u32>(br->resource[IO].start >> 8) & 0xf0);
	KTEST_EXPECT_EQ(t, s.t->get32(brf, PCI_PREF_MEMORY_BASE) & 0xfff0,
			static_cast<u32>(br->resource[PREF].start >> 16) & 0xfff0);
}

/* A BAR no window alignment can serve is switched off, and the rest still fits. */
void impossible_alignment(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int brf = bridge(s.t, true);
	int ep = s.t->add(brf, PCI_DEVFN(0, 0), 0x7e7e, 0x6301, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->bar(ep, PCI_BASE_ADDRESS_0, 0x4, 0);               /* 256 GiB, 64-bit */
	s.t->bar(ep, PCI_BASE_ADDRESS_1, 0, 0xffffffc0);
	s.t->bar(ep, PCI_BASE_ADDRESS_2, 0, 0xfffff000);         /* 4 KiB */
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *br = s.dev(0, PCI_DEVFN(1, 0)), *dev = s.dev(1, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, br && dev);
	KTEST_ASSERT(t, resource_size(&dev->resource[0]) == 0x4000000000ull);
	pci_assign_unassigned_root_bus_resources(s.root);
	KTEST_EXPECT_EQ(t, dev->resource[0].flags, 0ul);
	KTEST_EXPECT_EQ(t, dev->resource[2].parent == &br->resource[MEM], true);
}

/*
 * A CardBus bridge gets two I/O windows, a prefetchable memory window when
 * its memory 0 can be made prefetchable, and a memory window (twice as
 * large without the other); a whole pass places and programs them.
 */
void cardbus_windows(struct ktest *t)
{
	constexpr int CB_IO0 = PCI_BRIDGE_RESOURCES, CB_IO1 = PCI_BRIDGE_RESOURCES + 1,
		      CB_MEM0 = PCI_BRIDGE_RESOURCES + 2, CB_MEM1 = PCI_BRIDGE_RESOURCES + 3;
	struct Case {
		const char *name;
		u16 ctrl_writable; /* the bridge-control bits the bridge lets change */
		bool want_prefetch;
		u64 want_mem1;
	} cases[] = {
		{"memory 0 can be prefetchable", 0x0300, true, 0x4000000},
		{"memory 0 cannot", 0x0200, false, 0x8000000},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int cb = s.t->add(-1, PCI_DEVFN(2, 0), 0x104c, 0xac55, PCI_CLASS_BRIDGE_CARDBUS << 16,
				  PCI_HEADER_TYPE_CARDBUS);
		KTEST_ASSERT(t, cb >= 0);
		s.t->put(cb, PCI_PRIMARY_BUS, 0 | 1 << 8 | 1 << 16, 4);
		s.t->set_wmask(cb, PCI_PRIMARY_BUS, 0x00ffffff);
		for (int reg = PCI_CB_MEMORY_BASE_0; reg <= PCI_CB_IO_LIMIT_1; reg += 4)
			s.t->set_wmask(cb, reg, 0xffffffff);
		s.t->put(cb, PCI_CB_BRIDGE_CONTROL, PCI_CB_BRIDGE_CTL_PREFETCH_MEM1, 2); /* firmware left memory 1 prefetchable */
		s.t->set_wmask(cb, PCI_CB_BRIDGE_CONTROL - 2, static_cast<u32>(c.ctrl_writable) << 16);
		s.mem.start = 0xc0000000;
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *br = s.dev(0, PCI_DEVFN(2, 0));
		KTEST_ASSERT(t, br && br->subordinate);
		pci_bus_size_bridges(s.root);
		u16 ctrl = static_cast<u16>(s.t->get32(cb, PCI_CB_BRIDGE_CONTROL - 2) >> 16);
		KTEST_CASE_EQ(t, c.name, ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM1, 0);
		KTEST_CASE_EQ(t, c.name, (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0) != 0, c.want_prefetch);
		const int io_windows[] = {CB_IO0, CB_IO1};
		for (int w : io_windows) {
			KTEST_CASE_EQ(t, c.name, resource_size(&br->resource[w]), 256u);
			KTEST_CASE_EQ(t, c.name, (br->resource[w].flags & IORESOURCE_IO) != 0, true);
		}
		KTEST_CASE_EQ(t, c.name, (br->resource[CB_MEM0].flags & IORESOURCE_PREFETCH) != 0, c.want_prefetch);
		if (c.want_prefetch)
			KTEST_CASE_EQ(t, c.name, resource_size(&br->resource[CB_MEM0]), 0x4000000u);
		KTEST_CASE_EQ(t, c.name, resource_size(&br->resource[CB_MEM1]), c.want_mem1);
		KTEST_CASE_EQ(t, c.name, static_cast<u64>(br->resource[CB_MEM1].start), 0x4000000u);

		/* The boot pass: placed in the root's windows and written as full bases and limits. */
		pci_assign_unassigned_root_bus_resources(s.root);
		const struct {
			int res, base, limit;
		} regs[] = {
			{CB_IO0, PCI_CB_IO_BASE_0, PCI_CB_IO_LIMIT_0},
			{CB_IO1, PCI_CB_IO_BASE_1, PCI_CB_IO_LIMIT_1},
			{CB_MEM1, PCI_CB_MEMORY_BASE_1, PCI_CB_MEMORY_LIMIT_1},
		};
		for (const auto &r : regs) {
			const struct resource *res = &br->resource[r.res];
			KTEST_CASE_EQ(t, c.name, res->parent != nullptr, true);
			KTEST_CASE_EQ(t, c.name, s.t->get32(cb, r.base), static_cast<u32>(res->start));
			KTEST_CASE_EQ(t, c.name, s.t->get32(cb, r.limit), static_cast<u32>(res->end));
		}
	}
}

/*
 * A BAR behind a subtractive-decode bridge whose own windows got no space:
 * placed in the root bus's window past the bridge, and nowhere when the
 * bridge does not decode subtractively; fixed BARs and BARs without an
 * alignment are refused before any search.
 */
void assign_past_transparent_bridge(struct ktest *t)
{
	struct Case {
		const char *name;
		bool transparent;
		int want;
	};
	static const Case cases[] = {
		{"transparent: the root's window", true, 0},
		{"not transparent: no space", false, -ENOMEM},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int br = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
		s.t->put(br, PCI_CLASS_PROG, 1, 1);
		int ep = s.t->add(br, PCI_DEVFN(0, 0), 0x7e7e, 0x6302, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		s.t->bar(ep, PCI_BASE_ADDRESS_0, 0, 0xfffff000);
		s.t->bar(ep, PCI_BASE_ADDRESS_1, 0, 0xffffff00);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *bridge = s.dev(0, PCI_DEVFN(1, 0)), *dev = s.dev(1, PCI_DEVFN(0, 0));
		KTEST_ASSERT(t, bridge && dev && bridge->subordinate);
		KTEST_CASE_EQ(t, c.name, bridge->transparent, true);
		/* Only the bridge's own (empty) windows are left on its bus. */
		pci_bus_remove_resources(bridge->subordinate);
		bridge->transparent = c.transparent;
		struct resource *res = &dev->resource[0];
		KTEST_CASE_EQ(t, c.name, pci_assign_resource(dev, 0), c.want);
		KTEST_CASE_EQ(t, c.name, res->parent == &s.mem, c.want == 0);
		KTEST_CASE_EQ(t, c.name, (res->flags & IORESOURCE_UNSET) != 0, c.want != 0);
		if (!c.want)
			KTEST_CASE_EQ(t, c.name, s.t->get32(ep, PCI_BASE_ADDRESS_0) & ~0xfu, static_cast<u32>(res->start));
		bridge->transparent = true;
		/* Refusals: a fixed BAR is left as it is, one without alignment is marked unset. */
		struct resource *r1 = &dev->resource[1];
		const unsigned long flags = r1->flags;
		r1->flags |= IORESOURCE_PCI_FIXED;
		KTEST_CASE_EQ(t, c.name, pci_assign_resource(dev, 1), 0);
		KTEST_CASE_EQ(t, c.name, r1->parent == nullptr, true);
		r1->flags = flags & ~(IORESOURCE_SIZEALIGN | IORES_F_STARTALIGN);
		KTEST_CASE_EQ(t, c.name, pci_assign_resource(dev, 1), -EINVAL);
		KTEST_CASE_EQ(t, c.name, (r1->flags & IORESOURCE_UNSET) != 0, true);
		r1->flags = flags;
	}
}


/*
 * Resizing the windows of one bridge with a hotplug bridge below it: the
 * optional reserves of the bridge below are placed inside the windows of
 * the one resized, and the bridge below is programmed.
 */
void bridge_pass_reaches_bridges_below(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int top = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 2);
	int below = s.t->add_bridge(top, PCI_DEVFN(0, 0), 1, 2, 2);
	/* Its windows closed (base above limit), so that nothing of their own size is kept. */
	s.t->put(below, PCI_IO_BASE, 0x00f0, 2);
	s.t->put(below, PCI_MEMORY_BASE, 0x0000fff0, 4);
	s.t->put(below, PCI_PREF_MEMORY_BASE, 0x0000fff0, 4);
	int ep = s.t->add(top, PCI_DEVFN(1, 0), 0x7e7e, 0x6302, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->bar(ep, PCI_BASE_ADDRESS_0, 0, 0xfffff000); /* 4 KiB */
	s.mem.start = 0xc0000000;
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *br = s.dev(0, PCI_DEVFN(1, 0)), *hp = s.dev(1, PCI_DEVFN(0, 0)), *dev = s.dev(1, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, br && hp && dev);
	hp->is_hotplug_bridge = true;
	pci_assign_unassigned_bridge_resources(br);
	struct resource *hp_io = &hp->resource[IO], *hp_mem = &hp->resource[MEM];
	KTEST_EXPECT(t, hp_io->parent == &br->resource[IO]);
	KTEST_EXPECT_EQ(t, static_cast<u64>(resource_size(hp_io)), 0x1000ull);
	KTEST_EXPECT(t, hp_mem->parent == &br->resource[MEM] || hp_mem->parent == &br->resource[PREF]);
	KTEST_EXPECT_EQ(t, static_cast<u64>(resource_size(hp_mem)), 0x200000ull);
	KTEST_EXPECT(t, dev->resource[0].parent != nullptr);
	/* The bridge below was told its windows. */
	KTEST_EXPECT_EQ(t, s.t->get32(below, PCI_IO_BASE) & 0xf0, static_cast<u32>(hp_io->start >> 8) & 0xf0);
	KTEST_EXPECT_EQ(t, s.t->get32(below, PCI_MEMORY_BASE) & 0xfff0, static_cast<u32>(hp_mem->start >> 16) & 0xfff0);
}

/*
 * The bridge pass retried: a 64-bit prefetchable BAR too large for the
 * windows firmware gave its bridge. The retry releases the bridge's
 * 64-bit prefetchable window, the one such a BAR belongs in, and grows
 * it above 4 GiB; the memory window, which could never hold 8 GiB below
 * 4 GiB, is left as it was.
 */
void bridge_pass_retry_grows_64bit_window(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int br = bridge(s.t, true);
	int ep = s.t->add(br, PCI_DEVFN(0, 0), 0x7e7e, 0x6303, 0x030000 << 8, PCI_HEADER_TYPE_NORMAL);
	/* 8 GiB: no writable address bit in the low half. */
	s.t->bar(ep, PCI_BASE_ADDRESS_0, PCI_BASE_ADDRESS_MEM_PREFETCH | PCI_BASE_ADDRESS_MEM_TYPE_64, 0);
	s.t->bar(ep, PCI_BASE_ADDRESS_1, 0, 0xfffffffe);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *b = s.dev(0, PCI_DEVFN(1, 0)), *dev = s.dev(1, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, b && dev);
	KTEST_ASSERT(t, (dev->resource[0].flags & IORESOURCE_MEM_64) && resource_size(&dev->resource[0]) == 0x200000000ULL);
	/* The windows firmware left: 1 MiB each, claimed. */
	struct resource *mem = &b->resource[MEM], *pref = &b->resource[PREF];
	b->resource[IO].flags = 0;
	mem->start = 0xa0000000;
	mem->end = 0xa00fffff;
	mem->flags = IORESOURCE_MEM;
	pref->start = 0x100000000ULL;
	pref->end = 0x1000fffffULL;
	pref->flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64 | PCI_PREF_RANGE_TYPE_64;
	KTEST_ASSERT(t, pci_claim_resource(b, MEM) == 0 && pci_claim_resource(b, PREF) == 0);
	pci_assign_unassigned_bridge_resources(b);
	KTEST_EXPECT(t, dev->resource[0].parent == pref);
	KTEST_EXPECT(t, resource_size(pref) >= 0x200000000ULL && pref->start >= 0x100000000ULL);
	KTEST_EXPECT(t, mem->parent == &s.mem && mem->start == 0xa0000000 && mem->end == 0xa00fffff);
}

/* The bridge's window writes, in order, while a case programs it. */
struct WindowWrites {
	int bridge;
	int n;
	struct {
		int where;
		u32 val;
	} w[32];
};

void note_window_write(FakeTree *t, int f, int where, int, u32 val)
{
	auto *ww = static_cast<WindowWrites *>(t->hook_data);
	if (f == ww->bridge && where >= PCI_IO_BASE && where <= PCI_IO_BASE_UPPER16 && ww->n < 32)
		ww->w[ww->n++] = {where, val};
}

/* The position of the first write of val to where, or -1. */
int first_write(const WindowWrites &ww, int where, u32 val)
{
	for (int i = 0; i < ww.n; i++)
		if (ww.w[i].where == where && ww.w[i].val == val)
			return i;
	return -1;
}

/*
 * The window registers in the bridge's encodings, from the one range
 * each root window leaves: a closed window reads base above limit, and
 * a 64-bit window's upper limit is zeroed before the lower halves move.
 */
void window_encodings(struct ktest *t)
{
	constexpr u64 PREF_AT = 224ull << 30;
	struct Case {
		const char *name;
		bool io_1k;
		u64 io_start, io_end; /* the root's I/O window */
		u32 io_bar;           /* ports behind, 0: none */
		u32 mem_bar;          /* 32-bit memory behind, 0: none */
		u32 pref_bar;         /* 64-bit prefetchable memory behind, 0: none */
		u32 want_io, want_io_upper, want_mem, want_pref, want_pref_upper;
	};
	static const Case cases[] = {
		{"4 KiB I/O granularity", false, 0x2000, 0x2fff, 0x100, 0x800000, 0, 0x2020, 0, 0xf070f000, 0xfff0, 0},
		{"1 KiB I/O granularity", true, 0x2400, 0x27ff, 0x100, 0x800000, 0, 0x2424, 0, 0xf070f000, 0xfff0, 0},
		{"nothing behind but 64-bit prefetchable", false, 0x2000, 0x2fff, 0, 0, 0x10000000, 0x00f0, 0, 0xfff0,
		 0x0ff00000, 0x38},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int br = bridge(s.t, true);
		s.t->set_wmask(br, PCI_PREF_LIMIT_UPPER32, 0xffffffff);
		s.t->set_wmask(br, PCI_IO_BASE_UPPER16, 0xffffffff);
		s.t->put(br, PCI_IO_BASE, 0x00f0, 2); /* firmware left the I/O range closed */
		int ep = s.t->add(br, PCI_DEVFN(0, 0), 0x7e7e, 0x6301, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		if (c.mem_bar)
			s.t->bar(ep, PCI_BASE_ADDRESS_0, 0, ~(c.mem_bar - 1));
		if (c.pref_bar) {
			s.t->bar(ep, PCI_BASE_ADDRESS_2, 0xc, ~(c.pref_bar - 1));
			s.t->bar(ep, PCI_BASE_ADDRESS_3, 0, 0xffffffff);
		}
		if (c.io_bar)
			s.t->bar(ep, PCI_BASE_ADDRESS_4, PCI_BASE_ADDRESS_SPACE_IO, ~(c.io_bar - 1));
		s.io.start = c.io_start;
		s.io.end = c.io_end;
		if (c.pref_bar) {
			s.mem.start = PREF_AT;
			s.mem.end = PREF_AT + c.pref_bar - 1;
			s.mem.flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;
		} else {
			s.mem.start = 0xf0000000;
			s.mem.end = 0xf07fffff;
		}
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *b = s.dev(0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, b);
		b->io_window_1k = c.io_1k;
		WindowWrites ww = {};
		ww.bridge = br;
		s.t->hook_data = &ww;
		s.t->on_write = note_window_write;
		pci_assign_unassigned_root_bus_resources(s.root);
		s.t->on_write = nullptr;
		KTEST_CASE_EQ(t, c.name, s.t->get32(br, PCI_IO_BASE) & 0xffff, c.want_io);
		KTEST_CASE_EQ(t, c.name, s.t->get32(br, PCI_IO_BASE_UPPER16), c.want_io_upper);
		KTEST_CASE_EQ(t, c.name, s.t->get32(br, PCI_MEMORY_BASE), c.want_mem);
		/* The low nibbles of the prefetchable base and limit are the bridge's 64-bit type. */
		KTEST_CASE_EQ(t, c.name, s.t->get32(br, PCI_PREF_MEMORY_BASE) & 0xfff0fff0, c.want_pref);
		KTEST_CASE_EQ(t, c.name, s.t->get32(br, PCI_PREF_BASE_UPPER32), c.want_pref_upper);
		KTEST_CASE_EQ(t, c.name, s.t->get32(br, PCI_PREF_LIMIT_UPPER32), c.want_pref_upper);
		/* The I/O range is closed through its upper half while the low word changes. */
		const int io_close = first_write(ww, PCI_IO_BASE_UPPER16, 0x0000ffff);
		const int io_low = first_write(ww, PCI_IO_BASE, c.want_io);
		KTEST_CASE_EQ(t, c.name, io_close >= 0 && io_close < io_low, true);
		if (c.pref_bar) {
			const int closed = first_write(ww, PCI_PREF_LIMIT_UPPER32, 0);
			const int low = first_write(ww, PCI_PREF_MEMORY_BASE, c.want_pref);
			const int base_up = first_write(ww, PCI_PREF_BASE_UPPER32, c.want_pref_upper);
			const int limit_up = first_write(ww, PCI_PREF_LIMIT_UPPER32, c.want_pref_upper);
			KTEST_CASE_EQ(t, c.name, closed >= 0 && closed < low && low < base_up && base_up < limit_up, true);
		}
	}
}

} // namespace

KTEST_SUITE(pci_setup_bus,
	KTEST_CASE(bridge_pass_reaches_bridges_below),
	KTEST_CASE(bridge_pass_retry_grows_64bit_window),
	KTEST_CASE(assign_past_transparent_bridge),
	KTEST_CASE(hotplug_reserves),
	KTEST_CASE(place_and_program),
	KTEST_CASE(impossible_alignment),
	KTEST_CASE(cardbus_windows),
	KTEST_CASE(window_encodings));
