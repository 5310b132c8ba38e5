/*
 * The x86 PCI start-up's machine rows: the machines that number devices
 * breadth-first and those with functions past slot 0 below their PCI
 * Express links, those that may skip the ISA alignment, the host-bridge
 * window choice, the firmware's 0xB1 record, and what "pcie_scan_all"
 * finds behind a made-up root port.
 */
#include <varno/ktest.h>
#include <varno/dmi.h>
#include "dmi_made_up.h"
#include <varno/pci.h>
#include <varno/string.h>
#include <asm/pci_x86.h>
#include "fake_pci_tree_ktest.h"

namespace {

void machine_rows(struct ktest *t)
{
	struct Case {
		const char *vendor, *product;
		int bf_before, bf_after;
		bool scan_all;
	};
	static const Case cases[] = {
		{"Dell Inc.", "PowerEdge 2950", pci_bf_sort_default, pci_dmi_bf, false},
		/* The vendor is matched as "Dell", whatever follows it. */
		{"Dell Computer Corporation", "PowerEdge 1950", pci_bf_sort_default, pci_dmi_bf, false},
		{"HP", "ProLiant DL380", pci_bf_sort_default, pci_dmi_bf, false},
		/* "pci=nobfsort" or "pci=bfsort" came first: the row changes nothing. */
		{"Dell Inc.", "PowerEdge 2950", pci_force_nobf, pci_force_nobf, false},
		{"Dell Inc.", "PowerEdge 2950", pci_force_bf, pci_force_bf, false},
		{"Stratus", "ftServer", pci_bf_sort_default, pci_bf_sort_default, true},
		{"NEC", "Express5800/R31", pci_bf_sort_default, pci_bf_sort_default, true},
		{"Dell Inc.", "PowerEdge 2850", pci_bf_sort_default, pci_bf_sort_default, false},
		{"QEMU", "Standard PC", pci_bf_sort_default, pci_bf_sort_default, false},
	};
	int saved_bf = pci_bf_sort, saved_flags = pci_flags;
	for (const Case &c : cases) {
		const char *fields[DMI_STRING_MAX] = {};
		fields[DMI_SYS_VENDOR] = c.vendor;
		fields[DMI_PRODUCT_NAME] = c.product;
		dmi_made_up_machine(fields);
		pci_bf_sort = c.bf_before;
		pci_flags = saved_flags & ~PF_SCAN_ALL_PCIE;
		dmi_check_pciprobe();
		KTEST_CASE_EQ(t, c.product, pci_bf_sort, c.bf_after);
		KTEST_CASE_EQ(t, c.product, (pci_flags & PF_SCAN_ALL_PCIE) != 0, c.scan_all);
	}
	dmi_made_up_restore();
	pci_bf_sort = saved_bf;
	pci_flags = saved_flags;
}

/* The IBM machines that may skip the ISA alignment of I/O windows; nothing else gets the bit. */
void isa_align_rows(struct ktest *t)
{
	struct Case {
		const char *vendor, *product;
		bool skip;
	};
	static const Case cases[] = {
		{"IBM", "x3800", true},          {"IBM", "x3850", true},   {"IBM", "x3950", true},
		{"IBM", "IBM System x3850 M2", true}, {"IBM", "x3650", false}, {"Lenovo", "x3850", false},
	};
	const unsigned int saved = pci_probe;
	for (const Case &c : cases) {
		const char *fields[DMI_STRING_MAX] = {};
		fields[DMI_SYS_VENDOR] = c.vendor;
		fields[DMI_PRODUCT_NAME] = c.product;
		dmi_made_up_machine(fields);
		pci_probe = saved & ~PCI_SKIP_ISA_ALIGN;
		dmi_check_skip_isa_align();
		KTEST_CASE_EQ(t, c.product, (pci_probe & PCI_SKIP_ISA_ALIGN) != 0, c.skip);
		/* Only that bit: the probe word is otherwise left as it was. */
		KTEST_CASE_EQ(t, c.product, pci_probe & ~PCI_SKIP_ISA_ALIGN, saved & ~PCI_SKIP_ISA_ALIGN);
	}
	dmi_made_up_restore();
	pci_probe = saved;
}

/* The host-bridge window choice: machine rows, then the options over them; the one machine whose segments are ignored. */
void crs_policy(struct ktest *t)
{
	struct Case {
		const char *name, *sys_vendor, *product, *board_vendor, *bios_version;
		unsigned int probe_bits;
		bool use_crs, ignore_seg;
	};
	static const Case cases[] = {
		{"x3800", "IBM", "x3800", nullptr, nullptr, 0, true, false},
		{"x3800 nocrs", "IBM", "x3800", nullptr, nullptr, PCI_ROOT_NO_CRS, false, false},
		{"Studio 1557", nullptr, "Studio 1557", "Dell Inc.", "A09", 0, false, false},
		{"Studio 1557 use_crs", nullptr, "Studio 1557", "Dell Inc.", "A09", PCI_USE_CRS, true, false},
		{"Studio 1557 A10", nullptr, "Studio 1557", "Dell Inc.", "A10", 0, true, false},
		{"xw9300", "Hewlett-Packard", "HP xw9300 Workstation", nullptr, nullptr, 0, true, true},
		{"xw8400", "Hewlett-Packard", "HP xw8400 Workstation", nullptr, nullptr, 0, true, false},
	};
	const unsigned int saved_probe = pci_probe;
	const bool saved_crs = pci_use_crs, saved_seg = pci_ignore_seg;
	for (const Case &c : cases) {
		const char *fields[DMI_STRING_MAX] = {};
		fields[DMI_SYS_VENDOR] = c.sys_vendor;
		fields[DMI_PRODUCT_NAME] = c.product;
		fields[DMI_BOARD_VENDOR] = c.board_vendor;
		fields[DMI_BIOS_VERSION] = c.bios_version;
		dmi_made_up_machine(fields);
		pci_probe = (saved_probe & ~(PCI_ROOT_NO_CRS | PCI_USE_CRS)) | c.probe_bits;
		pci_ignore_seg = false;
		pci_crs_decide(0);
		KTEST_CASE_EQ(t, c.name, pci_use_crs, c.use_crs);
		KTEST_CASE_EQ(t, c.name, pci_ignore_seg, c.ignore_seg);
	}
	dmi_made_up_restore();
	pci_probe = saved_probe;
	pci_use_crs = saved_crs;
	pci_ignore_seg = saved_seg;
}

void type_b1_records(struct ktest *t)
{
	struct Case {
		u8 type;
		u32 word;
		int before, after;
	};
	static const Case cases[] = {
		{0xb1, 1U << 9, 0, 1}, {0xb1, 2U << 9, 0, 2}, {0xb1, 3U << 9, 1, 1},
		{0xb1, 0, 2, 2},       {0xb0, 1U << 9, 0, 0}, {0xb1, 0xfffff9ff | (2U << 9), 0, 2},
	};
	int saved = smbios_type_b1_flag;
	for (const Case &c : cases) {
		u8 rec[8] = {c.type, sizeof(rec), 0x12, 0x00};
		memcpy(rec + 4, &c.word, 4);
		smbios_type_b1_flag = c.before;
		read_dmi_type_b1(reinterpret_cast<const struct dmi_header *>(rec), nullptr);
		KTEST_EXPECT_EQ(t, smbios_type_b1_flag, c.after);
	}
	smbios_type_b1_flag = saved;
}

/* A root port's link has one device, at slot 0; slot 3 is only seen with pcie_scan_all. */
void scan_all_behind_root_port(struct ktest *t)
{
	int saved = pci_flags;
	for (int all = 0; all < 2; all++) {
		pci_flags = all ? (saved | PF_SCAN_ALL_PCIE) : (saved & ~PF_SCAN_ALL_PCIE);
		Scan s;
		KTEST_ASSERT(t, s.t);
		int rp = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
		s.t->put(rp, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
		s.t->put(rp, PCI_CAPABILITY_LIST, 0x40, 1);
		s.t->put(rp, 0x40, static_cast<u32>(PCI_CAP_ID_EXP | (PCI_EXP_TYPE_ROOT_PORT << 4 | 2) << 16), 4);
		s.t->add(rp, PCI_DEVFN(0, 0), 0x1234, 0x0001, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		s.t->add(rp, PCI_DEVFN(3, 0), 0x1234, 0x0002, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		bool ok = s.scan();
		pci_flags = saved;
		KTEST_ASSERT(t, ok);
		KTEST_EXPECT(t, s.dev(1, PCI_DEVFN(0, 0)) != nullptr);
		KTEST_CASE_EQ(t, all ? "scan all" : "one child", s.dev(1, PCI_DEVFN(3, 0)) != nullptr, all == 1);
	}
}

} // namespace

KTEST_SUITE(pci_x86_dmi, KTEST_CASE(machine_rows), KTEST_CASE(isa_align_rows), KTEST_CASE(crs_policy),
	    KTEST_CASE(type_b1_records), KTEST_CASE(scan_all_behind_root_port));
