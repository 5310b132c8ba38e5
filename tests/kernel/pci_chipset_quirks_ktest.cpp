/*
 * The chipset and device corrections of resources, class codes and
 * chipset registers, on made-up functions: a table of devices, each with
 * the registers its firmware left, the correction that must fire when it
 * is scanned (and, for the final ones, added), and what it changes.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/string.h>
#include <varno/bitops.h>
#include <asm/io_apic.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include "dmi_made_up.h"
#include <varno/err.h>
#include <varno/kthread.h>
#include "fake_pci_tree_ktest.h"

namespace {

// Runs rows of made-up PCI functions through the kernel's own scan and compares one observed value
// per row with the expected one. run_table builds a fresh fake tree for a row, presets its
// registers, scans, adds the devices if the row asks for it, and lets observe read the value that
// the row's Check selects. The corrections also write kernel-wide globals, so these are reset
// before a row and put back after the table. Hidden SMBus boards, the V-Link line and the
// Thunderbolt wait need more setup than a row can hold and have their own functions with local
// tables.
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
	DEV_FLAGS, /* dev_flags & where */
	NO_MSI,
	BROKEN_INTX,
	REROUTE,   /* irq_reroute_variant */
	IRQ,
	D3_DELAY,
	NO_D1D2,
	MMIO_ON,
	PARITY,    /* broken_parity_status */
	MSI_ON,    /* pci_msi_enable */
	SUB_BUS_FLAGS, /* the secondary bus's flags */
	ALIAS,     /* devfn where is a DMA alias */
	PCIE_CAP,  /* where the PCI Express capability was found */
};

// One configuration register as firmware left it, stored in the fake function before the scan. The
// size is 1, 2 or 4 bytes; {0xd0, 20, 1} stores the single byte 20 at offset 0xd0.
struct Preset {
	int where;
	u32 val;
	int size; /* 0: none */
};

// One row: a function's identity and registers, then what to look at and what it must be. Rows are
// initialised by position, so a new member belongs at the end with a default; put anywhere else it
// would shift the values of the rows already written.
struct Case {
	const char *name;
	u16 vendor, device;
	// The whole register at PCI_CLASS_REVISION: class code in the upper 24 bits, revision in the
	// low byte. 0x068000 << 8 | 1 is class 0x068000, revision 1, which is how a row picks a
	// revision.
	u32 class_rev;
	unsigned int devfn;
	// Entries a row doesn't give are zero-filled, so their size is 0 and the setup loop passes
	// over them.
	Preset regs[4];
	// The writable bits set the size the scan finds: mask 0xfe000000 leaves 25 low bits fixed,
	// which makes a BAR of 32 MiB, and 0xffffff80 makes one of 128 bytes.
	u32 bar0, bar0_mask; /* BAR 0's value and writable bits (0: no BAR) */
	u32 bar1, bar1_mask;
	// False means the value is read after the scan alone, before the devices are added, so a
	// correction of the final pass can't be what produced it.
	bool final;          /* the correction runs when the function is added */
	Check check;
	// Its meaning follows the check: a configuration offset for the REG checks, a resource index
	// for the RES checks, a flag mask for DEV_FLAGS, a devfn for ALIAS. Checks that read a single
	// field ignore it, and their rows hold 0.
	int where;
	u64 want;
	bool pcie = false; /* a PCI Express endpoint, with the extended space */
	bool ioapic_quirks_off = false; /* as with "noioapicquirk" */
};

// Low bits of a BAR value that tell memory from I/O space. MEM is 0 and changes nothing; it only
// makes a row say which kind it means.
constexpr u32 MEM = 0, IO = PCI_BASE_ADDRESS_SPACE_IO;

// Several corrections have a second row just outside their condition, to show that they leave
// other devices alone: the PLX 9050 BAR of 0x80 bytes grows to 0x100 at revision 1 and stays 0x80
// at revision 2. The NTB exponent 20 gives 1 << 20 = 0x100000 bytes, while 65 must leave the BAR
// untouched. The JMicron 2360 row starts from all ones so that cleared bits show: 0xff32adfd has
// lost the bits 0x00cd5202. The 2366 and 2368 rows start from 0 and show the bits that get set.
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
	{"Toshiba IDE: BAR 0 with bit 3 becomes 16 ports", 0x102f, 0x0105, 0x010105 << 8, /* native mode */ PCI_DEVFN(1, 0), {},
	 0x1008 | IO, 0xfffffff8, 0, 0, false, RES_UNSET, 0, 0x10},
	{"Intel NTB: BAR 2 sized by its exponent", 0x8086, 0x0e08, 0x068000 << 8, PCI_DEVFN(1, 0),
	 {{0xd0, 20, 1}, {0xd1, 16, 1}}, 0, 0, 0, 0, false, RES_SIZE, 2, 0x100000},
	{"Intel NTB: an exponent past 63 leaves BAR 4", 0x8086, 0x0e0d, 0x068000 << 8, PCI_DEVFN(1, 0),
	 {{0xd0, 20, 1}, {0xd1, 65, 1}}, 0, 0, 0, 0, false, RES_SIZE, 4, 1},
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

// Same row format, for state outside resources and classes. Small presets show which bits change:
// 0x0001 becomes 0x4001 when bit 14 is set for the ICH6, and 0xab yields interrupt 0xb, its low
// four bits. In the ULi row 0xa8010008 is a capability with ID 8, no next entry and 0x01 in byte
// 0x42, which must end up 0. The first QAT row ends its list at 0x48 and puts the PCI Express
// capability at 0x50, where walking the list can't reach it.
const Case irq_cases[] = {
	/* MSI and INTx */
	{"SiS 761: MSI off for the system", 0x1039, 0x0761, 0x060000 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, true, MSI_ON, 0, 0},
	{"Intel 3590 MCH: no MSI", 0x8086, 0x3590, 0x060000 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, true, NO_MSI, 0, 1},
	{"PXH: no MSI from the start", 0x8086, 0x0329, 0x060400 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, false, NO_MSI, 0, 1},
	{"Attansic L1: MSI with INTx on", 0x1969, 0x1062, 0x020000 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, true, DEV_FLAGS, PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG, PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG},
	{"QCA rev 0x17: MSI with INTx on", 0x1969, 0x1091, 0x020000 << 8 | 0x17, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, true, DEV_FLAGS, PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG, PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG},
	{"QCA rev 0x18: fixed", 0x1969, 0x1091, 0x020000 << 8 | 0x18, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, true, DEV_FLAGS, PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG, 0},
	{"Realtek 8169: INTx masking broken", 0x10ec, 0x8169, 0x020000 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, true, BROKEN_INTX, 0, 1},
	/* Interrupt routing */
	{"ICH6 boot interrupt off", 0x8086, 0x25ac, 0x088000 << 8, PCI_DEVFN(1, 0), {{0x40, 0x0001, 2}},
	 0, 0, 0, 0, true, REG16, 0x40, 0x4001},
	{"ICH6 with the I/O APIC quirks off: left", 0x8086, 0x25ac, 0x088000 << 8, PCI_DEVFN(1, 0), {{0x40, 0x0001, 2}},
	 0, 0, 0, 0, true, REG16, 0x40, 0x0001, false, true},
	{"ESB2 with the I/O APIC quirks off: not rerouted", 0x8086, 0x2670, 0x060400 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, true, REROUTE, 0, 0, false, true},
	{"AMD 8131 rev 0x11: boot interrupt off", 0x1022, 0x7450, 0x060400 << 8 | 0x11, PCI_DEVFN(1, 0),
	 {{0x40, 0x3, 4}}, 0, 0, 0, 0, true, REG32, 0x40, 0x2},
	{"AMD 8131 rev 0x12: left", 0x1022, 0x7450, 0x060400 << 8 | 0x12, PCI_DEVFN(1, 0),
	 {{0x40, 0x3, 4}}, 0, 0, 0, 0, true, REG32, 0x40, 0x3},
	{"AMD 8111: boot interrupt word cleared", 0x1022, 0x746b, 0x060100 << 8, PCI_DEVFN(1, 0),
	 {{0x56, 0x1234, 2}}, 0, 0, 0, 0, true, REG16, 0x56, 0},
	{"ESB2 bridge: interrupts rerouted", 0x8086, 0x2670, 0x060400 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, true, REROUTE, 0, INTEL_IRQ_REROUTE_VARIANT},
	{"VT8237: APIC de-assert bypassed", 0x1106, 0x3227, 0x060100 << 8, PCI_DEVFN(1, 0), {{0x5b, 0x01, 1}},
	 0, 0, 0, 0, true, REG8, 0x5b, 0x09},
	{"VIA ACPI: the interrupt its register names", 0x1106, 0x3057, 0x068000 << 8, PCI_DEVFN(1, 0),
	 {{0x42, 0xab, 1}}, 0, 0, 0, 0, false, IRQ, 0, 0xb},
	/* DMA aliases */
	{"Ricoh e476 function 2 aliases function 0", 0x1180, 0xe476, 0x080500 << 8, PCI_DEVFN(1, 2), {},
	 0, 0, 0, 0, false, ALIAS, PCI_DEVFN(1, 0), 1},
	{"Marvell 9172 function 0 aliases function 1", 0x1b4b, 0x9172, 0x010601 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, false, ALIAS, PCI_DEVFN(1, 1), 1},
	{"Adaptec 02bb aliases 01.0", 0x9005, 0x0285, 0x010400 << 8, PCI_DEVFN(3, 0),
	 {{PCI_SUBSYSTEM_VENDOR_ID, 0x9005 | 0x02bbu << 16, 4}}, 0, 0, 0, 0, false, ALIAS, PCI_DEVFN(1, 0), 1},
	{"Xeon Phi aliases 12.3", 0x8086, 0x2260, 0x0b4000 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, false, ALIAS, PCI_DEVFN(0x12, 3), 1},
	/* Power management */
	{"Intel 25e3: no D1/D2", 0x8086, 0x25e3, 0x060400 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, true, NO_D1D2, 0, 1},
	{"Intel 8c26: no D3 delay", 0x8086, 0x8c26, 0x0c0320 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, true, D3_DELAY, 0, 0},
	{"VIA IDE: never D3", 0x1106, 0x0571, 0x01018a << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, false, DEV_FLAGS, PCI_DEV_FLAGS_NO_D3, PCI_DEV_FLAGS_NO_D3},
	{"Atheros 0032: no bus reset", 0x168c, 0x0032, 0x028000 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, false, DEV_FLAGS, PCI_DEV_FLAGS_NO_BUS_RESET, PCI_DEV_FLAGS_NO_BUS_RESET},
	{"AMD graphics on the root bus: PM reset kept", 0x1002, 0x6779, 0x030000 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, false, DEV_FLAGS, PCI_DEV_FLAGS_NO_PM_RESET, 0},
	{"a host bridge keeps decoding memory", 0x1b36, 0x0070, 0x060000 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, false, MMIO_ON, 0, 1},
	/* PCI Express and VPD */
	{"VT-d checker errors masked", 0x8086, 0x342e, 0x088000 << 8, PCI_DEVFN(1, 0), {{0x1ac, 0x5, 4}},
	 0, 0, 0, 0, false, REG32, 0x1ac, 0x80000005u, true},
	{"CK804 AER capability linked", 0x10de, 0x005d, 0x060400 << 8, PCI_DEVFN(1, 0), {{0xf40, 0, 4}},
	 0, 0, 0, 0, true, REG8, 0xf41, 0x20, true},
	{"Mellanox Tavor: parity not believed", 0x15b3, 0x5a46, 0x060400 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, true, PARITY, 0, 1},
	{"Ricoh R5C832: its MMC function off", 0x1180, 0x0832, 0x0c0010 << 8, PCI_DEVFN(1, 0), {{0xc8, 0, 4}},
	 0, 0, 0, 0, false, REG8, 0xcb, 0x02},
	{"ASUS board's AC'97 shown", 0x1106, 0x3227, 0x060100 << 8, PCI_DEVFN(1, 0),
	 {{PCI_SUBSYSTEM_VENDOR_ID, 0x1043 | 0x1234u << 16, 4}, {0x50, 0xc3, 1}}, 0, 0, 0, 0, false, REG8, 0x50, 0x03},
	{"another board's AC'97 left hidden", 0x1106, 0x3227, 0x060100 << 8, PCI_DEVFN(1, 0),
	 {{PCI_SUBSYSTEM_VENDOR_ID, 0x1462 | 0x1234u << 16, 4}, {0x50, 0xc3, 1}}, 0, 0, 0, 0, false, REG8, 0x50, 0xc3},
	{"ULi HT MSI mapping off below a host bridge without HT", 0x10b9, 0x5249, 0x060400 << 8, PCI_DEVFN(1, 0),
	 {{PCI_STATUS, PCI_STATUS_CAP_LIST, 2}, {PCI_CAPABILITY_LIST, 0x40, 1}, {0x40, 0xa8010008, 4}},
	 0, 0, 0, 0, true, REG8, 0x42, 0x00},
	{"QAT VF: the capability behind the list's end found", 0x8086, 0x0443, 0x0b4000 << 8, PCI_DEVFN(1, 0),
	 {{PCI_STATUS, PCI_STATUS_CAP_LIST, 2}, {PCI_CAPABILITY_LIST, 0x48, 1}, {0x48, PCI_CAP_ID_MSI, 4},
	  {0x50, PCI_CAP_ID_EXP | 0x0002u << 16, 4}}, 0, 0, 0, 0, false, PCIE_CAP, 0, 0x50},
	{"QAT VF with its capability listed: unchanged", 0x8086, 0x0443, 0x0b4000 << 8, PCI_DEVFN(1, 0), {},
	 0, 0, 0, 0, false, PCIE_CAP, 0, 0x40, true},
	{"Ricoh RL5C476: its MMC function off", 0x1180, 0x0476, 0x060700 << 8, PCI_DEVFN(1, 0), {{0xb4, 0, 4}},
	 0, 0, 0, 0, false, REG8, 0xb7, 0x02},
};

/* The SiS 503's hidden identity: bit 6 of 0x40 shows the 96x behind it. */
void sis_hidden_id(FakeTree *t, int f, int where, int size, u32 val)
{
	// The first register holds the vendor in its low half and the device in its high half, so the
	// compared value is 0x00081039. Checking the identity keeps the hook inert for the other rows,
	// which run with it installed too. Once the ID reads 0x0962 the test no longer matches, so a
	// later write to 0x40 doesn't hide it again.
	if (where == 0x40 && size == 1 && t->get32(f, PCI_VENDOR_ID) == (0x1039u | 0x0008u << 16) && (val & 0x40))
		t->put(f, PCI_DEVICE_ID, 0x0962, 2);
}

// Reads the one value the row asks for, widened to u64 so that flags, sizes and registers share a
// single comparison. Registers come from the fake function's own bytes, the rest from the scanned
// pci_dev or from kernel globals. The device must still be referenced here.
u64 observe(const Case &c, FakeTree *t, int f, struct pci_dev *d)
{
	switch (c.check) {
	case REG8:
		return t->fn[f].cfg[c.where];
	case REG16:
		// The low half of a four-byte read that starts at where. For PCI_CLASS_PROG that is the
		// interface byte and, above it, the subclass: class 0x010601 reads as 0x0601.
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
		// A resource that was sized but not marked unset gives 0, which no RES_UNSET row wants, so
		// the row fails unless both the flag and the size are right.
		return (d->resource[c.where].flags & IORESOURCE_UNSET) ? resource_size(&d->resource[c.where]) : 0;
	case RES_SIZE:
		// The size is end - start + 1, so a resource left all zero counts as 1 byte, not 0. That
		// is why the NTB row with exponent 65 wants 1 for BAR 4.
		return resource_size(&d->resource[c.where]);
	case PROBLEMS:
		return static_cast<u64>(pci_pci_problems);
	case ISA_DMA:
		return static_cast<u64>(isa_dma_bridge_buggy);
	case VLINK:
		// Both ends of the window in one number: 16 and 18 give 0x1012. If no correction ran, the
		// lower end is still -1 and the result is a huge sign-extended value that matches no row.
		return static_cast<u64>(via_vlink_dev_lo << 8 | via_vlink_dev_hi);
	case DEV_FLAGS:
		// Only the bits named by where are kept, so a row wants either that same mask or 0 and
		// other flags on the device don't disturb it.
		return d->dev_flags & static_cast<u32>(c.where);
	case NO_MSI:
		return d->no_msi;
	case BROKEN_INTX:
		return d->broken_intx_masking;
	case REROUTE:
		return d->irq_reroute_variant;
	case IRQ:
		return d->irq;
	case D3_DELAY:
		return d->d3_delay;
	case NO_D1D2:
		return d->no_d1d2;
	case MMIO_ON:
		return d->mmio_always_on;
	case PARITY:
		return d->broken_parity_status;
	case MSI_ON:
		return static_cast<u64>(pci_msi_enable);
	case SUB_BUS_FLAGS:
		// A function without a secondary bus gives a marker value instead of following a null
		// pointer.
		return d->subordinate ? d->subordinate->bus_flags : 0xdead;
	case PCIE_CAP:
		return d->pcie_cap;
	case ALIAS:
		// The mask pointer is tested first: a device with no mask reads as having no alias, so a
		// missing correction becomes a failed comparison and not a null access.
		return d->dma_alias_mask && test_bit(c.where, d->dma_alias_mask);
	}
	// Reached only by a check the switch doesn't handle. No row wants this value: even the JMicron
	// row that expects 0xffffffff differs, because its upper 32 bits are zero.
	return ~0ULL;
}

// Taking the table by reference keeps its length in the type, so one body serves both tables and a
// new row needs no count to be changed.
template <size_t N>
void run_table(struct ktest *t, const Case (&table)[N])
{
	// The corrections change these kernel-wide variables, which the running system uses as well;
	// the values found here are put back after the last row.
	const int saved_problems = pci_pci_problems, saved_isa = isa_dma_bridge_buggy;
	const int saved_lo = via_vlink_dev_lo, saved_hi = via_vlink_dev_hi;
	const int saved_msi = pci_msi_enable;
	const unsigned int saved_d3 = pci_pm_d3_delay;
	const int saved_quirk = noioapicquirk, saved_reroute = noioapicreroute;
	for (const Case &c : table) {
		// Set before the scan because the corrections consult it when they fire. The ICH6 row
		// expects 0x4001 with the quirks on, and its twin expects the preset 0x0001 with them off.
		noioapicquirk = c.ioapic_quirks_off;
		noioapicreroute = 0;
		// Problem bits accumulate, so starting from 0 lets a row want the complete value, such as
		// both limits for ALi Magik, and keeps the previous row's bits out.
		pci_pci_problems = 0;
		isa_dma_bridge_buggy = 0;
		// -1 stands for no V-Link bridge seen yet. The upper end starts at 18 because the VIA 8235
		// row expects it there after the correction has set only the lower end to 16; the 686 row
		// expects both ends to become 7.
		via_vlink_dev_lo = -1;
		via_vlink_dev_hi = 18;
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = s.t->add(-1, c.devfn, c.vendor, c.device, c.class_rev, PCI_HEADER_TYPE_NORMAL);
		// The scan looks at functions 1 to 7 of a slot only if function 0 answers and has the
		// multi-function bit 0x80 in its header type. Without this companion the JMicron row at
		// 01.1 and the Ricoh row at 01.2 would find no device. The index f still refers to the
		// function under test.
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
			// Makes the whole aligned 32-bit register that holds the preset writable, so the
			// correction's write sticks: a preset at 0x5b opens 0x58 to 0x5b.
			s.t->set_wmask(f, p.where & ~3, 0xffffffff);
		}
		// Builds a capability list with one entry at 0x40: PCI Express, version 2, endpoint. The
		// status bit is needed or the list isn't walked. This is written after the presets, so a
		// row that sets pcie must not place its own registers at 0x40.
		if (c.pcie) {
			s.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
			s.t->put(f, PCI_CAPABILITY_LIST, 0x40, 1);
			s.t->put(f, 0x40, static_cast<u32>(PCI_CAP_ID_EXP | (PCI_EXP_TYPE_ENDPOINT << 4 | 2) << 16), 4);
		}
		/* Class and programming interface registers writable for the mode switches. */
		s.t->set_wmask(f, PCI_CLASS_REVISION, 0xffffff00);
		// A zero mask means the row has no such BAR.
		if (c.bar0_mask)
			s.t->bar(f, PCI_BASE_ADDRESS_0, c.bar0, c.bar0_mask);
		if (c.bar1_mask)
			s.t->bar(f, PCI_BASE_ADDRESS_1, c.bar1, c.bar1_mask);
		// Must be in place before the scan, since the SiS 503 correction writes register 0x40
		// while the device is being scanned.
		s.t->on_write = sis_hidden_id;
		KTEST_ASSERT(t, s.scan());
		struct pci_bus *b = pci_find_bus(FAKE_DOMAIN, 0);
		// Takes a reference that is dropped after the comparison. A missing bus also ends in a
		// null d, so the one assertion below covers both lookups.
		struct pci_dev *d = b ? pci_get_slot(b, c.devfn) : nullptr;
		KTEST_ASSERT(t, d);
		// Adding the devices is what runs the final corrections; after a scan alone those rows
		// would still show their preset values.
		if (c.final)
			pci_bus_add_devices(s.root);
		KTEST_CASE_EQ(t, c.name, observe(c, s.t, f, d), c.want);
		pci_dev_put(d);
		s.t->on_write = nullptr;
		// Put back after every row, not just at the end: the SiS 761 row turns MSI off for the
		// whole system, and the rows after it must not run under that setting.
		pci_msi_enable = saved_msi;
		pci_pm_d3_delay = saved_d3;
	}
	noioapicquirk = saved_quirk;
	noioapicreroute = saved_reroute;
	pci_pci_problems = saved_problems;
	isa_dma_bridge_buggy = saved_isa;
	via_vlink_dev_lo = saved_lo;
	via_vlink_dev_hi = saved_hi;
}

void corrections_by_device(struct ktest *t)
{
	run_table(t, cases);
}

/* Interrupts, MSI, DMA aliases, power management, PCI Express and VPD. */
void interrupt_and_power_corrections(struct ktest *t)
{
	run_table(t, irq_cases);
}

/*
 * Boards that hide the i801 SMBus: the host bridge (scanned first, at
 * 00.0) names the board, the LPC bridge then shows the function; an
 * unknown board's LPC bridge is left alone.
 */
void hidden_smbus(struct ktest *t)
{
	// The unknown board shares vendor 0x1043 with the first one, so that row shows that the
	// subsystem device ID decides as well. The host bridge and LPC bridge are the same in all
	// three rows.
	struct Case {
		const char *name;
		u16 ssvid, ssdid;
		// The LPC bridge's 16-bit register 0xf2 after the scan. It starts as 0x0009; showing the
		// function clears bit 3 and leaves 0x0001.
		u16 want_f2;
		int want_flag;
	};
	static const Case cases[] = {
		{"ASUS P4P800 (i865): shown", 0x1043, 0x80f2, 0x0001, 1},
		{"HP board (i865): shown", 0x103c, 0x12bc, 0x0001, 1},
		{"unknown board: left hidden", 0x1043, 0x9999, 0x0009, 0},
	};
	const int saved = asus_hides_smbus;
	for (const Case &c : cases) {
		// The flag stays set once a board has matched, so without this reset the unknown board
		// would inherit 1 from the row before it.
		asus_hides_smbus = 0;
		Scan s;
		KTEST_ASSERT(t, s.t);
		int host = s.t->add(-1, PCI_DEVFN(0, 0), 0x8086, 0x2570, 0x060000 << 8, PCI_HEADER_TYPE_NORMAL);
		// Vendor in the low half, device in the high half: 0x1043 and 0x80f2 are stored as
		// 0x80f21043.
		s.t->put(host, PCI_SUBSYSTEM_VENDOR_ID, c.ssvid | static_cast<u32>(c.ssdid) << 16, 4);
		int lpc = s.t->add(-1, PCI_DEVFN(0x1f, 0), 0x8086, 0x24d0, 0x060100 << 8, PCI_HEADER_TYPE_NORMAL);
		s.t->put(lpc, 0xf2, 0x0009, 2);
		// Opens only the upper half of the register at 0xf0, which is the 16-bit register 0xf2.
		// The comparison below reads the same register and shifts it down by 16.
		s.t->set_wmask(lpc, 0xf0, 0xffff0000);
		KTEST_ASSERT(t, s.scan());
		KTEST_CASE_EQ(t, c.name, asus_hides_smbus, c.want_flag);
		KTEST_CASE_EQ(t, c.name, s.t->get32(lpc, 0xf0) >> 16, static_cast<u32>(c.want_f2));
	}
	asus_hides_smbus = saved;
}

/*
 * VIA V-Link: a device of bus 0 inside the recorded window gets its
 * interrupt in its line register when it is enabled; one outside it, one
 * before any V-Link south bridge was seen, and one whose interrupt is no
 * legacy line (not cut down to one) are left.
 */
void vlink_line_at_enable(struct ktest *t)
{
	struct Case {
		const char *name;
		int lo;
		unsigned int slot, irq;
		u8 want;
	};
	static const Case cases[] = {
		{"in the window: line set", 15, 16, 5, 5},
		{"interrupt 0x105: left", 15, 16, 0x105, 0},
		{"interrupt 16: left", 15, 16, 16, 0},
		{"outside the window: left", 15, 12, 5, 0},
		{"no V-Link seen: left", -1, 16, 5, 0},
	};
	const int saved_lo = via_vlink_dev_lo, saved_hi = via_vlink_dev_hi;
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		const unsigned int devfn = PCI_DEVFN(c.slot, 0);
		int f = s.t->add(-1, devfn, 0x1106, 0x3038, 0x0c0300 << 8, PCI_HEADER_TYPE_NORMAL);
		s.t->set_wmask(f, PCI_INTERRUPT_LINE, 0xff);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, devfn);
		KTEST_ASSERT(t, d);
		// Cleared after the scan, so that a 0 at the end means the enable correction wrote
		// nothing, whatever the scan left there.
		s.t->fn[f].cfg[PCI_INTERRUPT_LINE] = 0;
		// Assigned after the scan because the scan fills in the device's interrupt itself.
		d->irq = c.irq;
		// The window is set just around the one call and put back before the comparison, so a
		// failed row leaves no made-up window behind.
		via_vlink_dev_lo = c.lo;
		via_vlink_dev_hi = 18;
		pci_fixup_device(pci_fixup_enable, d);
		via_vlink_dev_lo = saved_lo;
		via_vlink_dev_hi = saved_hi;
		KTEST_CASE_EQ(t, c.name, s.t->fn[f].cfg[PCI_INTERRUPT_LINE], c.want);
	}
}

// Shared between the test and its thread. It lives on the test's stack, so the test must wait for
// done before the row ends.
struct ResumeRun {
	struct pci_dev *port;
	struct completion done;
};

// Thread body that runs the port's early-resume corrections. They may block until the NHI
// completes, and the test itself signals that, so running them in the test's own thread would
// never return. Signalling done is its last use of the data.
int resume_early_fn(void *data)
{
	auto *r = static_cast<ResumeRun *>(data);
	pci_fixup_device(pci_fixup_resume_early, r->port);
	complete(&r->done);
	return 0;
}

/*
 * Apple Thunderbolt switches: at early resume a downstream port waits
 * for the NHI behind its sibling port 00.0 to resume. The NHI is held
 * "not resumed" while the port's fix-up runs; only the cases that must
 * wait are still blocked after a while.
 */
void thunderbolt_resume_wait(struct ktest *t)
{
	// The first two rows meet every condition; each later row breaks one of them: board vendor,
	// NHI class, NHI device ID or the port that is resumed.
	struct Case {
		const char *name, *board_vendor;
		u16 nhi_device;
		u32 nhi_class;
		unsigned int port_devfn;
		bool waits;
	};
	static const Case cases[] = {
		{"Apple, NHI 1513: waits", "Apple Inc.", 0x1513, 0x088000, PCI_DEVFN(3, 0), true},
		{"Apple, NHI 156c: waits", "Apple Inc.", 0x156c, 0x088000, PCI_DEVFN(3, 0), true},
		{"other board vendor", "Dell Inc.", 0x1513, 0x088000, PCI_DEVFN(3, 0), false},
		{"NHI of another class", "Apple Inc.", 0x1513, 0x0c0330, PCI_DEVFN(3, 0), false},
		{"NHI of another ID", "Apple Inc.", 0x15d2, 0x088000, PCI_DEVFN(3, 0), false},
		{"the sibling port itself", "Apple Inc.", 0x1513, 0x088000, PCI_DEVFN(0, 0), false},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		/* Two downstream ports of the switch: 00.0 leads to the NHI, 03.0 to a slot. */
		const u8 sec[2] = {1, 2};
		const unsigned int devfns[2] = {PCI_DEVFN(0, 0), PCI_DEVFN(3, 0)};
		for (int i = 0; i < 2; i++) {
			// Secondary and subordinate bus are the same number, so each port has exactly one bus
			// below it: bus 1 under 00.0 and bus 2 under 03.0.
			int p = s.t->add_bridge(-1, devfns[i], 0, sec[i], sec[i]);
			// Replaces the bridge's default identity with that of a switch port. The capability
			// written next marks it as a downstream port, version 2.
			s.t->put(p, PCI_VENDOR_ID, 0x8086 | 0x1513u << 16, 4);
			s.t->put(p, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
			s.t->put(p, PCI_CAPABILITY_LIST, 0x40, 1);
			s.t->put(p, 0x40, static_cast<u32>(PCI_CAP_ID_EXP | (PCI_EXP_TYPE_DOWNSTREAM << 4 | 2) << 16), 4);
			if (i == 0)
				s.t->add(p, PCI_DEVFN(0, 0), 0x8086, c.nhi_device, c.nhi_class << 8, PCI_HEADER_TYPE_NORMAL);
		}
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *port = s.dev(0, c.port_devfn);
		// The NHI is the only device on bus 1, behind port 00.0, and not below the port at 03.0
		// that is expected to wait for it.
		struct pci_dev *nhi = s.dev(1, PCI_DEVFN(0, 0));
		KTEST_ASSERT(t, port && nhi);
		const char *fields[DMI_STRING_MAX] = {};
		fields[DMI_BOARD_VENDOR] = c.board_vendor;
		dmi_made_up_machine(fields);
		// Saved per device because both are forced on for the run and put back before the row
		// ends.
		const bool port_async = port->dev.power.async_suspend, nhi_async = nhi->dev.power.async_suspend;
		port->dev.power.async_suspend = true;
		nhi->dev.power.async_suspend = true;
		// Marks the NHI as still resuming. A waiter blocks from here until complete_all below.
		reinit_completion(&nhi->dev.power.completion);
		ResumeRun r{port, {}};
		// Must come before the thread starts, as the thread may finish and signal at once.
		init_completion(&r.done);
		struct task_struct *tsk = kthread_run(resume_early_fn, &r, "tb_resume");
		bool started = !IS_ERR(tsk);
		if (started) {
			// Gives a port that has nothing to wait for 50 ms to finish. One that waits can't
			// finish however long this is, because the NHI's completion is signalled only
			// afterwards.
			msleep(50);
			// completion_done only looks and consumes nothing, so the wait further down still
			// works when the thread has already finished.
			KTEST_CASE_EQ(t, c.name, !completion_done(&r.done), c.waits);
		}
		/* The NHI has resumed: a waiting port goes on. */
		complete_all(&nhi->dev.power.completion);
		// Needed before r goes out of scope and before the board identity is restored, as the
		// thread may still be using both. If no thread was started, nothing would signal done and
		// this would hang.
		if (started)
			wait_for_completion(&r.done);
		dmi_made_up_restore();
		port->dev.power.async_suspend = port_async;
		nhi->dev.power.async_suspend = nhi_async;
		// Checked last, so that a thread that couldn't be started still leaves the board identity
		// and the async flags restored.
		KTEST_ASSERT(t, started);
	}
}

} // namespace

KTEST_SUITE(pci_chipset_quirks, KTEST_CASE(hidden_smbus), KTEST_CASE(corrections_by_device), KTEST_CASE(interrupt_and_power_corrections),
	    KTEST_CASE(thunderbolt_resume_wait), KTEST_CASE(vlink_line_at_enable));
