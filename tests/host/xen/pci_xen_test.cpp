/*
 * PCI interrupts through Xen's PIRQs, against the simulated hypervisor: the
 * devices the initial domain lends out, GSIs and MSIs mapped to PIRQs and
 * bound to IRQs, a PV guest's front-end lines, PIRQs starting up on event
 * channels, and the bounce-buffer selection of a PV guest.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/interface.h>
#include <varno/xen/pci.h>
#include <varno/xen/dbgp.h>
#include <varno/device/bus.h>
#include <varno/notifier.h>
#include <varno/errno.h>
#include <varno/acpi.h>
#include <varno/irq.h>
#include <varno/list.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/swiotlb.h>
#include <asm/acpi.h>
#include <asm/iommu.h>
#include <asm/pci_x86.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <asm/irqflags.h>
#include "host_unprefix.h"

using namespace xensim;

namespace {

template <typename F> void with_irqs_off(F fn)
{
	unsigned long flags = arch_local_irq_save();
	fn();
	arch_local_irq_restore(flags);
}

bool logged(const std::string &text)
{
	for (const std::string &line : host_log_texts())
		if (line.find(text) != std::string::npos)
			return true;
	return false;
}

/* What physdev_op was asked to map, call by call. */
struct MapCall {
	int type, index, pirq, bus, devfn, entry_nr;
	domid_t domid;
	uint64_t table_base;
};

struct XenPci : ::testing::Test {
	struct start_info si {};
	struct start_info *saved_si;
	std::vector<MapCall> maps;
	std::vector<struct physdev_setup_gsi> gsis;
	std::vector<int> irqs;	/* bound here, destroyed at the end */
	/* How Xen answers map_pirq: the PIRQ it gives, or an error. */
	std::function<long(struct physdev_map_pirq *)> map_answer = [](struct physdev_map_pirq *m) {
		if (m->pirq < 0)
			m->pirq = 100 + m->index;
		return 0L;
	};
	long setup_gsi_answer = 0;

	void SetUp() override
	{
		reset(false);
		host_log_reset();
		saved_si = xen_start_info;
		si = xen_start_info ? *xen_start_info : start_info{};
		xen_start_info = &si;
		x86_msi = {};
		mmu.physdev_answer = [this](int cmd, void *arg) -> long {
			if (cmd == PHYSDEVOP_map_pirq) {
				auto *m = static_cast<struct physdev_map_pirq *>(arg);
				maps.push_back({ m->type, m->index, m->pirq, m->bus, m->devfn, m->entry_nr, m->domid,
						 m->table_base });
				return map_answer(m);
			}
			if (cmd == PHYSDEVOP_setup_gsi) {
				gsis.push_back(*static_cast<struct physdev_setup_gsi *>(arg));
				return setup_gsi_answer;
			}
			return 0;
		};
	}
	void TearDown() override
	{
		si.flags &= ~SIF_INITDOMAIN;	/* nothing is unmapped: the hypervisor is thrown away */
		for (int irq : irqs)
			xen_destroy_irq(irq);
		xen_start_info = saved_si;
		xen_domain_type = XEN_PV_DOMAIN;
		mmu.physdev_answer = nullptr;
	}
	void initial_domain() { si.flags |= SIF_INITDOMAIN; }
	static unsigned int count(int cmd)
	{
		unsigned int n = 0;
		for (const auto &c : mmu.physdev)
			n += c.first == cmd;
		return n;
	}
};

TEST_F(XenPci, DevicesLentToOtherDomainsAreKeptOnce)
{
	struct pci_dev a {}, b {};
	EXPECT_EQ(xen_find_device_domain_owner(&a), -ENODEV);
	EXPECT_EQ(xen_register_device_domain_owner(&a, 5), 0);
	EXPECT_EQ(xen_register_device_domain_owner(&a, 6), -EEXIST);
	EXPECT_EQ(xen_find_device_domain_owner(&a), 5) << "the first owner stays";
	EXPECT_EQ(xen_unregister_device_domain_owner(&b), -ENODEV);
	EXPECT_EQ(xen_unregister_device_domain_owner(&a), 0);
	EXPECT_EQ(xen_find_device_domain_owner(&a), -ENODEV);
}

/* The initial domain's GSIs: mapped to the same PIRQ, bound once, then told to Xen. */
TEST_F(XenPci, TheInitialDomainsGsisAreMappedOnceAndSetUp)
{
	initial_domain();
	ASSERT_EQ(pci_xen_initial_domain(), 0);
	EXPECT_EQ(pci_msi_ignore_mask, 1) << "the hypervisor owns the mask bits";
	ASSERT_NE(__acpi_register_gsi, nullptr);

	const struct {
		u32 gsi;
		int trigger, polarity;
		u8 triggering, pol;
		const char *name;
	} cases[] = {
		{ 20, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW, 1, 1, "ioapic-level" },
		{ 21, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH, 0, 0, "ioapic-edge" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.gsi);
		maps.clear();
		gsis.clear();
		const int irq = __acpi_register_gsi(nullptr, c.gsi, c.trigger, c.polarity);
		ASSERT_EQ(irq, (int)c.gsi) << "the initial domain's IRQ is the GSI itself";
		irqs.push_back(irq);
		ASSERT_EQ(maps.size(), 1u);
		EXPECT_EQ(maps[0].type, MAP_PIRQ_TYPE_GSI);
		EXPECT_EQ(maps[0].index, (int)c.gsi);
		EXPECT_EQ(maps[0].pirq, (int)c.gsi) << "asked for the same PIRQ";
		EXPECT_EQ(xen_pirq_from_irq((unsigned int)irq), (int)c.gsi);
		ASSERT_EQ(gsis.size(), 1u);
		EXPECT_EQ(gsis[0].triggering, c.triggering);
		EXPECT_EQ(gsis[0].polarity, c.pol);
	}

	/* Again: the same IRQ, no new mapping; Xen already knows the GSI. */
	maps.clear();
	setup_gsi_answer = -EEXIST;
	EXPECT_EQ(__acpi_register_gsi(nullptr, 20, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW), 20);
	EXPECT_TRUE(maps.empty());
	EXPECT_TRUE(logged("Already setup the GSI :20"));

	/* A GSI Xen will not map gets no IRQ. */
	map_answer = [](struct physdev_map_pirq *) { return (long)-EPERM; };
	EXPECT_EQ(__acpi_register_gsi(nullptr, 30, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW), -1);
	EXPECT_TRUE(logged("xen map irq failed -1"));
}

/* A PIRQ takes its event channel when it starts up, and loses it at shutdown. */
TEST_F(XenPci, APirqBindsItsPortAtStartUp)
{
	initial_domain();
	ASSERT_EQ(pci_xen_initial_domain(), 0);
	const int shared = __acpi_register_gsi(nullptr, 22, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
	const int edge = __acpi_register_gsi(nullptr, 23, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH);
	ASSERT_GT(shared, 0);
	ASSERT_GT(edge, 0);
	irqs.push_back(shared);
	irqs.push_back(edge);
	EXPECT_EQ(evtchn_from_irq((unsigned int)shared), 0u) << "no port before start-up";

	struct irq_data *d = irq_get_irq_data((unsigned int)shared);
	ASSERT_NE(d, nullptr);
	ASSERT_NE(d->chip, nullptr);
	EXPECT_STREQ(d->chip->name, "xen-pirq");
	/* The generic layer calls the chip with interrupts off. */
	with_irqs_off([&] {
		d->chip->irq_startup(d);
		irq_get_irq_data((unsigned int)edge)->chip->irq_startup(irq_get_irq_data((unsigned int)edge));
	});

	ASSERT_EQ(hv.pirq_binds.size(), 2u);
	EXPECT_EQ(hv.pirq_binds[0], std::make_pair(22u, BIND_PIRQ__WILL_SHARE)) << "a level line is shared";
	EXPECT_EQ(hv.pirq_binds[1], std::make_pair(23u, 0u));
	const evtchn_port_t port = evtchn_from_irq((unsigned int)shared);
	ASSERT_NE(port, 0u);
	EXPECT_EQ(irq_from_evtchn(port), shared);

	/* Started again while bound: no second port. */
	with_irqs_off([&] { d->chip->irq_startup(d); });
	EXPECT_EQ(hv.pirq_binds.size(), 2u);

	with_irqs_off([&] { d->chip->irq_shutdown(d); });
	EXPECT_EQ(evtchn_from_irq((unsigned int)shared), 0u);
	EXPECT_EQ(irq_from_evtchn(port), -1);
}

struct XenPciMsi : XenPci {
	struct pci_bus bus {};
	struct pci_dev dev {};
	struct msi_desc desc {};
	void SetUp() override
	{
		XenPci::SetUp();
		initial_domain();
		ASSERT_EQ(pci_xen_initial_domain(), 0);
		bus.number = 3;
		dev.bus = &bus;
		dev.devfn = 0x21;
		INIT_LIST_HEAD(&dev.dev.msi_list);
		desc.dev = &dev.dev;
		list_add_tail(&desc.list, &dev.dev.msi_list);
	}
	void TearDown() override
	{
		if (desc.irq)
			irqs.push_back((int)desc.irq);
		XenPci::TearDown();
	}
};

/* Declared first: a hypervisor found without segments stays so for the rest of the run. */
TEST_F(XenPciMsi, MsiXNamesItsTableOrIsRefused)
{
	dev.msix_cap = 0x50;
	pci.config[{ &dev, 0x50 + PCI_MSIX_TABLE }] = 0x2000 | 2;	/* BAR 2, offset 0x2000 */
	desc.msi_attrib.is_msix = 1;
	desc.msi_attrib.entry_nr = 3;
	ASSERT_EQ(xen_register_device_domain_owner(&dev, 9), 0);

	/* BAR 2 unassigned: refused before Xen is asked. */
	dev.resource[2].flags = IORESOURCE_MEM | IORESOURCE_UNSET;
	EXPECT_EQ(x86_msi.setup_msi_irqs(&dev, 1, PCI_CAP_ID_MSIX), -EINVAL);
	EXPECT_TRUE(maps.empty());

	dev.resource[2].flags = IORESOURCE_MEM;
	dev.resource[2].start = 0xfebf0000;
	ASSERT_EQ(x86_msi.setup_msi_irqs(&dev, 1, PCI_CAP_ID_MSIX), 0);
	ASSERT_FALSE(maps.empty());
	EXPECT_EQ(maps.back().table_base, 0xfebf0000u);
	EXPECT_EQ(maps.back().entry_nr, 3);
	EXPECT_EQ(maps.back().domid, 9) << "the device's borrower owns the PIRQ";
	EXPECT_EQ(xen_unregister_device_domain_owner(&dev), 0);

	/* Several vectors of plain MSI are refused with 1: the caller retries with one. */
	desc.msi_attrib.is_msix = 0;
	map_answer = [](struct physdev_map_pirq *) { return (long)-ENOSPC; };
	maps.clear();
	EXPECT_EQ(x86_msi.setup_msi_irqs(&dev, 4, PCI_CAP_ID_MSI), 1);
	ASSERT_FALSE(maps.empty());
	EXPECT_EQ(maps[0].type, MAP_PIRQ_TYPE_MULTI_MSI);
	EXPECT_EQ(maps[0].entry_nr, 4);
}

/* Xen that knows no segments: the plain form is used from then on, and a segment-1 device fails. */
TEST_F(XenPciMsi, AHypervisorWithoutSegmentsIsAskedThePlainFormFromThenOn)
{
	map_answer = [](struct physdev_map_pirq *m) -> long {
		if (m->type == MAP_PIRQ_TYPE_MSI_SEG)
			return -EINVAL;
		if (m->type == MAP_PIRQ_TYPE_MSI && (m->bus >> 16) != 0)
			return -EINVAL;
		m->pirq = 77;
		return 0;
	};
	ASSERT_EQ(x86_msi.setup_msi_irqs(&dev, 1, PCI_CAP_ID_MSI), 0);
	ASSERT_EQ(maps.size(), 2u);
	EXPECT_EQ(maps[0].type, MAP_PIRQ_TYPE_MSI_SEG);
	EXPECT_EQ(maps[0].bus, 3);
	EXPECT_EQ(maps[0].devfn, 0x21);
	EXPECT_EQ(maps[0].domid, DOMID_SELF);
	EXPECT_EQ(maps[1].type, MAP_PIRQ_TYPE_MSI);
	ASSERT_NE(desc.irq, 0u);
	EXPECT_EQ(xen_pirq_from_irq(desc.irq), 77);

	/* The next device goes straight to the plain form. */
	struct pci_dev other {};
	struct msi_desc od {};
	other.bus = &bus;
	INIT_LIST_HEAD(&other.dev.msi_list);
	od.dev = &other.dev;
	list_add_tail(&od.list, &other.dev.msi_list);
	maps.clear();
	ASSERT_EQ(x86_msi.setup_msi_irqs(&other, 1, PCI_CAP_ID_MSI), 0);
	ASSERT_EQ(maps.size(), 1u);
	EXPECT_EQ(maps[0].type, MAP_PIRQ_TYPE_MSI);
	irqs.push_back((int)od.irq);

	/* A device on segment 1 cannot be named at all. */
	struct pci_bus seg1 {};
	seg1.domain_nr = 1;
	struct pci_dev far {};
	struct msi_desc fd {};
	far.bus = &seg1;
	INIT_LIST_HEAD(&far.dev.msi_list);
	fd.dev = &far.dev;
	list_add_tail(&fd.list, &far.dev.msi_list);
	maps.clear();
	EXPECT_EQ(x86_msi.setup_msi_irqs(&far, 1, PCI_CAP_ID_MSI), -EINVAL);
	EXPECT_TRUE(maps.empty());
	EXPECT_TRUE(logged("xen map irq failed -22 for 32752 domain"));
}

/* An unprivileged PV guest: the line register holds the PIRQ the front-end got. */
TEST_F(XenPci, AFrontEndLineIsItsOwnPirq)
{
	ASSERT_EQ(pci_xen_init(), 0);
	EXPECT_EQ(acpi_noirq, 1);
	ASSERT_NE(pcibios_enable_irq, nullptr);

	struct pci_dev dev {};
	pci.config[{ &dev, PCI_INTERRUPT_LINE & ~3 }] = 40u << ((PCI_INTERRUPT_LINE & 3) * 8);
	ASSERT_EQ(pcibios_enable_irq(&dev), 0);
	ASSERT_GT(dev.irq, 0u);
	irqs.push_back((int)dev.irq);
	EXPECT_EQ(xen_pirq_from_irq(dev.irq), 40);
	EXPECT_TRUE(logged("Xen PCI mapped GSI40 to IRQ"));

	/* Without a front-end offering MSI, asking for it says so. */
	struct msi_desc d {};
	INIT_LIST_HEAD(&dev.dev.msi_list);
	d.dev = &dev.dev;
	list_add_tail(&d.list, &dev.dev.msi_list);
	EXPECT_EQ(x86_msi.setup_msi_irqs(&dev, 1, PCI_CAP_ID_MSI), -ENOSYS);
	EXPECT_TRUE(logged("Xen PCI frontend has not registered MSI/MSI-X support!"));

	pci.config_fails = true;
	struct pci_dev broken {};
	EXPECT_EQ(pcibios_enable_irq(&broken), -EIO);
	pci.config_fails = false;
	EXPECT_EQ(pci_xen_init(), 0);
	initial_domain();
	EXPECT_EQ(pci_xen_init(), -ENODEV) << "the initial domain has the real hardware";
}

TEST_F(XenPci, APvGuestChoosesTheXenBounceBuffer)
{
	const struct {
		const char *what;
		bool initial;
		int swiotlb_asked;
		enum swiotlb_force force;
		unsigned long pfns;
		int chosen, no_iommu_after;
	} cases[] = {
		{ "an unprivileged guest", false, 0, SWIOTLB_NORMAL, 0x1000, 0, 0 },
		{ "the initial domain", true, 0, SWIOTLB_NORMAL, 0x1000, 1, 0 },
		{ "asked for a bounce buffer", false, 1, SWIOTLB_NORMAL, 0x1000, 1, 0 },
		{ "forced", false, 0, SWIOTLB_FORCE, 0x1000, 1, 0 },
		{ "memory above 4 GiB", false, 0, SWIOTLB_NORMAL, 0x100001, 0, 1 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		si.flags = c.initial ? SIF_INITDOMAIN : 0;
		xen_swiotlb = 0;
		swiotlb = c.swiotlb_asked;
		swiotlb_force = c.force;
		max_pfn = c.pfns;
		no_iommu = 0;
		EXPECT_EQ(pci_xen_swiotlb_detect(), c.chosen);
		EXPECT_EQ(swiotlb, 0) << "the native one never runs under Xen PV";
		EXPECT_EQ(no_iommu, c.no_iommu_after);
	}
	xen_domain_type = XEN_HVM_DOMAIN;
	swiotlb = 1;
	EXPECT_EQ(pci_xen_swiotlb_detect(), 0);
	EXPECT_EQ(swiotlb, 1) << "an HVM guest is left alone";
	swiotlb = 0;
	swiotlb_force = SWIOTLB_NORMAL;
	xen_swiotlb = 0;
	max_pfn = 0;
}

/* What the initial domain tells Xen of each PCI device, record by record, bytes as sent. */
struct XenPciReports : XenPci {
	std::vector<std::pair<int, std::vector<uint8_t>>> sent;
	long answer = 0;
	bool segments_unknown = false;
	void SetUp() override
	{
		XenPci::SetUp();
		mmu.physdev_answer = [this](int cmd, void *arg) -> long {
			const size_t size = cmd == 25 || cmd == 20 ? 16 : cmd == 26 ? 4 : cmd == 29 ? 6 : 2;
			const auto *b = static_cast<const uint8_t *>(arg);
			sent.emplace_back(cmd, std::vector<uint8_t>(b, b + size));
			return segments_unknown && (cmd == 25 || cmd == 26) ? -ENOSYS : answer;
		};
	}
	void TearDown() override
	{
		mmu.physdev_result = 0;
		pci.bus_nb = nullptr;
		XenPci::TearDown();
	}
	int notify(unsigned long action, struct pci_dev *dev)
	{
		return pci.bus_nb->notifier_call(pci.bus_nb, action, &dev->dev);
	}
};

/* In one run: the segment-aware commands until Xen says it has none, then the older ones for good. */
TEST_F(XenPciReports, DevicesAreReportedAsTheyComeAndGo)
{
	EXPECT_EQ(register_xen_pci_notifier(), 0);
	EXPECT_EQ(pci.bus_nb, nullptr) << "only the initial domain reports";
	initial_domain();
	ASSERT_EQ(register_xen_pci_notifier(), 0);
	ASSERT_NE(pci.bus_nb, nullptr);

	struct pci_dev bridge {};
	bridge.ari_enabled = true;
	struct pci_bus plain {}, ari {}, seg2 {};
	plain.number = 3;
	ari.number = 5;
	ari.self = &bridge;
	seg2.number = 1;
	seg2.domain_nr = 2;
	struct pci_dev nic {}, pf {}, vf {}, fn0 {}, fn9 {}, far {};
	nic.bus = &plain;
	nic.devfn = 0x10;
	pf.bus = &plain;
	pf.devfn = 0x18;
	vf.bus = &ari;
	vf.devfn = 0x02;
	vf.is_virtfn = true;
	vf.physfn = &pf;
	fn0.bus = &ari;
	fn0.devfn = 0x07;	/* slot 0: ARI makes no difference */
	fn9.bus = &ari;
	fn9.devfn = 0x48;
	far.bus = &seg2;
	far.devfn = 0x08;

	using Bytes = std::vector<uint8_t>;
	const struct Case {
		const char *what;
		unsigned long action;
		struct pci_dev *dev;
		bool unknown;	/* Xen answers the segment-aware commands -ENOSYS */
		std::vector<std::pair<int, Bytes>> want;
		bool error_line;
	} cases[] = {
		{ "a plain device", BUS_NOTIFY_ADD_DEVICE, &nic, false,
		  { { 25, { 0, 0, 3, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } } }, false },
		{ "a virtual function", BUS_NOTIFY_ADD_DEVICE, &vf, false,
		  { { 25, { 0, 0, 5, 0x02, 2, 0, 0, 0, 3, 0x18, 0, 0, 0, 0, 0, 0 } } }, false },
		{ "an ARI function", BUS_NOTIFY_ADD_DEVICE, &fn9, false,
		  { { 25, { 0, 0, 5, 0x48, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } } }, false },
		{ "slot 0 behind ARI", BUS_NOTIFY_ADD_DEVICE, &fn0, false,
		  { { 25, { 0, 0, 5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } } }, false },
		{ "another segment", BUS_NOTIFY_ADD_DEVICE, &far, false,
		  { { 25, { 2, 0, 1, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } } }, false },
		{ "removal", BUS_NOTIFY_DEL_DEVICE, &nic, false, { { 26, { 0, 0, 3, 0x10 } } }, false },
		/* Xen without segments: the add is asked once more in the older form. */
		{ "a plain device, older Xen", BUS_NOTIFY_ADD_DEVICE, &nic, true,
		  { { 25, { 0, 0, 3, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } }, { 15, { 3, 0x10 } } }, false },
		{ "a virtual function, older Xen", BUS_NOTIFY_ADD_DEVICE, &vf, true,
		  { { 20, { 5, 0x02, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0x18, 0, 0 } } }, false },
		{ "an ARI function, older Xen", BUS_NOTIFY_ADD_DEVICE, &fn9, true,
		  { { 20, { 5, 0x48, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } } }, false },
		{ "another segment, older Xen", BUS_NOTIFY_ADD_DEVICE, &far, true, {}, true },
		{ "removal, older Xen", BUS_NOTIFY_DEL_DEVICE, &nic, true, { { 16, { 3, 0x10 } } }, false },
		{ "removal on another segment, older Xen", BUS_NOTIFY_DEL_DEVICE, &far, true, {}, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		sent.clear();
		host_log_reset();
		segments_unknown = c.unknown;
		mmu.physdev_result = c.unknown ? -ENOSYS : 0;	/* the compatibility call knows them no better */
		EXPECT_EQ(notify(c.action, c.dev), NOTIFIER_RESULT_OK);
		EXPECT_EQ(sent, c.want);
		EXPECT_EQ(logged("Failed to "), c.error_line);
		if (c.error_line)
			EXPECT_TRUE(logged(c.action == BUS_NOTIFY_ADD_DEVICE ?
					   "Failed to add - passthrough or MSI/MSI-X might fail!" :
					   "Failed to delete - passthrough or MSI/MSI-X might fail!"));
	}

	/* A refusal is printed; the device is still added. Other bus actions are not Xen's. */
	sent.clear();
	host_log_reset();
	answer = -EINVAL;
	EXPECT_EQ(notify(BUS_NOTIFY_ADD_DEVICE, &pf), NOTIFIER_RESULT_OK);
	EXPECT_TRUE(logged("Failed to add - passthrough or MSI/MSI-X might fail!"));
	sent.clear();
	EXPECT_EQ(notify(BUS_NOTIFY_BOUND_DRIVER, &pf), NOTIFIER_RESULT_DONE);
	EXPECT_TRUE(sent.empty());
}

/* Around a reset of a USB controller with a debug port: prepare, then done, naming the PCI device. */
TEST_F(XenPciReports, TheDebugPortHandOffNamesTheController)
{
	struct pci_bus bus {};
	bus.number = 0;
	bus.domain_nr = 1;
	struct pci_dev ehci {};
	ehci.bus = &bus;
	ehci.devfn = 0x1d << 3;
	ehci.dev.bus = &pci_bus_type;
	struct device platform {};

	EXPECT_EQ(xen_dbgp_reset_prep(&ehci.dev), 0);
	EXPECT_TRUE(sent.empty()) << "outside the initial domain nothing is said";

	initial_domain();
	answer = -EBUSY;
	EXPECT_EQ(xen_dbgp_reset_prep(&ehci.dev), -EBUSY) << "Xen's answer is the caller's";
	answer = 0;
	EXPECT_EQ(xen_dbgp_external_startup(&ehci.dev), 0);
	EXPECT_EQ(xen_dbgp_external_startup(&platform), 0);
	using Bytes = std::vector<uint8_t>;
	EXPECT_EQ(sent, (std::vector<std::pair<int, Bytes>>{ { 29, { 1, 1, 1, 0, 0, 0xe8 } },
								 { 29, { 2, 1, 1, 0, 0, 0xe8 } },
								 { 29, { 2, 0, 0, 0, 0, 0 } } }));
}

} // namespace
