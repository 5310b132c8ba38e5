/*
 * The initial domain's list of physical CPUs against a simulated hypervisor
 * table: devices follow what the hypervisor reports, the "online" file asks
 * it to switch a CPU, and a failed synchronisation leaves no partial list.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/xen/interface_x86.h>
#include <varno/xen/pcpu.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/errno.h>
#include <varno/kobject.h>
#include <varno/sysfs.h>
#include "host_unprefix.h"

using namespace xensim;

namespace {

struct Cpu {
	uint32_t flags, acpi_id;
};

class Pcpu : public ::testing::Test {
protected:
	std::map<uint32_t, Cpu> table;	/* the hypervisor's physical CPUs */
	long info_error = 0;
	std::vector<std::pair<uint32_t, uint32_t>> switches;	/* command, CPU */

	void SetUp() override
	{
		reset(true);
		host_log_reset();
		dsim = DevSim{};
		platform_hook = [this](struct xen_platform_op *op, long *rc) {
			EXPECT_EQ(op->interface_version, XENPF_INTERFACE_VERSION);
			if (op->cmd == XENPF_get_cpuinfo) {
				auto *info = reinterpret_cast<struct xenpf_pcpuinfo *>(op->u.pad);
				*rc = info_error;
				uint32_t max = table.empty() ? 0 : table.rbegin()->first;
				info->max_present = max;
				auto it = table.find(info->xen_cpuid);
				info->flags = it == table.end() ? XEN_PCPU_FLAGS_INVALID : it->second.flags;
				info->acpi_id = it == table.end() ? 0 : it->second.acpi_id;
				return true;
			}
			if (op->cmd == XENPF_cpu_online || op->cmd == XENPF_cpu_offline) {
				switches.emplace_back(op->cmd, reinterpret_cast<struct xenpf_cpu_ol *>(op->u.pad)->cpuid);
				*rc = 0;
				return true;
			}
			return false;
		};
	}
	void TearDown() override
	{
		/* Every CPU reported gone (the highest number stays): the list empties. */
		for (auto &c : table)
			c.second.flags = XEN_PCPU_FLAGS_INVALID;
		info_error = 0;
		sync();
		EXPECT_EQ(devices_on_bus(), 0u);
		platform_hook = nullptr;
		dsim = DevSim{};
	}
	void sync()
	{
		/* Directly, not through the work queue other suites' items share. */
		(void)xen_sync_pcpus();
	}
	size_t devices_on_bus()
	{
		size_t n = 0;
		for (uint32_t id = 0; id < 16; id++)
			n += dev(id) != nullptr;
		return n;
	}
	struct device *dev(uint32_t id) { return find_device(("xen_cpu" + std::to_string(id)).c_str()); }
	std::string show(struct device *d)
	{
		struct attribute *a = d->groups[0]->attrs[0];
		auto *da = container_of(a, struct device_attribute, attr);
		char buf[16] = {};
		da->show(d, da, buf);
		return buf;
	}
	ssize_t store(struct device *d, const char *v)
	{
		struct attribute *a = d->groups[0]->attrs[0];
		auto *da = container_of(a, struct device_attribute, attr);
		return da->store(d, da, v, strlen(v));
	}
};

TEST_F(Pcpu, DevicesFollowTheHypervisorsList)
{
	table = { { 0, { XEN_PCPU_FLAGS_ONLINE, 10 } }, { 1, { XEN_PCPU_FLAGS_ONLINE, 11 } },
		  { 3, { 0, 13 } } };
	sync();
	ASSERT_NE(dev(0), nullptr);
	ASSERT_NE(dev(1), nullptr);
	EXPECT_EQ(dev(2), nullptr);
	ASSERT_NE(dev(3), nullptr);
	EXPECT_EQ(show(dev(1)), "1\n");
	EXPECT_EQ(show(dev(3)), "0\n");
	/* The boot processor has no online file. */
	const struct attribute_group *g = dev(0)->groups[0];
	EXPECT_EQ(g->is_visible(&dev(0)->kobj, g->attrs[0], 0), 0);
	EXPECT_EQ(g->is_visible(&dev(1)->kobj, g->attrs[0], 0), 0644);

	/* A state change is an uevent and a new value; a CPU gone is a device gone. */
	table[3].flags = XEN_PCPU_FLAGS_ONLINE;
	table[1].flags = 0;
	table.erase(0);
	table[0] = { XEN_PCPU_FLAGS_INVALID, 10 };
	sync();
	EXPECT_EQ(show(dev(3)), "1\n");
	EXPECT_EQ(show(dev(1)), "0\n");
	EXPECT_EQ(dev(0), nullptr);
	EXPECT_EQ(dsim.uevents, (std::vector<int>{ KOBJ_OFFLINE, KOBJ_ONLINE }));

	/* The ACPI id lookup. */
	EXPECT_EQ(xen_pcpu_id(13), 3);
	EXPECT_EQ(xen_pcpu_id(99), -ENODEV);

	/* A failed query anywhere removes the whole list. */
	info_error = -EIO;
	sync();
	EXPECT_EQ(devices_on_bus(), 0u);
}

TEST_F(Pcpu, OnlineFileAsksTheHypervisor)
{
	table = { { 0, { XEN_PCPU_FLAGS_ONLINE, 0 } }, { 2, { XEN_PCPU_FLAGS_ONLINE, 2 } } };
	sync();
	ASSERT_NE(dev(2), nullptr);
	struct Case {
		const char *value;
		ssize_t result;
		int cmd;	/* 0: no hypercall */
	};
	const Case cases[] = {
		{ "0\n", 2, (int)XENPF_cpu_offline }, { "1", 1, (int)XENPF_cpu_online },
		{ "0x1", 3, (int)XENPF_cpu_online },  { "+0", 2, (int)XENPF_cpu_offline },
		{ "2", -EINVAL, 0 },		     { "one", -EINVAL, 0 },
		{ "-1", -EINVAL, 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.value);
		switches.clear();
		EXPECT_EQ(store(dev(2), c.value), c.result);
		if (c.cmd) {
			ASSERT_EQ(switches.size(), 1u);
			EXPECT_EQ(switches[0], std::make_pair((uint32_t)c.cmd, 2u));
		} else {
			EXPECT_TRUE(switches.empty());
		}
	}
	/* The value changes only when the hypervisor reports it. */
	EXPECT_EQ(show(dev(2)), "1\n");
	dsim.admin = false;
	EXPECT_EQ(store(dev(2), "0"), -EPERM);
}

TEST_F(Pcpu, InitOnlyInTheInitialDomainAndUndoneOnFailure)
{
	EXPECT_EQ(xen_pcpu_init(), -ENODEV);

	static struct start_info si;
	struct start_info *saved = xen_start_info;
	si = {};
	si.flags = SIF_INITDOMAIN;
	xen_start_info = &si;
	info_error = -EIO;
	size_t live = 0;
	for (const Port &p : hv.ports)
		live += p.kind != Port::FREE;
	EXPECT_EQ(xen_pcpu_init(), -EIO);
	size_t after = 0;
	for (const Port &p : hv.ports)
		after += p.kind != Port::FREE;
	EXPECT_EQ(after, live);
	EXPECT_TRUE(dsim.subsystems.empty());
	xen_start_info = saved;
	bool warned = false;
	for (const std::string &t : host_log_texts())
		warned = warned || t == "xen_cpu: Failed to sync pcpu info";
	EXPECT_TRUE(warned);
}

} // namespace

/* The initial domain's report of its MMCONFIG regions. */
#include "host_prefix.h"
#include <varno/xen/pci.h>
#include <asm/pci_x86.h>
#include "host_unprefix.h"

namespace {

TEST(XenMcfg, RegionsAreReportedInTheInitialDomainOnly)
{
	reset(true);
	host_log_reset();
	static struct pci_mmcfg_region r[2] = {};
	r[0].address = 0xe0000000;
	r[0].start_bus = 0;
	r[0].end_bus = 255;
	strcpy(r[0].name, "PCI MMCONFIG 0000");
	r[1].address = 0xd0000000;
	r[1].segment = 1;
	strcpy(r[1].name, "PCI MMCONFIG 0001");
	list_add_tail(&r[0].list, &pci_mmcfg_list);
	list_add_tail(&r[1].list, &pci_mmcfg_list);
	unsigned int saved_probe = pci_probe;
	pci_probe |= PCI_PROBE_MMCONF;

	mmu.physdev.clear();
	EXPECT_EQ(xen_mcfg_late(), 0);
	EXPECT_TRUE(mmu.physdev.empty()) << "not the initial domain";

	static struct start_info si;
	struct start_info *saved = xen_start_info;
	si = {};
	si.flags = SIF_INITDOMAIN;
	xen_start_info = &si;
	EXPECT_EQ(xen_mcfg_late(), 0);
	using P = std::pair<int, uint32_t>;
	EXPECT_EQ(mmu.physdev, (std::vector<P>{ { 24, 0xe0000000u }, { 24, 0xd0000000u } }));

	/* A refusal is a warning per region; an old hypervisor (compatibility call -ENOSYS) is quiet. */
	mmu.physdev_result = -EPERM;
	EXPECT_EQ(xen_mcfg_late(), 0);
	std::vector<std::string> t = host_log_texts();
	ASSERT_GE(t.size(), 2u);
	EXPECT_EQ(t[t.size() - 2], "xen: Failed to report MMCONFIG reservation state for PCI MMCONFIG 0000 to hypervisor (-1)");
	host_log_reset();
	mmu.physdev_result = -ENOSYS;
	EXPECT_EQ(xen_mcfg_late(), 0);
	EXPECT_TRUE(host_log_texts().empty());

	/* Without MMCONFIG probing nothing is reported. */
	mmu.physdev_result = 0;
	mmu.physdev.clear();
	pci_probe = saved_probe & ~PCI_PROBE_MMCONF;
	EXPECT_EQ(xen_mcfg_late(), 0);
	EXPECT_TRUE(mmu.physdev.empty());

	pci_probe = saved_probe;
	xen_start_info = saved;
	list_del(&r[0].list);
	list_del(&r[1].list);
}

} // namespace
