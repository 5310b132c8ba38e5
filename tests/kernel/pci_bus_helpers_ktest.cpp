/*
 * Look-ups and allocation over a bus hierarchy, on made-up functions:
 * the root port above a device, the highest bus number, the host bridge,
 * the BAR holding a range, where the allocator places 64-bit and 32-bit
 * memory, and the pin an interrupt arrives on at the root bus.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/notifier.h>
#include <varno/string.h>
#include "fake_pci_tree_ktest.h"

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
	/* Without the option the firmware's age decides, and it is not known here. */
	if (port)
		KTEST_EXPECT(t, !pci_bridge_d3_possible(port));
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

} // namespace

KTEST_SUITE(pci_bus_helpers,
	KTEST_CASE(ari_follows_function_0),
	KTEST_CASE(io_addresses),
	KTEST_CASE(removal_depth_first),
	KTEST_CASE(msi_domains),
	KTEST_CASE(removal_of_non_root_bus_refused),
	KTEST_CASE(bridge_d3_follows_children),
	KTEST_CASE(hierarchy_lookups),
	KTEST_CASE(alloc_prefers_high_for_64bit),
	KTEST_CASE(interrupt_pin_at_root));
