/*
 * Fixed ranges from an Enhanced Allocation capability and the requested
 * re-alignment of memory BARs ("resource_alignment="), on made-up
 * functions.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/string.h>
#include "fake_pci_tree_ktest.h"
#include "../../drivers/pci/pci.h"

namespace {

constexpr int EA = 0x40;
constexpr u32 EN = 0x80000000u;

u32 ea_dw0(u32 size, u32 bei, u32 prop, u32 sprop = 0, bool enabled = true)
{
	return (enabled ? EN : 0) | sprop << 16 | prop << 8 | bei << 4 | size;
}

void enhanced_allocation(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int f = s.t->add(-1, PCI_DEVFN(5, 0), 0x1234, 0x00ea, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
	s.t->put(f, PCI_CAPABILITY_LIST, EA, 1);
	static const u32 entries[] = {
		/* BAR 0: 4 KiB of memory. */
		ea_dw0(2, 0, 0), 0xfe000000, 0x00000ffc,
		/* The ROM. */
		ea_dw0(2, 8, 0), 0xfe100000, 0x0000fffc,
		/* The ROM as bridge memory: not a property a function's range has. */
		ea_dw0(2, 8, 5), 0xfe200000, 0x00000ffc,
		/* Says three dwords follow but only two belong to it: refused, the walk goes on. */
		ea_dw0(3, 1, 0), 0xfe300000, 0x00000ffc, 0,
		/* BAR 2: prefetchable, 64-bit base and size. */
		ea_dw0(4, 2, 1), 0x00000002, 0x0ffffffe, 0x00000001, 0x00000000,
		/* BAR 3 switched off. */
		ea_dw0(2, 3, 0, 0, false), 0xfe400000, 0x00000ffc,
		/* BAR 4: a reserved primary property, memory by the secondary one. */
		ea_dw0(2, 4, 0x80, 0), 0xfe500000, 0x00001ffc,
		/* BEI 7: nothing it stands for. */
		ea_dw0(2, 7, 0), 0xfe600000, 0x00000ffc,
	};
	constexpr int NENT = 8;
	s.t->put(f, EA, 0x14u | NENT << 16, 4);
	for (size_t i = 0; i < sizeof(entries) / sizeof(entries[0]); i++)
		s.t->put(f, EA + 4 + static_cast<int>(i) * 4, entries[i], 4);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(5, 0));
	KTEST_ASSERT(t, d);
	struct Want {
		int res;
		resource_size_t start, end;
		unsigned long flags;
	};
	constexpr unsigned long FIX = IORESOURCE_PCI_FIXED | IORESOURCE_PCI_EA_BEI;
	static const Want want[] = {
		{0, 0xfe000000, 0xfe000fff, FIX | IORESOURCE_MEM},
		{PCI_ROM_RESOURCE, 0xfe100000, 0xfe10ffff, FIX | IORESOURCE_MEM},
		{1, 0, 0, 0},
		{2, 0x100000000ULL, 0x10fffffffULL, FIX | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64},
		{3, 0, 0, 0},
		{4, 0xfe500000, 0xfe501fff, FIX | IORESOURCE_MEM},
		{5, 0, 0, 0},
	};
	for (const Want &w : want) {
		struct resource *r = &d->resource[w.res];
		KTEST_CASE_EQ(t, "start", r->start, w.start);
		KTEST_CASE_EQ(t, "end", r->end, w.end);
		KTEST_CASE_EQ(t, "flags", r->flags & ~IORESOURCE_SIZEALIGN, w.flags);
	}
}

void requested_alignment(struct ktest *t)
{
	struct Case {
		const char *param;
		u16 vendor, device;
		u32 class_rev;
		bool fixed;
		resource_size_t want_size; /* 0: left as it is */
	};
	static const Case cases[] = {
		{"20@7e:00:05.0", 0x1234, 0x5678, 0x020000 << 8, false, 1u << 20},
		{"pci:1234:5678", 0x1234, 0x5678, 0x020000 << 8, false, 4096},
		{"pci:0:0", 0x8086, 0x10fb, 0x020000 << 8, false, 4096},
		{"pci:8086:10fb", 0x1234, 0x5678, 0x020000 << 8, false, 0},
		{"12@7e:01:00.0;pci:1234:0", 0x1234, 0x5678, 0x020000 << 8, false, 4096},
		{"13@00:05.0", 0x1234, 0x5678, 0x020000 << 8, false, 0},
		/* Orders too large for the alignment are held at 1 GiB, however many digits they have. */
		{"31@7e:00:05.0", 0x1234, 0x5678, 0x020000 << 8, false, 1u << 30},
		{"4294967308@7e:00:05.0", 0x1234, 0x5678, 0x020000 << 8, false, 1u << 30},
		{"99999999999@7e:00:05.0", 0x1234, 0x5678, 0x020000 << 8, false, 1u << 30},
		/* A number past 32 bits does not wrap onto this device: the entry cannot be read. */
		{"10000007e:00:05.0", 0x1234, 0x5678, 0x020000 << 8, false, 0},
		{"pci:100001234:5678", 0x1234, 0x5678, 0x020000 << 8, false, 0},
		/* A typo ends the list: the entry after it is not looked at. */
		{"7e:01:00,pci:0:0", 0x1234, 0x5678, 0x020000 << 8, false, 0},
		{"pci:0:0", 0x1234, 0x5678, 0x060000 << 8, false, 0},
		{"pci:0:0", 0x1234, 0x5678, 0x020000 << 8, true, 0},
	};
	for (const Case &c : cases) {
		pci_set_resource_alignment_param(c.param, strlen(c.param));
		{
			Scan s;
			KTEST_ASSERT(t, s.t);
			int f = s.t->add(-1, PCI_DEVFN(5, 0), c.vendor, c.device, c.class_rev, PCI_HEADER_TYPE_NORMAL);
			s.t->bar(f, PCI_BASE_ADDRESS_0, 0xfe000000, 0xffffff00);
			s.t->set_wmask(f, PCI_COMMAND, 0xffff);
			s.t->put(f, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
			bool ok = s.scan();
			KTEST_CASE_EQ(t, c.param, ok, true);
			struct pci_dev *d = ok ? s.dev(0, PCI_DEVFN(5, 0)) : nullptr;
			if (d && c.fixed) {
				/* A fixed BAR keeps its place whatever is asked: set it again with the request standing. */
				d->resource[0].start = 0xfe000000;
				d->resource[0].end = 0xfe0000ff;
				d->resource[0].flags |= IORESOURCE_PCI_FIXED;
				d->resource[0].flags &= ~IORESOURCE_UNSET;
				pci_reassigndev_resource_alignment(d);
			}
			if (d) {
				struct resource *r = &d->resource[0];
				if (c.want_size) {
					KTEST_CASE_EQ(t, c.param, resource_size(r), c.want_size);
					KTEST_CASE_EQ(t, c.param, r->start, 0u);
					KTEST_CASE_EQ(t, c.param, (r->flags & IORESOURCE_UNSET) != 0, true);
					KTEST_CASE_EQ(t, c.param, s.t->get32(f, PCI_COMMAND) & PCI_COMMAND_MEMORY, 0u);
				} else {
					KTEST_CASE_EQ(t, c.param, resource_size(r), 256u);
					KTEST_CASE_EQ(t, c.param, r->start, 0xfe000000u);
				}
			}
		}
		pci_set_resource_alignment_param("", 0);
	}
}

} // namespace

KTEST_SUITE(pci_ea, KTEST_CASE(enhanced_allocation), KTEST_CASE(requested_alignment));
