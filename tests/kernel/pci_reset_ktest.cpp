/*
 * Which reset method a function gets, on made-up functions: FLR when the
 * PCI Express capability offers it, D3hot and back when the function
 * loses its state there, the parent bus when it is alone behind a
 * bridge, none otherwise; and the configuration comes back afterwards.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "fake_pci_tree_ktest.h"

namespace {

constexpr int EXP = 0x40, PM = 0x60;

/* What the made-up hardware was asked to do. */
struct Resets {
	int flr, d3hot, d0;
};

void reset_hw(FakeTree *t, int f, int where, int size, u32 val)
{
	auto *r = static_cast<Resets *>(t->hook_data);
	if (where == EXP + PCI_EXP_DEVCTL && size == 2 && (val & PCI_EXP_DEVCTL_BCR_FLR)) {
		r->flr++;
		/* The function comes back with its BARs cleared and FLR done. */
		t->put(f, EXP + PCI_EXP_DEVCTL, 0, 2);
		t->put(f, PCI_BASE_ADDRESS_0, 0, 4);
	}
	if (where == PM + PCI_PM_CTRL && size == 2) {
		if ((val & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot)
			r->d3hot++;
		else
			r->d0++;
	}
}

void reset_methods(struct ktest *t)
{
	struct Case {
		const char *name;
		bool flr, pm, no_soft_reset, behind_bridge, sibling;
		int want_probe;
		int want_flr, want_d3hot, want_bus;
	};
	static const Case cases[] = {
		{"FLR first", true, true, false, true, false, 0, 1, 0, 0},
		{"D3hot and back", false, true, false, false, false, 0, 0, 1, 0},
		{"state kept in D3hot: the parent bus", false, true, true, true, false, 0, 0, 0, 1},
		{"alone behind a bridge: the parent bus", false, false, false, true, false, 0, 0, 0, 1},
		{"a sibling on the bus: no method", false, false, false, true, true, -ENOTTY, 0, 0, 0},
		{"on the root bus: no method", false, false, false, false, false, -ENOTTY, 0, 0, 0},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		auto *r = static_cast<Resets *>(kzalloc(sizeof(Resets), GFP_KERNEL));
		KTEST_ASSERT(t, r);
		int parent = -1;
		unsigned int devfn = PCI_DEVFN(2, 0);
		if (c.behind_bridge) {
			parent = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
			devfn = PCI_DEVFN(0, 0);
		}
		int f = s.t->add(parent, devfn, 0x1b36, 0x0050, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		if (c.sibling)
			s.t->add(parent, PCI_DEVFN(1, 0), 0x1b36, 0x0051, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		s.t->bar(f, PCI_BASE_ADDRESS_0, 0, 0xfffff000);
		s.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
		s.t->put(f, PCI_CAPABILITY_LIST, EXP, 1);
		/* A legacy endpoint (no only-child rule below a plain bridge), with PM behind it when asked. */
		s.t->put(f, EXP, static_cast<u32>(PCI_CAP_ID_EXP | (c.pm ? PM : 0) << 8 | (PCI_EXP_TYPE_LEG_END << 4 | 2) << 16), 4);
		s.t->put(f, EXP + PCI_EXP_DEVCAP, c.flr ? PCI_EXP_DEVCAP_FLR : 0, 4);
		s.t->set_wmask(f, EXP + PCI_EXP_DEVCTL, 0xffff);
		if (c.pm) {
			s.t->put(f, PM, PCI_CAP_ID_PM | 0x0003u << 16, 4);
			s.t->put(f, PM + PCI_PM_CTRL, c.no_soft_reset ? PCI_PM_CTRL_NO_SOFT_RESET : 0, 2);
			s.t->set_wmask(f, PM + PCI_PM_CTRL, PCI_PM_CTRL_STATE_MASK);
		}
		s.t->hook_data = r;
		s.t->on_write = reset_hw;
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(c.behind_bridge ? 1 : 0, devfn);
		KTEST_ASSERT(t, d);
		/* The scan gave BAR 0 an address: it must be there again after the reset. */
		s.t->put(f, PCI_BASE_ADDRESS_0, 0xfe000000, 4);
		s.t->put(f, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
		d->current_state = PCI_D0;
		KTEST_CASE_EQ(t, c.name, pci_probe_reset_function(d), c.want_probe);
		u32 resets_before = s.t->bus_resets;
		KTEST_CASE_EQ(t, c.name, pci_reset_function(d), c.want_probe);
		KTEST_CASE_EQ(t, c.name, r->flr, c.want_flr);
		KTEST_CASE_EQ(t, c.name, r->d3hot, c.want_d3hot);
		KTEST_CASE_EQ(t, c.name, r->d3hot ? r->d0 >= 1 : true, true);
		KTEST_CASE_EQ(t, c.name, static_cast<int>(s.t->bus_resets - resets_before), c.want_bus);
		KTEST_CASE_EQ(t, c.name, s.t->get32(f, PCI_BASE_ADDRESS_0), 0xfe000000u);
		KTEST_CASE_EQ(t, c.name, s.t->get32(f, PCI_COMMAND) & 0xffff, static_cast<u32>(PCI_COMMAND_MEMORY));
		s.t->on_write = nullptr;
		kfree(r);
	}
}

/*
 * The device-specific methods come first and decide, failure included:
 * Intel 82599 virtual functions get an FLR they do not advertise, Ivy
 * Bridge graphics without a mappable BAR fail (no FLR in its place),
 * Chelsio T4 adapters have theirs and later ones fall through.
 */
void device_specific_resets(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 vendor, device;
		bool flr_cap;
		int want_probe, want_reset, want_flr;
	};
	static const Case cases[] = {
		{"82599 virtual function: FLR without the capability", 0x8086, 0x10ed, false, 0, 0, 1},
		{"Ivy Bridge graphics without BAR 0: no fallback", 0x8086, 0x0156, true, 0, -ENOMEM, 0},
		{"second Ivy Bridge ID the same", 0x8086, 0x0166, true, 0, -ENOMEM, 0},
		{"Chelsio T5: the generic FLR", 0x1425, 0x5001, true, 0, 0, 1},
		{"Chelsio T5 without FLR: no method", 0x1425, 0x5001, false, -ENOTTY, -ENOTTY, 0},
		{"Chelsio T4: its own method", 0x1425, 0x4001, false, 0, -1, 0},
		{"another Intel function without FLR: no method", 0x8086, 0x10ee, false, -ENOTTY, -ENOTTY, 0},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		auto *r = static_cast<Resets *>(kzalloc(sizeof(Resets), GFP_KERNEL));
		KTEST_ASSERT(t, r);
		unsigned int devfn = PCI_DEVFN(2, 0);
		int f = s.t->add(-1, devfn, c.vendor, c.device, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		s.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
		s.t->put(f, PCI_CAPABILITY_LIST, EXP, 1);
		s.t->put(f, EXP, static_cast<u32>(PCI_CAP_ID_EXP | (PCI_EXP_TYPE_ENDPOINT << 4 | 2) << 16), 4);
		s.t->put(f, EXP + PCI_EXP_DEVCAP, c.flr_cap ? PCI_EXP_DEVCAP_FLR : 0, 4);
		s.t->set_wmask(f, EXP + PCI_EXP_DEVCTL, 0xffff);
		s.t->hook_data = r;
		s.t->on_write = reset_hw;
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, devfn);
		KTEST_ASSERT(t, d);
		d->current_state = PCI_D0;
		KTEST_CASE_EQ(t, c.name, pci_probe_reset_function(d), c.want_probe);
		KTEST_CASE_EQ(t, c.name, r->flr, 0);
		if (c.want_reset != -1) {
			KTEST_CASE_EQ(t, c.name, pci_reset_function(d), c.want_reset);
			KTEST_CASE_EQ(t, c.name, r->flr, c.want_flr);
		}
		s.t->on_write = nullptr;
		kfree(r);
	}
}

} // namespace

KTEST_SUITE(pci_reset,
	KTEST_CASE(reset_methods),
	KTEST_CASE(device_specific_resets));
