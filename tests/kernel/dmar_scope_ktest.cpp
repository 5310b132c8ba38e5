/*
 * DMAR device scopes on a made-up PCI tree in a segment of its own: scope
 * entries name devices by a path from a start bus; a device's bus events
 * put it into (and take it out of) the scopes of the units, reserved
 * regions and ATS root ports of that segment; and the lookups built on the
 * scopes answer which unit translates a device under which requester id,
 * whether ATS may be used and whether a device is held by a reserved region.
 *
 * The tree:
 *   00:1c.0 PCIe root port (buses 1-2)
 *     01:00.0 PCIe-to-PCI bridge (bus 2)
 *       02:03.0 network controller
 *   00:1d.0 PCIe root port (bus 3)
 *     03:00.0 network controller (PCIe)
 *   00:05.0 network controller    00:14.0 USB controller
 *   00:02.0 display controller    00:1f.0 "other" bridge (header type 0)
 *
 * The tree's devices are scanned but not added to the device model, so
 * no bus event reaches the DMAR bus notifier of a boot with a unit: the
 * cases hand the events to the scope code themselves.
 */
#include <varno/ktest.h>
#include "ktest_log.h"
#include "fake_pci_tree_ktest.h"
#include <varno/completion.h>
#include <varno/device/bus.h>
#include <varno/kthread.h>
#include <varno/dmar.h>
#include <varno/errno.h>
#include <varno/intel-iommu.h>
#include <varno/pci.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr u16 SEG = FAKE_DOMAIN;

/* A PCI Express capability at 0x40 of the given port type. */
void pcie(FakeTree *t, int f, int type)
{
	t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
	t->put(f, PCI_CAPABILITY_LIST, 0x40, 1);
	t->put(f, 0x40, PCI_CAP_ID_EXP | (type << 4 | 2) << 16, 4);
}

struct Tree {
	Scan s;
	struct pci_dev *rp, *p2p, *behind_p2p, *rp2, *behind_rp, *nic, *usb, *gfx, *other;

	bool build()
	{
		if (!s.t)
			return false;
		FakeTree *t = s.t;
		const int rpf = t->add_bridge(-1, PCI_DEVFN(0x1c, 0), 0, 1, 2);
		pcie(t, rpf, PCI_EXP_TYPE_ROOT_PORT);
		const int p2pf = t->add_bridge(rpf, PCI_DEVFN(0, 0), 1, 2, 2);
		pcie(t, p2pf, PCI_EXP_TYPE_PCI_BRIDGE);
		t->add(p2pf, PCI_DEVFN(3, 0), 0x8086, 0x100e, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		const int rp2f = t->add_bridge(-1, PCI_DEVFN(0x1d, 0), 0, 3, 3);
		pcie(t, rp2f, PCI_EXP_TYPE_ROOT_PORT);
		pcie(t, t->add(rp2f, PCI_DEVFN(0, 0), 0x8086, 0x10d3, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL),
		     PCI_EXP_TYPE_ENDPOINT);
		t->add(-1, PCI_DEVFN(5, 0), 0x8086, 0x100e, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		t->add(-1, PCI_DEVFN(0x14, 0), 0x8086, 0x1e31, 0x0c0330 << 8, PCI_HEADER_TYPE_NORMAL);
		t->add(-1, PCI_DEVFN(2, 0), 0x8086, 0x0166, 0x030000 << 8, PCI_HEADER_TYPE_NORMAL);
		t->add(-1, PCI_DEVFN(0x1f, 0), 0x8086, 0x1e55, 0x068000 << 8, PCI_HEADER_TYPE_NORMAL);
		if (!s.scan())
			return false;
		rp = s.dev(0, PCI_DEVFN(0x1c, 0));
		p2p = s.dev(1, PCI_DEVFN(0, 0));
		behind_p2p = s.dev(2, PCI_DEVFN(3, 0));
		rp2 = s.dev(0, PCI_DEVFN(0x1d, 0));
		behind_rp = s.dev(3, PCI_DEVFN(0, 0));
		nic = s.dev(0, PCI_DEVFN(5, 0));
		usb = s.dev(0, PCI_DEVFN(0x14, 0));
		gfx = s.dev(0, PCI_DEVFN(2, 0));
		other = s.dev(0, PCI_DEVFN(0x1f, 0));
		return rp && p2p && behind_p2p && rp2 && behind_rp && nic && usb && gfx && other;
	}
};

/* Device-scope entries, as a firmware record holds them after its fixed part. */
struct Scopes {
	alignas(8) u8 b[256];
	size_t len = 0;

	/* An entry starting at bus with the path's devfns, the first on that bus; length 0 when zero_length. */
	Scopes &add(u8 type, u8 bus, int n, const u8 *path, bool zero_length = false)
	{
		auto *e = reinterpret_cast<struct acpi_dmar_device_scope *>(b + len);
		memset(e, 0, sizeof(*e));
		e->entry_type = type;
		e->bus = bus;
		e->length = zero_length ? 0 : static_cast<u8>(sizeof(*e) + 2 * n);
		auto *p = reinterpret_cast<struct acpi_dmar_pci_path *>(e + 1);
		for (int i = 0; i < n; i++) {
			p[i].device = PCI_SLOT(path[i]);
			p[i].function = PCI_FUNC(path[i]);
		}
		len += sizeof(*e) + 2 * n;
		return *this;
	}
	/* The record ends n bytes early: the last entry's tail stays in the buffer, past the end. */
	Scopes &cut(size_t n)
	{
		len -= n;
		return *this;
	}
	void *start() { return b; }
	void *end() { return b + len; }
};

bool logged(u64 seq, const char *needle)
{
	static char text[4096], dict[64];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	return strstr(text, needle) != nullptr;
}

/* Builds the device's addition event and inserts it into one scope, as a bus event would. */
int insert(struct pci_dev *dev, Scopes &sc, u16 seg, struct dmar_dev_scope *devices, int cnt)
{
	down_write(&dmar_global_lock);
	struct dmar_pci_notify_info *info = dmar_alloc_pci_notify_info(dev, BUS_NOTIFY_ADD_DEVICE);
	const int ret = info ? dmar_insert_dev_scope(info, sc.start(), sc.end(), seg, devices, cnt) : -ENOMEM;
	if (info)
		dmar_free_pci_notify_info(info);
	up_write(&dmar_global_lock);
	return ret;
}

/* Which entry types make a slot, and where a scan of the entries ends. */
void scope_arrays_count_device_entries(struct ktest *t)
{
	const u8 p[] = { PCI_DEVFN(5, 0) };
	struct Case {
		const char *name;
		u8 types[5];
		int n;
		int zero_at; /* the entry with length 0, or -1 */
		int want;
		bool unsupported; /* the warning is logged */
	};
	const Case cases[] = {
		{ "endpoint, bridge and namespace entries", { 1, 2, 5, 3, 4 }, 5, -1, 3, false },
		{ "IOAPIC and HPET entries only", { 3, 4 }, 2, -1, 0, false },
		{ "an unknown type", { 7, 1 }, 2, -1, 1, true },
		{ "a zero length ends the scan", { 1, 1, 1 }, 3, 1, 1, false },
		{ "no entries", {}, 0, -1, 0, false },
	};
	for (const Case &c : cases) {
		Scopes sc;
		for (int i = 0; i < c.n; i++)
			sc.add(c.types[i], 0, 1, p, i == c.zero_at);
		const u64 seq = ktest_log::seq_now();
		int cnt = -1;
		auto *devices = static_cast<struct dmar_dev_scope *>(dmar_alloc_dev_scope(sc.start(), sc.end(), &cnt));
		KTEST_CASE_EQ(t, c.name, cnt, c.want);
		KTEST_CASE_EQ(t, c.name, devices != nullptr, c.want > 0);
		for (int i = 0; i < cnt; i++)
			KTEST_CASE_EQ(t, c.name, devices[i].dev == nullptr, true);
		KTEST_CASE_EQ(t, c.name, logged(seq, "DMAR: Unsupported device scope"), c.unsupported);
		dmar_free_dev_scope(&devices, &cnt);
		KTEST_CASE_EQ(t, c.name, devices == nullptr && cnt == 0, true);
	}
}

/*
 * A scope entry names a device by its start bus and the device/function
 * pairs from there down; firmware that names a device by its own bus gets
 * a workaround. The entry's type must fit the device found.
 */
void scope_entries_match_pci_paths(struct ktest *t)
{
	Tree tr;
	KTEST_ASSERT(t, tr.build());
	enum Target { BEHIND_P2P, RP, NIC, OTHER };
	struct Case {
		const char *name;
		u8 type, bus;
		int n;
		u8 path[3];
		Target target;
		int seg_delta;
		bool zero_first; /* a zero-length entry comes first */
		int want;
		const char *message;
	};
	const u8 RPD = PCI_DEVFN(0x1c, 0), P2PD = PCI_DEVFN(0, 0), EPD = PCI_DEVFN(3, 0);
	const Case cases[] = {
		{ "three levels from the root bus", 1, 0, 3, { RPD, P2PD, EPD }, BEHIND_P2P, 0, false, 1, nullptr },
		{ "second element differs", 1, 0, 3, { RPD, PCI_DEVFN(1, 0), EPD }, BEHIND_P2P, 0, false, 0, nullptr },
		{ "path one short", 1, 0, 2, { RPD, P2PD }, BEHIND_P2P, 0, false, 0, nullptr },
		{ "named by its own bus", 1, 2, 1, { EPD }, BEHIND_P2P, 0, false, 1,
		  "DMAR: [Firmware Bug]: RMRR entry for device 02:03.0 is broken - applying workaround" },
		{ "own bus, other function", 1, 2, 1, { PCI_DEVFN(3, 1) }, BEHIND_P2P, 0, false, 0, nullptr },
		{ "other segment", 1, 0, 3, { RPD, P2PD, EPD }, BEHIND_P2P, 1, false, 0, nullptr },
		{ "after a zero-length entry", 1, 0, 3, { RPD, P2PD, EPD }, BEHIND_P2P, 0, true, 0, nullptr },
		{ "root-bus device", 1, 0, 1, { PCI_DEVFN(5, 0) }, NIC, 0, false, 1, nullptr },
		{ "bridge named as an endpoint", 1, 0, 1, { RPD }, RP, 0, false, -EINVAL,
		  "DMAR: Device scope type does not match for 007e:00:1c.0" },
		{ "bridge entry, bridge", 2, 0, 1, { RPD }, RP, 0, false, 1, nullptr },
		{ "bridge entry, other-bridge class", 2, 0, 1, { PCI_DEVFN(0x1f, 0) }, OTHER, 0, false, 1, nullptr },
		{ "bridge entry, endpoint", 2, 0, 1, { PCI_DEVFN(5, 0) }, NIC, 0, false, -EINVAL,
		  "DMAR: Device scope type does not match for 007e:00:05.0" },
		{ "IOAPIC entry", 3, 0, 1, { PCI_DEVFN(5, 0) }, NIC, 0, false, 0, nullptr },
	};
	for (const Case &c : cases) {
		struct pci_dev *dev = c.target == BEHIND_P2P ? tr.behind_p2p
				      : c.target == RP       ? tr.rp
				      : c.target == NIC      ? tr.nic
							     : tr.other;
		Scopes sc;
		if (c.zero_first)
			sc.add(1, 0, 0, nullptr, true);
		sc.add(c.type, c.bus, c.n, c.path);
		/* One slot whatever the entries: the scan alone decides. */
		struct dmar_dev_scope slot[1] = {};
		const u64 seq = ktest_log::seq_now();
		const int ret = insert(dev, sc, static_cast<u16>(SEG + c.seg_delta), slot, 1);
		KTEST_CASE_EQ(t, c.name, ret, c.want);
		KTEST_CASE_EQ(t, c.name, slot[0].dev == (ret == 1 ? &dev->dev : nullptr), true);
		if (ret == 1) {
			KTEST_CASE_EQ(t, c.name, slot[0].bus, dev->bus->number);
			KTEST_CASE_EQ(t, c.name, slot[0].devfn, dev->devfn);
			put_device(slot[0].dev);
		}
		if (c.message)
			KTEST_CASE_EQ(t, c.name, logged(seq, c.message), true);
	}
}

/*
 * A scan of a record's entries takes only entries that lie whole within the
 * record: one whose path runs past the record's end, or that is shorter than
 * its own fixed part, ends the scan, so neither the slot count nor a match
 * reads beyond the record. The entries before it still count.
 */
void scope_entries_end_within_their_record(struct ktest *t)
{
	Tree tr;
	KTEST_ASSERT(t, tr.build());
	const u8 nic[] = { PCI_DEVFN(5, 0) }, usb[] = { PCI_DEVFN(0x14, 0) };
	struct Case {
		const char *name;
		bool usb_first; /* a whole entry for the USB controller comes first */
		u8 nic_len; /* the length the network controller's entry claims; 0: its own */
		size_t cut; /* bytes of the last entry past the record's end */
		int slots, nic_ret, usb_ret;
	};
	const Case cases[] = {
		{ "whole entries", true, 0, 0, 2, 1, 1 },
		{ "path past the end", false, 0, 1, 0, 0, 0 },
		{ "path past the end after a whole entry", true, 0, 2, 1, 0, 1 },
		{ "entry shorter than its fixed part", false, 5, 0, 0, 0, 0 },
		{ "entry longer than the record", true, 10, 0, 1, 0, 1 },
	};
	for (const Case &c : cases) {
		Scopes sc;
		if (c.usb_first)
			sc.add(ACPI_DMAR_SCOPE_TYPE_ENDPOINT, 0, 1, usb);
		auto *last = reinterpret_cast<struct acpi_dmar_device_scope *>(sc.b + sc.len);
		sc.add(ACPI_DMAR_SCOPE_TYPE_ENDPOINT, 0, 1, nic).cut(c.cut);
		if (c.nic_len)
			last->length = c.nic_len;
		int cnt = -1;
		auto *devices = static_cast<struct dmar_dev_scope *>(dmar_alloc_dev_scope(sc.start(), sc.end(), &cnt));
		KTEST_CASE_EQ(t, c.name, cnt, c.slots);
		/* Two slots whatever the count: the scan alone decides what matches. */
		struct dmar_dev_scope slots[2] = {};
		const int nic_ret = insert(tr.nic, sc, SEG, slots, 2);
		const int usb_ret = insert(tr.usb, sc, SEG, slots, 2);
		KTEST_CASE_EQ(t, c.name, nic_ret, c.nic_ret);
		KTEST_CASE_EQ(t, c.name, usb_ret, c.usb_ret);
		for (struct dmar_dev_scope &d : slots)
			if (d.dev)
				put_device(d.dev);
		dmar_free_dev_scope(&devices, &cnt);
	}
}

/* The path of an addition, from the root bus down; 13 levels fit the shared buffer, 14 do not. */
void notify_info_holds_the_path_from_the_root_bus(struct ktest *t)
{
	constexpr int BRIDGES = 13;
	Scan s;
	KTEST_ASSERT(t, s.t);
	int parent = -1;
	for (int i = 0; i < BRIDGES; i++)
		parent = s.t->add_bridge(parent, PCI_DEVFN(1, 0), static_cast<u8>(i), static_cast<u8>(i + 1), BRIDGES);
	/* On bus 12, beside the last bridge: 13 levels; on bus 13, below it: 14. */
	/* Function i is the bridge from bus i to bus i + 1. */
	const int f12 = s.t->add(BRIDGES - 2, PCI_DEVFN(5, 0), 0x8086, 0x100e, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	const int f13 = s.t->add(parent, PCI_DEVFN(3, 0), 0x8086, 0x100e, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	KTEST_ASSERT(t, f12 >= 0 && f13 >= 0);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d13 = s.dev(BRIDGES - 1, PCI_DEVFN(5, 0));
	struct pci_dev *d14 = s.dev(BRIDGES, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, d13 && d14);

	down_write(&dmar_global_lock);
	struct dmar_pci_notify_info *a = dmar_alloc_pci_notify_info(d13, BUS_NOTIFY_ADD_DEVICE);
	struct dmar_pci_notify_info a_copy = *a;
	const struct dmar_pci_path a_last = a->path[12], a_first = a->path[0];
	dmar_free_pci_notify_info(a);
	struct dmar_pci_notify_info *b = dmar_alloc_pci_notify_info(d14, BUS_NOTIFY_ADD_DEVICE);
	struct dmar_pci_notify_info *removal = nullptr;
	bool b_path_ok = false;
	if (b) {
		b_path_ok = b->level == 14 && b->bus == 0 && b->path[13].bus == BRIDGES && b->path[13].device == 3 &&
			    b->path[13].function == 0 && b->path[0].bus == 0 && b->path[0].device == 1;
		for (int i = 1; i < 13; i++)
			b_path_ok = b_path_ok && b->path[i].bus == i && b->path[i].device == 1 && b->path[i].function == 0;
		removal = dmar_alloc_pci_notify_info(d14, BUS_NOTIFY_REMOVED_DEVICE);
	}
	const bool b_shared = b == a;
	const bool removal_shared = removal == a;
	const int removal_level = removal ? removal->level : -1;
	const unsigned long removal_event = removal ? removal->event : 0;
	if (removal)
		dmar_free_pci_notify_info(removal);
	if (b)
		dmar_free_pci_notify_info(b);
	up_write(&dmar_global_lock);

	KTEST_EXPECT_EQ(t, a_copy.level, 13);
	KTEST_EXPECT_EQ(t, a_copy.seg, SEG);
	KTEST_EXPECT_EQ(t, a_copy.bus, 0);
	KTEST_EXPECT(t, a_copy.dev == d13 && a_copy.event == BUS_NOTIFY_ADD_DEVICE);
	KTEST_EXPECT(t, a_last.bus == 12 && a_last.device == 5 && a_last.function == 0);
	KTEST_EXPECT(t, a_first.bus == 0 && a_first.device == 1 && a_first.function == 0);
	KTEST_ASSERT(t, b);
	KTEST_EXPECT(t, !b_shared);
	KTEST_EXPECT(t, b_path_ok);
	/* A removal carries no path: it fits the shared buffer whatever the depth. */
	KTEST_EXPECT(t, removal_shared);
	KTEST_EXPECT_EQ(t, removal_level, 0);
	KTEST_EXPECT_EQ(t, removal_event, BUS_NOTIFY_REMOVED_DEVICE);
}

/* Records of the made-up segment, in the layout of the firmware table. */
struct Record {
	alignas(8) u8 b[256];
	template <typename T> T *as() { return reinterpret_cast<T *>(b); }
	struct acpi_dmar_header *hdr() { return reinterpret_cast<struct acpi_dmar_header *>(b); }
	/* The fixed part, then the scope entries. */
	void build(u16 type, size_t fixed, Scopes &sc)
	{
		memset(b, 0, sizeof(b));
		memcpy(b + fixed, sc.b, sc.len);
		hdr()->type = type;
		hdr()->length = static_cast<u16>(fixed + sc.len);
	}
};

template <typename U> U *first_unit_with_hdr_segment(struct list_head *head, u16 seg)
{
	U *u;
	list_for_each_entry (u, head, list)
		if (reinterpret_cast<u16 *>(reinterpret_cast<u8 *>(u->hdr) + 6)[0] == seg)
			return u;
	return nullptr;
}

/*
 * Bus events fill the scopes of a unit, a reserved region and an ATS root
 * port; the lookups answer from them; removals empty them again. A device
 * whose type does not fit its entry is kept out of the scopes and the
 * status records it, while the event itself still counts as handled.
 */
void bus_events_fill_the_scopes_the_lookups_read(struct ktest *t)
{
	Tree tr;
	KTEST_ASSERT(t, tr.build());
	const u8 rp[] = { PCI_DEVFN(0x1c, 0) }, rp2[] = { PCI_DEVFN(0x1d, 0) }, nic[] = { PCI_DEVFN(5, 0) }, usb[] = { PCI_DEVFN(0x14, 0) },
		 p2p[] = { PCI_DEVFN(0x1c, 0), PCI_DEVFN(0, 0) };

	/* The unit: both root ports' hierarchies, the network and USB controllers; a bridge named as an endpoint (wrong). */
	Scopes us;
	us.add(ACPI_DMAR_SCOPE_TYPE_BRIDGE, 0, 1, rp).add(ACPI_DMAR_SCOPE_TYPE_BRIDGE, 0, 1, rp2);
	us.add(1, 0, 1, nic).add(1, 0, 1, usb).add(1, 0, 2, p2p);
	Record drhd_rec;
	drhd_rec.build(ACPI_DMAR_TYPE_HARDWARE_UNIT, sizeof(struct acpi_dmar_hardware_unit), us);
	drhd_rec.as<struct acpi_dmar_hardware_unit>()->segment = SEG;
	drhd_rec.as<struct acpi_dmar_hardware_unit>()->address = 0xfeda0000;
	auto *iommu = static_cast<struct intel_iommu *>(kzalloc(sizeof(struct intel_iommu), GFP_KERNEL));
	KTEST_ASSERT(t, iommu);
	struct dmar_drhd_unit unit = {};
	unit.hdr = drhd_rec.hdr();
	unit.reg_base_addr = 0xfeda0000;
	unit.segment = SEG;
	unit.iommu = iommu;
	unit.devices = static_cast<struct dmar_dev_scope *>(
		dmar_alloc_dev_scope(drhd_rec.b + sizeof(struct acpi_dmar_hardware_unit), drhd_rec.b + drhd_rec.hdr()->length,
				     &unit.devices_cnt));
	KTEST_ASSERT(t, unit.devices && unit.devices_cnt == 5);

	/* A reserved region for the network and USB controllers; ATS below the root ports (twice: one unit). */
	Scopes rs;
	rs.add(1, 0, 1, nic).add(1, 0, 1, usb);
	Record rmrr_rec;
	rmrr_rec.build(ACPI_DMAR_TYPE_RESERVED_MEMORY, sizeof(struct acpi_dmar_reserved_memory), rs);
	rmrr_rec.as<struct acpi_dmar_reserved_memory>()->segment = SEG;
	rmrr_rec.as<struct acpi_dmar_reserved_memory>()->base_address = 0x7d000000;
	rmrr_rec.as<struct acpi_dmar_reserved_memory>()->end_address = 0x7d0fffff;
	Scopes as;
	as.add(ACPI_DMAR_SCOPE_TYPE_BRIDGE, 0, 1, rp).add(ACPI_DMAR_SCOPE_TYPE_BRIDGE, 0, 1, rp2);
	Record atsr_rec;
	atsr_rec.build(ACPI_DMAR_TYPE_ROOT_ATS, sizeof(struct acpi_dmar_atsr), as);
	atsr_rec.as<struct acpi_dmar_atsr>()->segment = SEG;

	const int saved_status = dmar_dev_scope_status;
	down_write(&dmar_global_lock);
	list_add_rcu(&unit.list, &dmar_drhd_units);
	const int rmrr_ret = dmar_parse_one_rmrr(rmrr_rec.hdr(), nullptr);
	const int atsr_ret = dmar_parse_one_atsr(atsr_rec.hdr(), nullptr);
	const int atsr_again = dmar_parse_one_atsr(atsr_rec.hdr(), nullptr);
	struct dmar_rmrr_unit *rmrru = first_unit_with_hdr_segment<struct dmar_rmrr_unit>(&dmar_rmrr_units, SEG);
	struct dmar_atsr_unit *atsru = first_unit_with_hdr_segment<struct dmar_atsr_unit>(&dmar_atsr_units, SEG);
	int atsr_units = 0;
	{
		struct dmar_atsr_unit *a;
		list_for_each_entry (a, &dmar_atsr_units, list)
			if (a->hdr->length == atsr_rec.hdr()->length &&
			    !memcmp(a->hdr, atsr_rec.hdr(), atsr_rec.hdr()->length))
				atsr_units++;
	}
	/* Errors of scope updates are recorded from here on. */
	dmar_dev_scope_status = 0;
	up_write(&dmar_global_lock);

	KTEST_EXPECT_EQ(t, rmrr_ret, 0);
	KTEST_EXPECT_EQ(t, atsr_ret | atsr_again, 0);
	KTEST_EXPECT_EQ(t, atsr_units, 1);
	KTEST_ASSERT(t, rmrru && atsru);
	KTEST_EXPECT(t, rmrru->base_address == 0x7d000000 && rmrru->end_address == 0x7d0fffff);
	KTEST_EXPECT_EQ(t, rmrru->devices_cnt, 2);
	KTEST_EXPECT(t, atsru->hdr != atsr_rec.hdr() && !atsru->include_all && atsru->devices_cnt == 2);

	struct pci_dev *all[] = { tr.rp, tr.p2p, tr.behind_p2p, tr.rp2, tr.behind_rp, tr.nic, tr.usb, tr.gfx, tr.other };
	int handled = 0;
	for (struct pci_dev *d : all)
		handled += dmar_pci_bus_notifier(nullptr, BUS_NOTIFY_ADD_DEVICE, &d->dev);
	KTEST_EXPECT_EQ(t, handled, 9);
	KTEST_EXPECT_EQ(t, dmar_pci_bus_notifier(nullptr, BUS_NOTIFY_BOUND_DRIVER, &tr.nic->dev), 0);
	/* The bridge named as an endpoint stayed out, and the status says why. */
	KTEST_EXPECT_EQ(t, dmar_dev_scope_status, -EINVAL);
	KTEST_EXPECT(t, unit.devices[4].dev == nullptr);

	/* Which unit, under which requester id. */
	struct Lookup {
		const char *name;
		struct pci_dev *dev;
		bool found;
		u8 bus, devfn;
		bool matched_unit;
		int ats;
		bool rmrr, locked;
	};
	const Lookup lookups[] = {
		{ "in the scope itself", tr.nic, true, 0, PCI_DEVFN(5, 0), true, 1, true, true },
		{ "USB controller with a reserved region", tr.usb, true, 0, PCI_DEVFN(0x14, 0), true, 1, true, false },
		{ "below a root port", tr.behind_rp, true, 3, PCI_DEVFN(0, 0), true, 1, false, false },
		{ "below a conventional bridge", tr.behind_p2p, true, 2, PCI_DEVFN(3, 0), true, 0, false, false },
		{ "outside every scope", tr.gfx, false, 0, 0, false, 1, false, false },
	};
	for (const Lookup &l : lookups) {
		u8 bus = 0xee, devfn = 0xee;
		struct intel_iommu *got = device_to_iommu(&l.dev->dev, &bus, &devfn);
		KTEST_CASE_EQ(t, l.name, got == (l.found ? iommu : nullptr), true);
		if (l.found) {
			KTEST_CASE_EQ(t, l.name, bus, l.bus);
			KTEST_CASE_EQ(t, l.name, devfn, l.devfn);
		}
		KTEST_CASE_EQ(t, l.name, dmar_find_matched_drhd_unit(l.dev) == (l.matched_unit ? &unit : nullptr), true);
		KTEST_CASE_EQ(t, l.name, dmar_find_matched_atsr_unit(l.dev), l.ats);
		KTEST_CASE_EQ(t, l.name, device_has_rmrr(&l.dev->dev), l.rmrr);
		KTEST_CASE_EQ(t, l.name, device_is_rmrr_locked(&l.dev->dev), l.locked);
	}

	/* Removals empty the slots the lookups read. */
	KTEST_EXPECT_EQ(t, dmar_pci_bus_notifier(nullptr, BUS_NOTIFY_REMOVED_DEVICE, &tr.nic->dev), 1);
	KTEST_EXPECT_EQ(t, dmar_pci_bus_notifier(nullptr, BUS_NOTIFY_REMOVED_DEVICE, &tr.rp2->dev), 1);
	u8 bus, devfn;
	KTEST_EXPECT(t, device_to_iommu(&tr.nic->dev, &bus, &devfn) == nullptr);
	KTEST_EXPECT(t, !device_has_rmrr(&tr.nic->dev));
	KTEST_EXPECT(t, device_has_rmrr(&tr.usb->dev));
	KTEST_EXPECT_EQ(t, dmar_find_matched_atsr_unit(tr.behind_rp), 0);
	KTEST_EXPECT(t, device_to_iommu(&tr.behind_rp->dev, &bus, &devfn) == nullptr);

	down_write(&dmar_global_lock);
	dmar_dev_scope_status = saved_status;
	list_del_rcu(&unit.list);
	list_del(&rmrru->list);
	list_del_rcu(&atsru->list);
	up_write(&dmar_global_lock);
	synchronize_rcu();
	dmar_free_dev_scope(&unit.devices, &unit.devices_cnt);
	dmar_free_dev_scope(&rmrru->devices, &rmrru->devices_cnt);
	dmar_free_dev_scope(&atsru->devices, &atsru->devices_cnt);
	kfree(rmrru);
	kfree(atsru);
	kfree(iommu);
}

/*
 * Units that serve no present device are ignored; so are units that serve
 * only graphics devices under "igfx_off", whose devices are then never
 * translated; with graphics on the unit, graphics is known to be mapped.
 */
void units_without_devices_or_with_graphics_only(struct ktest *t)
{
	Tree tr;
	KTEST_ASSERT(t, tr.build());
	struct Case {
		const char *name;
		int map_gfx;
		bool gfx_ignored, gfx_never_translated;
		int gfx_mapped;
	};
	const Case cases[] = {
		{ "igfx_off", 0, true, true, 0 },
		{ "graphics mapped", 1, false, false, 1 },
	};
	const int saved_map_gfx = dmar_map_gfx, saved_mapped = intel_iommu_gfx_mapped;
	for (const Case &c : cases) {
		struct acpi_dmar_hardware_unit hdr = {};
		hdr.header.length = sizeof(hdr);
		hdr.segment = SEG;
		struct dmar_dev_scope gfx_scope[1] = { { &tr.gfx->dev, 0, static_cast<u8>(tr.gfx->devfn) } };
		struct dmar_dev_scope mixed_scope[2] = { { &tr.gfx->dev, 0, static_cast<u8>(tr.gfx->devfn) },
							 { &tr.nic->dev, 0, static_cast<u8>(tr.nic->devfn) } };
		struct dmar_dev_scope empty_scope[2] = {};
		struct dmar_drhd_unit units[4] = {};
		struct dmar_dev_scope *scopes[3] = { gfx_scope, mixed_scope, empty_scope };
		const int counts[3] = { 1, 2, 2 };
		for (int i = 0; i < 4; i++) {
			units[i].hdr = &hdr.header;
			units[i].segment = SEG;
			if (i < 3) {
				units[i].devices = scopes[i];
				units[i].devices_cnt = counts[i];
			} else {
				units[i].include_all = 1; /* serves what the others do not: never ignored */
			}
		}
		dmar_map_gfx = c.map_gfx;
		intel_iommu_gfx_mapped = 0;
		down_write(&dmar_global_lock);
		for (auto &u : units)
			list_add_tail_rcu(&u.list, &dmar_drhd_units);
		init_no_remapping_devices();
		for (auto &u : units)
			list_del_rcu(&u.list);
		up_write(&dmar_global_lock);
		synchronize_rcu();
		const int gfx_mapped = intel_iommu_gfx_mapped;
		dmar_map_gfx = saved_map_gfx;
		intel_iommu_gfx_mapped = saved_mapped;

		KTEST_CASE_EQ(t, c.name, units[0].ignored == 1, c.gfx_ignored);
		KTEST_CASE_EQ(t, c.name, tr.gfx->dev.archdata.iommu == DUMMY_DEVICE_DOMAIN_INFO, c.gfx_never_translated);
		KTEST_CASE_EQ(t, c.name, units[1].ignored, 0);
		KTEST_CASE_EQ(t, c.name, tr.nic->dev.archdata.iommu == nullptr, true);
		KTEST_CASE_EQ(t, c.name, units[2].ignored, 1);
		KTEST_CASE_EQ(t, c.name, units[3].ignored, 0);
		KTEST_CASE_EQ(t, c.name, gfx_mapped, c.gfx_mapped);
		tr.gfx->dev.archdata.iommu = nullptr;
	}
}

/* One of two threads adding and removing its own device, checking the reserved regions after each event. */
struct Racer {
	struct pci_dev *dev;
	int rounds, done_rounds, wrong;
	struct completion done;
};

int racer_fn(void *arg)
{
	auto *r = static_cast<Racer *>(arg);
	for (int i = 0; i < r->rounds && !r->wrong; i++) {
		dmar_pci_bus_notifier(nullptr, BUS_NOTIFY_ADD_DEVICE, &r->dev->dev);
		if (!device_has_rmrr(&r->dev->dev))
			r->wrong++;
		dmar_pci_bus_notifier(nullptr, BUS_NOTIFY_REMOVED_DEVICE, &r->dev->dev);
		if (device_has_rmrr(&r->dev->dev))
			r->wrong++;
		r->done_rounds++;
	}
	complete(&r->done);
	return 0;
}

/*
 * Two devices' events at once: each event works on its own device's path
 * although small events share one buffer. A removal waits for readers
 * between two reserved regions; an addition prepared meanwhile must not
 * turn the rest of that removal into its own addition (the removed device
 * would stay in the second region, the added one would land there twice).
 */
void concurrent_bus_events_keep_their_own_devices(struct ktest *t)
{
	Tree tr;
	KTEST_ASSERT(t, tr.build());
	const u8 nic[] = { PCI_DEVFN(5, 0) }, usb[] = { PCI_DEVFN(0x14, 0) };
	/* Room for strays, so that a mix-up shows in the lookups before it runs out of slots. */
	Scopes rs;
	for (int i = 0; i < 3; i++)
		rs.add(1, 0, 1, nic).add(1, 0, 1, usb);
	Record rec[2];
	struct dmar_rmrr_unit *units[2] = {};
	down_write(&dmar_global_lock);
	for (int i = 0; i < 2; i++) {
		rec[i].build(ACPI_DMAR_TYPE_RESERVED_MEMORY, sizeof(struct acpi_dmar_reserved_memory), rs);
		rec[i].as<struct acpi_dmar_reserved_memory>()->segment = SEG;
		rec[i].as<struct acpi_dmar_reserved_memory>()->base_address = 0x7e000000 + i * 0x100000;
		rec[i].as<struct acpi_dmar_reserved_memory>()->end_address = 0x7e0fffff + i * 0x100000;
		if (dmar_parse_one_rmrr(rec[i].hdr(), nullptr) == 0)
			units[i] = list_first_entry(&dmar_rmrr_units, struct dmar_rmrr_unit, list);
	}
	up_write(&dmar_global_lock);
	KTEST_ASSERT(t, units[0] && units[1] && units[0] != units[1]);

	Racer racers[2] = {};
	racers[0].dev = tr.nic;
	racers[1].dev = tr.usb;
	struct task_struct *tasks[2] = {};
	for (int i = 0; i < 2; i++) {
		racers[i].rounds = 60;
		init_completion(&racers[i].done);
		tasks[i] = kthread_run(racer_fn, &racers[i], "dmar_racer%d", i);
	}
	for (int i = 0; i < 2; i++)
		if (!IS_ERR(tasks[i]))
			wait_for_completion(&racers[i].done);

	down_write(&dmar_global_lock);
	for (auto *u : units)
		list_del(&u->list);
	up_write(&dmar_global_lock);
	synchronize_rcu();
	for (int i = 0; i < 2; i++) {
		KTEST_CASE_EQ(t, dev_name(&racers[i].dev->dev), IS_ERR(tasks[i]), false);
		KTEST_CASE_EQ(t, dev_name(&racers[i].dev->dev), racers[i].wrong, 0);
		KTEST_CASE_EQ(t, dev_name(&racers[i].dev->dev), racers[i].done_rounds, racers[i].rounds);
		int left = 0, j;
		struct device *d;
		for_each_active_dev_scope (units[i]->devices, units[i]->devices_cnt, j, d)
			left++;
		KTEST_CASE_EQ(t, "slots left filled", left, 0);
		dmar_free_dev_scope(&units[i]->devices, &units[i]->devices_cnt);
		kfree(units[i]);
	}
}

} // namespace

KTEST_SUITE(dmar_scope, KTEST_CASE(scope_arrays_count_device_entries), KTEST_CASE(scope_entries_match_pci_paths),
	    KTEST_CASE(scope_entries_end_within_their_record),
	    KTEST_CASE(notify_info_holds_the_path_from_the_root_bus),
	    KTEST_CASE(bus_events_fill_the_scopes_the_lookups_read),
	    KTEST_CASE(units_without_devices_or_with_graphics_only),
	    KTEST_CASE(concurrent_bus_events_keep_their_own_devices));
