/*
 * The x86 PCI start-up's machine rows: the machines that number devices
 * breadth-first and those with functions past slot 0 below their PCI
 * Express links, the firmware's 0xB1 record, and what "pcie_scan_all"
 * finds behind a made-up root port.
 */
#include <varno/ktest.h>
#include <varno/dmi.h>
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
		dmi_standin_set_identity(fields);
		pci_bf_sort = c.bf_before;
		pci_flags = saved_flags & ~PF_SCAN_ALL_PCIE;
		dmi_check_pciprobe();
		KTEST_CASE_EQ(t, c.product, pci_bf_sort, c.bf_after);
		KTEST_CASE_EQ(t, c.product, (pci_flags & PF_SCAN_ALL_PCIE) != 0, c.scan_all);
	}
	dmi_standin_set_identity(nullptr);
	pci_bf_sort = saved_bf;
	pci_flags = saved_flags;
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

KTEST_SUITE(pci_x86_dmi, KTEST_CASE(machine_rows), KTEST_CASE(type_b1_records), KTEST_CASE(scan_all_behind_root_port));
