/*
 * The chipset and device corrections of resources, class codes and
 * chipset registers, on made-up functions: a table of devices, each with
 * the registers its firmware left, the correction that must fire when it
 * is scanned (and, for the final ones, added), and what it changes.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/string.h>
#include "fake_pci_tree_ktest.h"

namespace {

enum Check {
	REG8,      /* the byte at where reads want */
	REG16,
	REG32,
	CLASS,     /* the function's class code */
	DEVICE,    /* its device ID */
	CFG_SIZE,
	TRANSPARENT,
	HOTPLUG,
	IO_1K,
	RES_UNSET, /* resource where: unset, want bytes long */
	RES_SIZE,  /* resource where: want bytes long */
	PROBLEMS,  /* pci_pci_problems */
	ISA_DMA,   /* isa_dma_bridge_buggy */
	VLINK,     /* via_vlink_dev_lo << 8 | via_vlink_dev_hi */
};

struct Preset {
	int where;
	u32 val;
	int size; /* 0: none */
};

struct Case {
	const char *name;
	u16 vendor, device;
	u32 class_rev;
	unsigned int devfn;
	Preset regs[3];
	u32 bar0, bar0_mask; /* BAR 0's value and writable bits (0: no BAR) */
	u32 bar1, bar1_mask;
	bool final;          /* the correction runs when the function is added */
	Check check;
	int where;
	u64 want;
};

constexpr u32 MEM = 0, IO = PCI_BASE_ADDRESS_SPACE_IO;

const Case cases[] = {
	/* Resources */
	{"Dunord: BAR 1 becomes 16 MiB to place", 0x5544, 0x0001, 0x048000 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0xfe000000 | MEM, 0xfffff000, false, RES_UNSET, 1, 0x1000000},
	{"S3: 32 MiB BAR becomes 64 MiB", 0x5333, 0x8880, 0x030000 << 8, PCI_DEVFN(1, 0), {},
	 0xe0000000, 0xfe000000, 0, 0, false, RES_UNSET, 0, 0x4000000},
	{"S3: aligned 64 MiB BAR kept", 0x5333, 0x88f0, 0x030000 << 8, PCI_DEVFN(1, 0), {},
	 0xe0000000, 0xfc000000, 0, 0, false, RES_SIZE, 0, 0x4000000},
	{"IBM: 256-byte BAR made a page", 0x1014, 0x034a, 0x010400 << 8, PCI_DEVFN(1, 0), {},
	 0xfe000000, 0xffffff00, 0, 0, false, RES_UNSET, 0, 0x1000},
	{"PLX 9050 rev 1: 128 bytes with bit 7 become 256", 0x10b5, 0x9050, 0x068000 << 8 | 1, PCI_DEVFN(1, 0), {},
	 0xfe000080, 0xffffff80, 0, 0, false, RES_UNSET, 0, 0x100},
	{"PLX 9050 rev 2: left", 0x10b5, 0x9050, 0x068000 << 8 | 2, PCI_DEVFN(1, 0), {},
	 0xfe000080, 0xffffff80, 0, 0, false, RES_SIZE, 0, 0x80},
	{"Toshiba IDE: BAR 0 with bit 3 becomes 16 ports", 0x102f, 0x0105, 0x010100 << 8, PCI_DEVFN(1, 0), {},
	 0x1008 | IO, 0xfffffff8, 0, 0, false, RES_UNSET, 0, 0x10},
	{"Intel NTB: BAR 2 sized by its exponent", 0x8086, 0x0e08, 0x068000 << 8, PCI_DEVFN(1, 0),
	 {{0xd0, 20, 1}, {0xd1, 16, 1}}, 0, 0, 0, 0, false, RES_SIZE, 2, 0x100000},
	{"Citrine: 160 bytes of configuration space", 0x1014, 0x028c, 0x020000 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, false, CFG_SIZE, 0, 0xa0},
	{"NFP6000: 1536 bytes of configuration space", 0x19ee, 0x6003, 0x020000 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, false, CFG_SIZE, 0, 0x600},
	/* Classes and identities */
	{"Intel 82375: EISA bridge", 0x8086, 0x0482, 0x060000 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, false, CLASS, 0, 0x060200},
	{"Toshiba bridge: transparent", 0x1179, 0x0605, 0x068000 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, false, TRANSPARENT, 0, 1},
	{"Hint bridge: hot-plug", 0x3388, 0x0020, 0x068000 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, false, HOTPLUG, 0, 1},
	{"AMD Nolan: a USB device controller", 0x1022, 0x7912, 0x0c0330 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, false, CLASS, 0, 0x0c03fe},
	{"TW6864 without a class gets one", 0x1797, 0x6864, 0, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, false, CLASS, 0, 0x048001},
	{"TW6869 with a class keeps it", 0x1797, 0x6869, 0x040000 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, false, CLASS, 0, 0x040000},
	{"Netmos 9835 with a parallel port: other", 0x9710, 0x9835, 0x070002 << 8, PCI_DEVFN(1, 0),
	 {{PCI_SUBSYSTEM_VENDOR_ID, 0x1000 | 0x0012u << 16, 4}}, 0, 0, 0, 0, false, CLASS, 0, 0x078002},
	{"Netmos 9835 of IBM stays serial", 0x9710, 0x9835, 0x070002 << 8, PCI_DEVFN(1, 0),
	 {{PCI_SUBSYSTEM_VENDOR_ID, 0x1014 | 0x0299u << 16, 4}}, 0, 0, 0, 0, false, CLASS, 0, 0x070002},
	{"Netmos 9845 serial only stays serial", 0x9710, 0x9845, 0x070002 << 8, PCI_DEVFN(1, 0),
	 {{PCI_SUBSYSTEM_VENDOR_ID, 0x1000 | 0x0004u << 16, 4}}, 0, 0, 0, 0, false, CLASS, 0, 0x070002},
	{"JMicron 2360: single-function AHCI layout", 0x197b, 0x2360, 0x010601 << 8, PCI_DEVFN(1, 0),
	 {{0x40, 0xffffffff, 4}, {0x80, 0xffffffff, 4}}, 0, 0, 0, 0, false, REG32, 0x40, 0xff32adfd},
	{"JMicron 2366: bit 24 of 0x80 set", 0x197b, 0x2366, 0x010601 << 8, PCI_DEVFN(1, 0),
	 {{0x40, 0, 4}, {0x80, 0, 4}}, 0, 0, 0, 0, false, REG32, 0x80, 1u << 24},
	{"JMicron 2368: IDE layout", 0x197b, 0x2368, 0x010185 << 8, PCI_DEVFN(1, 0),
	 {{0x40, 0, 4}, {0x80, 0, 4}}, 0, 0, 0, 0, false, REG32, 0x40, 0x00c00000},
	{"JMicron function 1: left", 0x197b, 0x2360, 0x010185 << 8, PCI_DEVFN(1, 1),
	 {{0x40, 0xffffffff, 4}}, 0, 0, 0, 0, false, REG32, 0x40, 0xffffffff},
	{"AMD SB600 SATA in IDE mode: AHCI", 0x1002, 0x4380, 0x01018f << 8, PCI_DEVFN(1, 0),
	 {{0x40, 0, 1}}, 0, 0, 0, 0, false, CLASS, 0, 0x010601},
	{"AMD SB600 SATA in IDE mode: register too", 0x1002, 0x4380, 0x01018f << 8, PCI_DEVFN(1, 0),
	 {{0x40, 0, 1}}, 0, 0, 0, 0, false, REG16, PCI_CLASS_PROG, 0x0601},
	{"AMD SB700 SATA in RAID mode: left", 0x1022, 0x7800, 0x010400 << 8, PCI_DEVFN(1, 0),
	 {}, 0, 0, 0, 0, false, CLASS, 0, 0x010400},
	{"ICH3 IDE half native: both legacy", 0x8086, 0x248a, 0x01018b << 8, PCI_DEVFN(1, 0),
	 {}, 0, 0, 0, 0, false, REG8, PCI_CLASS_PROG, 0x8a},
	{"ICH3 IDE both native: left", 0x8086, 0x248a, 0x01018f << 8, PCI_DEVFN(1, 0),
	 {}, 0, 0, 0, 0, false, REG8, PCI_CLASS_PROG, 0x8f},
	{"CSB5 IDE native: legacy", 0x1166, 0x0212, 0x01018f << 8, PCI_DEVFN(1, 0),
	 {}, 0, 0, 0, 0, false, CLASS, 0, 0x01018a},
	{"SiS 961: SMBus shown", 0x1039, 0x0961, 0x060100 << 8, PCI_DEVFN(1, 0),
	 {{0x77, 0x10, 1}}, 0, 0, 0, 0, false, REG8, 0x77, 0},
	{"SiS 503 hiding a 962: its SMBus shown too", 0x1039, 0x0008, 0x060100 << 8, PCI_DEVFN(1, 0),
	 {{0x77, 0x10, 1}}, 0, 0, 0, 0, false, REG8, 0x77, 0},
	{"SiS 503 hiding a 962: its real ID", 0x1039, 0x0008, 0x060100 << 8, PCI_DEVFN(1, 0),
	 {{0x77, 0x10, 1}}, 0, 0, 0, 0, false, DEVICE, 0, 0x0962},
	{"VIA 686: the V-Link window its own slot", 0x1106, 0x0686, 0x060100 << 8, PCI_DEVFN(7, 0),
	 {}, 0, 0, 0, 0, false, VLINK, 0, 7 << 8 | 7},
	{"VIA 8235: the window from 16", 0x1106, 0x3177, 0x060100 << 8, PCI_DEVFN(17, 0),
	 {}, 0, 0, 0, 0, false, VLINK, 0, 16 << 8 | 18},
	{"P64H2 with 1 KiB I/O steps", 0x8086, 0x1460, 0x060400 << 8, PCI_DEVFN(1, 0),
	 {{0x40, 0x200, 2}}, 0, 0, 0, 0, false, IO_1K, 0, 1},
	{"MCH: overflow device shown", 0x8086, 0x2570, 0x060000 << 8, PCI_DEVFN(1, 0),
	 {{0xf4, 0, 1}}, 0, 0, 0, 0, false, REG8, 0xf4, 0x02},
	/* Final: chipset registers and the global limits */
	{"AMD 8151: standards compliance set", 0x1022, 0x700c, 0x060000 << 8, PCI_DEVFN(1, 0),
	 {{0x4c, 0, 4}, {0x84, 0, 4}}, 0, 0, 0, 0, true, REG32, 0x84, 1u << 23},
	{"MediaGX: slave disconnect boundary cleared", 0x1078, 0x0001, 0x060000 << 8, PCI_DEVFN(1, 0),
	 {{0x41, 0x03, 1}}, 0, 0, 0, 0, true, REG8, 0x41, 0x01},
	{"450NX C0: restreaming off", 0x8086, 0x84cb, 0x060000 << 8 | 4, PCI_DEVFN(1, 0),
	 {{0x40, 0x0041, 2}}, 0, 0, 0, 0, true, REG16, 0x40, 0x0001},
	{"450NX other revision: left", 0x8086, 0x84cb, 0x060000 << 8 | 3, PCI_DEVFN(1, 0),
	 {{0x40, 0x0041, 2}}, 0, 0, 0, 0, true, REG16, 0x40, 0x0041},
	{"CardBus bridge: legacy base cleared", 0x104c, 0xac55, 0x060700 << 8, PCI_DEVFN(1, 0),
	 {{0x44, 0x3e0, 4}}, 0, 0, 0, 0, true, REG32, 0x44, 0},
	{"SiS 496: no direct transfers", 0x1039, 0x0496, 0x060000 << 8, PCI_DEVFN(1, 0),
	 {}, 0, 0, 0, 0, true, PROBLEMS, 0, PCIPCI_FAIL},
	{"Natoma: limited", 0x8086, 0x7180, 0x060000 << 8, PCI_DEVFN(1, 0),
	 {}, 0, 0, 0, 0, true, PROBLEMS, 0, PCIPCI_NATOMA},
	{"ALi Magik: Triton's limit too", 0x10b9, 0x1651, 0x060000 << 8, PCI_DEVFN(1, 0),
	 {}, 0, 0, 0, 0, true, PROBLEMS, 0, PCIPCI_ALIMAGIK | PCIPCI_TRITON},
	{"AMD 8151 rev 0x13: no PCI/AGP", 0x1022, 0x7454, 0x060000 << 8 | 0x13, PCI_DEVFN(1, 0),
	 {}, 0, 0, 0, 0, true, PROBLEMS, 0, PCIAGP_FAIL},
	{"AMD 8151 rev 0x12: none", 0x1022, 0x7454, 0x060000 << 8 | 0x12, PCI_DEVFN(1, 0),
	 {}, 0, 0, 0, 0, true, PROBLEMS, 0, 0},
	{"VIA 586: ISA DMA workarounds", 0x1106, 0x0586, 0x060100 << 8, PCI_DEVFN(1, 0),
	 {}, 0, 0, 0, 0, true, ISA_DMA, 0, 1},
};

/* The SiS 503's hidden identity: bit 6 of 0x40 shows the 96x behind it. */
void sis_hidden_id(FakeTree *t, int f, int where, int size, u32 val)
{
	if (where == 0x40 && size == 1 && t->get32(f, PCI_VENDOR_ID) == (0x1039u | 0x0008u << 16) && (val & 0x40))
		t->put(f, PCI_DEVICE_ID, 0x0962, 2);
}

u64 observe(const Case &c, FakeTree *t, int f, struct pci_dev *d)
{
	switch (c.check) {
	case REG8:
		return t->fn[f].cfg[c.where];
	case REG16:
		return t->get32(f, c.where) & 0xffff;
	case REG32:
		return t->get32(f, c.where);
	case CLASS:
		return d->class_;
	case DEVICE:
		return d->device;
	case CFG_SIZE:
		return static_cast<u64>(d->cfg_size);
	case TRANSPARENT:
		return d->transparent;
	case HOTPLUG:
		return d->is_hotplug_bridge;
	case IO_1K:
		return d->io_window_1k;
	case RES_UNSET:
		return (d->resource[c.where].flags & IORESOURCE_UNSET) ? resource_size(&d->resource[c.where]) : 0;
	case RES_SIZE:
		return resource_size(&d->resource[c.where]);
	case PROBLEMS:
		return static_cast<u64>(pci_pci_problems);
	case ISA_DMA:
		return static_cast<u64>(isa_dma_bridge_buggy);
	case VLINK:
		return static_cast<u64>(via_vlink_dev_lo << 8 | via_vlink_dev_hi);
	}
	return ~0ULL;
}

void corrections_by_device(struct ktest *t)
{
	const int saved_problems = pci_pci_problems, saved_isa = isa_dma_bridge_buggy;
	const int saved_lo = via_vlink_dev_lo, saved_hi = via_vlink_dev_hi;
	for (const Case &c : cases) {
		pci_pci_problems = 0;
		isa_dma_bridge_buggy = 0;
		via_vlink_dev_lo = -1;
		via_vlink_dev_hi = 18;
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = s.t->add(-1, c.devfn, c.vendor, c.device, c.class_rev, PCI_HEADER_TYPE_NORMAL);
		if (PCI_FUNC(c.devfn)) {
			/* A second function needs a multi-function function 0. */
			int f0 = s.t->add(-1, PCI_DEVFN(PCI_SLOT(c.devfn), 0), 0x1b36, 0x0060, 0xff0000 << 8,
					  PCI_HEADER_TYPE_NORMAL | 0x80);
			KTEST_ASSERT(t, f0 >= 0);
		}
		for (const Preset &p : c.regs) {
			if (!p.size)
				continue;
			s.t->put(f, p.where, p.val, p.size);
			s.t->set_wmask(f, p.where & ~3, 0xffffffff);
		}
		/* Class and programming interface registers writable for the mode switches. */
		s.t->set_wmask(f, PCI_CLASS_REVISION, 0xffffff00);
		if (c.bar0_mask)
			s.t->bar(f, PCI_BASE_ADDRESS_0, c.bar0, c.bar0_mask);
		if (c.bar1_mask)
			s.t->bar(f, PCI_BASE_ADDRESS_1, c.bar1, c.bar1_mask);
		s.t->on_write = sis_hidden_id;
		KTEST_ASSERT(t, s.scan());
		struct pci_bus *b = pci_find_bus(FAKE_DOMAIN, 0);
		struct pci_dev *d = b ? pci_get_slot(b, c.devfn) : nullptr;
		KTEST_ASSERT(t, d);
		if (c.final)
			pci_bus_add_devices(s.root);
		KTEST_CASE_EQ(t, c.name, observe(c, s.t, f, d), c.want);
		pci_dev_put(d);
		s.t->on_write = nullptr;
	}
	pci_pci_problems = saved_problems;
	isa_dma_bridge_buggy = saved_isa;
	via_vlink_dev_lo = saved_lo;
	via_vlink_dev_hi = saved_hi;
}

} // namespace

KTEST_SUITE(pci_chipset_quirks, KTEST_CASE(corrections_by_device));
