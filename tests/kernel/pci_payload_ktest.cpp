/*
 * The "pci=pcie_bus_*" payload policies on a made-up root port (512-byte
 * payloads) with an endpoint behind it (256 bytes): what each policy
 * writes into the Device Control registers, and that a hotplug root port
 * does not force the smallest size.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include "fake_pci_tree_ktest.h"

namespace {

constexpr int EXP = 0x40;

int payload(FakeTree *t, int f)
{
	return 128 << ((t->get32(f, EXP + PCI_EXP_DEVCTL) & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}

int readrq(FakeTree *t, int f)
{
	return 128 << ((t->get32(f, EXP + PCI_EXP_DEVCTL) & PCI_EXP_DEVCTL_READRQ) >> 12);
}

void set_pcie(FakeTree *t, int f, int type, u32 mpss, bool hotplug)
{
	t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
	t->put(f, PCI_CAPABILITY_LIST, EXP, 1);
	u32 flags = static_cast<u32>(type << 4 | 2) | (hotplug ? PCI_EXP_FLAGS_SLOT : 0);
	t->put(f, EXP, PCI_CAP_ID_EXP | flags << 16, 4);
	t->put(f, EXP + PCI_EXP_DEVCAP, mpss, 4);
	t->set_wmask(f, EXP + PCI_EXP_DEVCTL, 0xffff);
	if (hotplug)
		t->put(f, EXP + PCI_EXP_SLTCAP, PCI_EXP_SLTCAP_HPC, 4);
}

void payload_policies(struct ktest *t)
{
	struct Case {
		const char *name;
		enum pcie_bus_config_types policy;
		bool hotplug_port;
		int want_port, want_ep, want_ep_rq;
	};
	/* Device Control starts at 128-byte payloads and 512-byte read requests. */
	static const Case cases[] = {
		{"default: nothing written", PCIE_BUS_DEFAULT, false, 128, 128, 512},
		{"safe: the smallest of the hierarchy", PCIE_BUS_SAFE, false, 256, 256, 512},
		{"safe: a hotplug root port does not force 128", PCIE_BUS_SAFE, true, 256, 256, 512},
		{"performance: each link's largest, read requests follow", PCIE_BUS_PERFORMANCE, false, 512, 256, 256},
		{"peer to peer: 128 everywhere", PCIE_BUS_PEER2PEER, false, 128, 128, 512},
	};
	enum pcie_bus_config_types saved = pcie_bus_config;
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int rp = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
		set_pcie(s.t, rp, PCI_EXP_TYPE_ROOT_PORT, 2, c.hotplug_port);
		int ep = s.t->add(rp, PCI_DEVFN(0, 0), 0x1234, 0xbeea, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		set_pcie(s.t, ep, PCI_EXP_TYPE_ENDPOINT, 1, false);
		s.t->put(rp, EXP + PCI_EXP_DEVCTL, 2 << 12, 2);
		s.t->put(ep, EXP + PCI_EXP_DEVCTL, 2 << 12, 2);
		KTEST_ASSERT(t, s.scan());
		struct pci_bus *bus = pci_find_bus(FAKE_DOMAIN, 1);
		KTEST_ASSERT(t, bus);
		pcie_bus_config = c.policy;
		pcie_bus_configure_settings(bus);
		pcie_bus_config = saved;
		KTEST_CASE_EQ(t, c.name, payload(s.t, rp), c.want_port);
		KTEST_CASE_EQ(t, c.name, payload(s.t, ep), c.want_ep);
		KTEST_CASE_EQ(t, c.name, readrq(s.t, ep), c.want_ep_rq);
	}
}

/*
 * An endpoint found with a payload size its root port does not use: it
 * takes the port's under the default policy while it supports that size,
 * and is left alone otherwise and under the other policies.
 */
void payload_matched_at_scan(struct ktest *t)
{
	struct Case {
		const char *name;
		enum pcie_bus_config_types policy;
		int port_code, ep_mpss;
		int want_ep;
	};
	static const Case cases[] = {
		{"default: takes the port's 256", PCIE_BUS_DEFAULT, 1, 1, 256},
		{"default: port's 512 beyond what it supports", PCIE_BUS_DEFAULT, 2, 1, 128},
		{"tuning off: kept", PCIE_BUS_TUNE_OFF, 1, 1, 128},
		{"safe: left for the whole-bus pass", PCIE_BUS_SAFE, 1, 1, 128},
	};
	enum pcie_bus_config_types saved = pcie_bus_config;
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int rp = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
		set_pcie(s.t, rp, PCI_EXP_TYPE_ROOT_PORT, 2, false);
		int ep = s.t->add(rp, PCI_DEVFN(0, 0), 0x1234, 0xbeea, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		set_pcie(s.t, ep, PCI_EXP_TYPE_ENDPOINT, static_cast<u32>(c.ep_mpss), false);
		s.t->put(rp, EXP + PCI_EXP_DEVCTL, static_cast<u32>(c.port_code << 5), 2);
		s.t->put(ep, EXP + PCI_EXP_DEVCTL, 0, 2);
		pcie_bus_config = c.policy;
		bool scanned = s.scan();
		pcie_bus_config = saved;
		KTEST_ASSERT(t, scanned);
		KTEST_CASE_EQ(t, c.name, payload(s.t, rp), 128 << c.port_code);
		KTEST_CASE_EQ(t, c.name, payload(s.t, ep), c.want_ep);
	}
}

} // namespace

KTEST_SUITE(pci_payload,
	KTEST_CASE(payload_policies),
	KTEST_CASE(payload_matched_at_scan));
