/*
 * A function's state across resets, on made-up functions: the PCI
 * Express control registers come back with the header, a stored state
 * loads back only onto buffers of its shape, a reset that cannot take
 * the device's locks gives up but still restores it, a bus reset resets
 * and restores every function below the bridge, and the size of a
 * Virtual Channel capability's save buffer.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "fake_pci_tree_ktest.h"

namespace {

constexpr int EXP = 0x40;
constexpr u16 VENDOR = 0x1234, DEVICE = 0xbee7;
constexpr u16 DEVCTL_SET = 0x2810; /* read request 512, payload 256, relaxed ordering */

/* FLR: the function comes back with its PCI Express controls and BAR cleared. */
void flr_clears(FakeTree *t, int f, int where, int size, u32 val)
{
	if (where == EXP + PCI_EXP_DEVCTL && size == 2 && (val & PCI_EXP_DEVCTL_BCR_FLR)) {
		(*static_cast<int *>(t->hook_data))++;
		t->put(f, EXP + PCI_EXP_DEVCTL, 0, 2);
		t->put(f, EXP + PCI_EXP_LNKCTL, 0, 2);
		t->put(f, PCI_BASE_ADDRESS_0, 0, 4);
	}
}

/* An endpoint with FLR behind a PCI Express capability, optionally with a VC capability. */
int add_endpoint(FakeTree *t, int parent, unsigned int devfn, bool vc)
{
	int f = t->add(parent, devfn, VENDOR, DEVICE, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	t->bar(f, PCI_BASE_ADDRESS_0, 0xfe000000, 0xfffff000);
	t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
	t->put(f, PCI_CAPABILITY_LIST, EXP, 1);
	t->put(f, EXP, static_cast<u32>(PCI_CAP_ID_EXP | (PCI_EXP_TYPE_ENDPOINT << 4 | 2) << 16), 4);
	t->put(f, EXP + PCI_EXP_DEVCAP, PCI_EXP_DEVCAP_FLR, 4);
	t->set_wmask(f, EXP + PCI_EXP_DEVCTL, 0xffff);
	t->set_wmask(f, EXP + PCI_EXP_LNKCTL, 0xffff);
	if (vc) {
		/* VC at 0x100: one extended VC, no low-priority VCs, no arbitration tables. */
		t->put(f, 0x100, PCI_EXT_CAP_ID_VC | 1u << 16, 4);
		t->put(f, 0x104, 1, 4);
		t->set_wmask(f, 0x10c, 0xffff);
		t->set_wmask(f, 0x114, 0xffffffff);
		t->set_wmask(f, 0x120, 0xffffffff);
	}
	return f;
}

void pcie_controls_survive_reset(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int flrs = 0;
	int f = add_endpoint(s.t, -1, PCI_DEVFN(2, 0), false);
	s.t->on_write = flr_clears;
	s.t->hook_data = &flrs;
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(2, 0));
	KTEST_ASSERT(t, d);
	s.t->put(f, PCI_BASE_ADDRESS_0, 0xfe000000, 4);
	s.t->put(f, EXP + PCI_EXP_DEVCTL, DEVCTL_SET, 2);
	s.t->put(f, EXP + PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC, 2);
	d->current_state = PCI_D0;
	KTEST_EXPECT_EQ(t, pci_reset_function(d), 0);
	KTEST_EXPECT_EQ(t, flrs, 1);
	KTEST_EXPECT_EQ(t, s.t->get32(f, EXP + PCI_EXP_DEVCTL) & 0xffff, static_cast<u32>(DEVCTL_SET));
	KTEST_EXPECT_EQ(t, s.t->get32(f, EXP + PCI_EXP_LNKCTL) & 0xffff, static_cast<u32>(PCI_EXP_LNKCTL_CCC));
	KTEST_EXPECT_EQ(t, s.t->get32(f, PCI_BASE_ADDRESS_0), 0xfe000000u);
	s.t->on_write = nullptr;
}

void stored_state_loads_back(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int f = add_endpoint(s.t, -1, PCI_DEVFN(2, 0), false);
	int plain = s.t->add(-1, PCI_DEVFN(3, 0), VENDOR, DEVICE, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(2, 0)), *p = s.dev(0, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, d && p);
	(void)plain;

	/* Nothing saved: nothing to store. */
	d->state_saved = false;
	KTEST_EXPECT(t, pci_store_saved_state(d) == nullptr);

	/* A function without saved capabilities: the header, then at once the empty record. */
	KTEST_ASSERT(t, pci_save_state(p) == 0);
	struct pci_saved_state *ps = pci_store_saved_state(p);
	KTEST_ASSERT(t, ps);
	auto *end = reinterpret_cast<const struct pci_cap_saved_data *>(ps + 1);
	KTEST_EXPECT(t, end->cap_nr == 0 && end->size == 0);
	KTEST_EXPECT_EQ(t, memcmp(ps->config_space, p->saved_config_space, sizeof(ps->config_space)), 0);
	kfree(ps);
	pci_restore_state(p);

	s.t->put(f, EXP + PCI_EXP_DEVCTL, DEVCTL_SET, 2);
	KTEST_ASSERT(t, pci_save_state(d) == 0);
	struct pci_saved_state *st = pci_store_saved_state(d);
	KTEST_ASSERT(t, st);
	auto *rec = reinterpret_cast<struct pci_cap_saved_data *>(st + 1);
	KTEST_EXPECT_EQ(t, rec->cap_nr, static_cast<u16>(PCI_CAP_ID_EXP));
	KTEST_EXPECT_EQ(t, rec->size, 14u);
	pci_restore_state(d);

	/* The hardware forgets; the stored state is loaded and restored. */
	s.t->put(f, EXP + PCI_EXP_DEVCTL, 0, 2);
	KTEST_EXPECT_EQ(t, pci_load_saved_state(d, st), 0);
	KTEST_EXPECT(t, d->state_saved);
	pci_restore_state(d);
	KTEST_EXPECT_EQ(t, s.t->get32(f, EXP + PCI_EXP_DEVCTL) & 0xffff, static_cast<u32>(DEVCTL_SET));

	/* A record of another size than the device's buffer is refused. */
	rec->size = 12;
	KTEST_EXPECT_EQ(t, pci_load_saved_state(d, st), -EINVAL);
	KTEST_EXPECT(t, !d->state_saved);
	rec->size = 14;
	KTEST_EXPECT_EQ(t, pci_load_and_free_saved_state(d, &st), 0);
	KTEST_EXPECT(t, st == nullptr);
	pci_restore_state(d);
}

void try_reset_of_a_locked_device(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int flrs = 0;
	int f = add_endpoint(s.t, -1, PCI_DEVFN(2, 0), false);
	s.t->on_write = flr_clears;
	s.t->hook_data = &flrs;
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(2, 0));
	KTEST_ASSERT(t, d);
	s.t->put(f, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
	d->current_state = PCI_D0;
	/* Someone else (a driver's probe, say) holds the device. */
	device_lock(&d->dev);
	KTEST_EXPECT_EQ(t, pci_try_reset_function(d), -EAGAIN);
	device_unlock(&d->dev);
	KTEST_EXPECT_EQ(t, flrs, 0);
	/* Its decoding was switched off around the attempt and is back. */
	KTEST_EXPECT_EQ(t, s.t->get32(f, PCI_COMMAND) & 0xffff, static_cast<u32>(PCI_COMMAND_MEMORY));
	KTEST_EXPECT_EQ(t, pci_try_reset_function(d), 0);
	KTEST_EXPECT_EQ(t, flrs, 1);
	s.t->on_write = nullptr;
}

void bus_reset_restores_every_function(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int br = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
	int a = s.t->add(br, PCI_DEVFN(0, 0), VENDOR, DEVICE, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL | 0x80);
	int b = s.t->add(br, PCI_DEVFN(0, 1), VENDOR, DEVICE, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->bar(a, PCI_BASE_ADDRESS_0, 0, 0xfffff000);
	s.t->bar(b, PCI_BASE_ADDRESS_0, 0, 0xfffff000);
	KTEST_ASSERT(t, s.scan());
	struct pci_bus *bus = pci_find_bus(FAKE_DOMAIN, 1);
	KTEST_ASSERT(t, bus);
	s.t->put(a, PCI_BASE_ADDRESS_0, 0xfe000000, 4);
	s.t->put(b, PCI_BASE_ADDRESS_0, 0xfe001000, 4);
	struct pci_dev *da = s.dev(1, PCI_DEVFN(0, 0)), *db = s.dev(1, PCI_DEVFN(0, 1));
	KTEST_ASSERT(t, da && db);
	da->current_state = PCI_D0;
	db->current_state = PCI_D0;
	KTEST_EXPECT_EQ(t, pci_probe_reset_bus(bus), 0);
	KTEST_EXPECT_EQ(t, pci_probe_reset_bus(s.root), -ENOTTY);
	u32 before = s.t->bus_resets;
	KTEST_EXPECT_EQ(t, pci_reset_bus(bus), 0);
	KTEST_EXPECT_EQ(t, s.t->bus_resets - before, 1u);
	KTEST_EXPECT_EQ(t, s.t->get32(a, PCI_BASE_ADDRESS_0), 0xfe000000u);
	KTEST_EXPECT_EQ(t, s.t->get32(b, PCI_BASE_ADDRESS_0), 0xfe001000u);
	KTEST_EXPECT_EQ(t, pci_try_reset_bus(bus), 0);
	KTEST_EXPECT_EQ(t, s.t->bus_resets - before, 2u);
}

void vc_save_buffer_size(struct ktest *t)
{
	struct Case {
		const char *name;
		u32 cap1, cap2, res_cap0;
		int want;
	};
	static const Case cases[] = {
		/* Port control, then each of the two VCs' resource control. */
		{"one extended VC, no tables", 0x1, 0, 0, 4 + 2 * 4},
		/* 2-bit entries (code 1), 64 phases, table at 0x40: 16 bytes before VC0's control. */
		{"a port arbitration table", 0x400, 0, 0x04000004, 4 + 16 + 4},
		/* One low-priority VC, 32 phases at 0x30: (1 + 1) * 32 * 4 / 8 = 32 bytes. */
		{"a VC arbitration table", 0x11, 0x03000002, 0, 4 + 32 + 2 * 4},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = add_endpoint(s.t, -1, PCI_DEVFN(2, 0), true);
		s.t->put(f, 0x104, c.cap1, 4);
		s.t->put(f, 0x108, c.cap2, 4);
		s.t->put(f, 0x110, c.res_cap0, 4);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(2, 0));
		KTEST_ASSERT(t, d);
		int pos = pci_find_ext_capability(d, PCI_EXT_CAP_ID_VC);
		KTEST_CASE_EQ(t, c.name, pos, 0x100);
		KTEST_CASE_EQ(t, c.name, pci_vc_do_save_buffer(d, pos, nullptr, false), c.want);
		/* The buffer allocated at scan time has that size, and a save fits it. */
		struct pci_cap_saved_state *st = pci_find_saved_ext_cap(d, PCI_EXT_CAP_ID_VC);
		KTEST_CASE_EQ(t, c.name, st != nullptr, true);
		if (st) {
			KTEST_CASE_EQ(t, c.name, static_cast<int>(st->cap.size), c.want);
			KTEST_CASE_EQ(t, c.name, pci_save_vc_state(d), 0);
		}
	}
}

} // namespace

KTEST_SUITE(pci_saved_state,
	KTEST_CASE(pcie_controls_survive_reset),
	KTEST_CASE(stored_state_loads_back),
	KTEST_CASE(try_reset_of_a_locked_device),
	KTEST_CASE(bus_reset_restores_every_function),
	KTEST_CASE(vc_save_buffer_size));
