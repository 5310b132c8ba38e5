/*
 * AMD northbridge services over a simulated PCI bus: misc (function 3) and
 * link (function 4) devices among others, each with a configuration space
 * of its own; the GART cache-control register stays busy for a few reads
 * after a flush request.
 */
#include <gtest/gtest.h>

#include <cpuid.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/ioport.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <asm/amd_nb.h>
#include <asm/gart.h>
#include <asm/processor.h>
#include "host_unprefix.h"

#include "common/printk_host.h"
#include "nb_sim.h"

namespace nbsim {

std::vector<std::unique_ptr<FakeDev>> bus;
std::vector<std::string> accesses;

FakeDev &add(u16 device)
{
	bus.push_back(std::make_unique<FakeDev>());
	bus.back()->pdev.vendor = 0x1022;
	bus.back()->pdev.device = device;
	return *bus.back();
}

} // namespace nbsim

using namespace nbsim;

namespace {

u16 node_of_cpu0;

FakeDev *fake(const struct pci_dev *dev)
{
	for (auto &d : bus)
		if (&d->pdev == dev)
			return d.get();
	return nullptr;
}

int index_of(const struct pci_dev *dev)
{
	for (size_t i = 0; i < bus.size(); i++)
		if (&bus[i]->pdev == dev)
			return static_cast<int>(i);
	return -1;
}

bool host_has_l3()
{
	unsigned int a, b, c, d;
	return __get_cpuid(0x80000006, &a, &b, &c, &d) && d != 0;
}

} // namespace

extern "C" {
struct cpuinfo_x86 boot_cpu_data;
DEFINE_PER_CPU(struct cpuinfo_x86, cpu_info);

u16 amd_get_nb_id(int) { return node_of_cpu0; }

struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
	if (dev)
		fake(dev)->refs++;
	return dev;
}

void pci_dev_put(struct pci_dev *dev)
{
	if (dev)
		fake(dev)->refs--;
}

/* As the PCI core's search: a reference on the device found, the one on from dropped. */
struct pci_dev *pci_get_device(unsigned int, unsigned int, struct pci_dev *from)
{
	const int i = from ? index_of(from) + 1 : 0;
	pci_dev_put(from);
	return i < static_cast<int>(bus.size()) ? pci_dev_get(&bus[i]->pdev) : nullptr;
}

const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev)
{
	for (; ids->vendor; ids++)
		if (ids->vendor == dev->vendor && ids->device == dev->device)
			return ids;
	return nullptr;
}

int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
	FakeDev *f = fake(dev);
	if (where == 0x9c) {
		accesses.push_back("r9c:" + std::to_string(index_of(dev)));
		if (f->busy_reads > 0 && --f->busy_reads == 0)
			f->config[where] &= ~1u;
	}
	*val = f->config[where];
	return 0;
}

int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
	FakeDev *f = fake(dev);
	if (where == 0x9c) {
		accesses.push_back("w9c:" + std::to_string(index_of(dev)));
		if (val & 1)
			f->busy_reads = 3;
	}
	f->config[where] = val;
	return 0;
}
}

namespace {

class AmdNb : public ::testing::Test {
protected:
	void SetUp() override
	{
		bus.clear();
		accesses.clear();
		host_log_reset();
		boot_cpu_data = {};
		boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
		boot_cpu_data.x86 = 0x10;
		per_cpu(cpu_info, 0) = {};
		node_of_cpu0 = 0;
	}
	void TearDown() override
	{
		kfree(amd_northbridges.nb);
		amd_northbridges = {};
	}
	void recache()
	{
		kfree(amd_northbridges.nb);
		amd_northbridges = {};
		ASSERT_EQ(amd_cache_northbridges(), 0);
	}
};

TEST_F(AmdNb, CachedInNodeOrderOnce)
{
	add(0x1200);
	FakeDev &m0 = add(0x1203);
	FakeDev &l0 = add(0x1604);
	add(0x7000);
	FakeDev &m1 = add(0x1203);
	FakeDev &m2 = add(0x1203);
	FakeDev &l1 = add(0x1604);
	ASSERT_EQ(amd_cache_northbridges(), 0);
	ASSERT_EQ(amd_nb_num(), 3);
	EXPECT_EQ(node_to_amd_nb(0)->misc, &m0.pdev);
	EXPECT_EQ(node_to_amd_nb(1)->misc, &m1.pdev);
	EXPECT_EQ(node_to_amd_nb(2)->misc, &m2.pdev);
	/* Fewer link functions than nodes: the last node has none. */
	EXPECT_EQ(node_to_amd_nb(0)->link, &l0.pdev);
	EXPECT_EQ(node_to_amd_nb(1)->link, &l1.pdev);
	EXPECT_EQ(node_to_amd_nb(2)->link, nullptr);
	EXPECT_EQ(node_to_amd_nb(3), nullptr);

	/* A second call keeps the cache. */
	add(0x1203);
	struct amd_northbridge *before = amd_northbridges.nb;
	EXPECT_EQ(amd_cache_northbridges(), 0);
	EXPECT_EQ(amd_nb_num(), 3);
	EXPECT_EQ(amd_northbridges.nb, before);
}

/*
 * Each cached device holds one reference of its own, also when fewer link
 * functions than nodes make the link search come up empty more than once;
 * a search that finds nothing must not drop the last link found again.
 */
TEST_F(AmdNb, CachedDevicesHoldOneReferenceEach)
{
	FakeDev &m0 = add(0x1203);
	FakeDev &l0 = add(0x1604);
	FakeDev &m1 = add(0x1203);
	FakeDev &m2 = add(0x1203);
	FakeDev &m3 = add(0x1203);
	ASSERT_EQ(amd_cache_northbridges(), 0);
	ASSERT_EQ(amd_nb_num(), 4);
	EXPECT_EQ(node_to_amd_nb(0)->link, &l0.pdev);
	for (int i = 1; i < 4; i++)
		EXPECT_EQ(node_to_amd_nb(i)->link, nullptr) << i;
	EXPECT_EQ(l0.refs, 1);
	for (FakeDev *m : { &m0, &m1, &m2, &m3 })
		EXPECT_EQ(m->refs, 1) << index_of(&m->pdev);
}

TEST_F(AmdNb, NoNorthbridge)
{
	add(0x1604);
	add(0x1234);
	EXPECT_EQ(amd_cache_northbridges(), -ENODEV);
	EXPECT_EQ(amd_nb_num(), 0);
}

TEST_F(AmdNb, FeaturesByFamily)
{
	add(0x1603);
	const bool l3 = host_has_l3();
	struct Case {
		u8 family, model, stepping;
		u64 flags;
	} const cases[] = {
		{ 0x0f, 0x00, 0, AMD_NB_GART },
		{ 0x10, 0x02, 0, AMD_NB_GART },
		{ 0x10, 0x08, 0, AMD_NB_GART },
		{ 0x10, 0x08, 1, AMD_NB_GART | (l3 ? AMD_NB_L3_INDEX_DISABLE : 0) },
		{ 0x10, 0x0a, 0, AMD_NB_GART | (l3 ? AMD_NB_L3_INDEX_DISABLE : 0) },
		{ 0x15, 0x0f, 0, AMD_NB_GART | (l3 ? AMD_NB_L3_INDEX_DISABLE | AMD_NB_L3_PARTITIONING : 0) },
		{ 0x15, 0x10, 0, l3 ? AMD_NB_L3_INDEX_DISABLE | AMD_NB_L3_PARTITIONING : 0 },
		{ 0x16, 0x00, 0, 0 },
	};
	for (const Case &c : cases) {
		boot_cpu_data.x86 = c.family;
		boot_cpu_data.x86_model = c.model;
		boot_cpu_data.x86_mask = c.stepping;
		recache();
		EXPECT_EQ(amd_northbridges.flags, c.flags) << std::hex << int(c.family) << "/" << int(c.model) << "/"
							   << int(c.stepping);
	}
}

TEST_F(AmdNb, GartFlushStartsEveryNodeThenWaits)
{
	FakeDev &m0 = add(0x1203);
	FakeDev &m1 = add(0x1203);
	m0.config[0x9c] = 0x40;
	m1.config[0x9c] = 0x50;
	ASSERT_EQ(init_amd_nbs(), 0);
	ASSERT_TRUE(amd_nb_has_feature(AMD_NB_GART));
	accesses.clear();
	amd_flush_garts();
	/* Both requests first; each node is then read until its busy bit clears (three reads here). */
	const std::vector<std::string> want = { "w9c:0", "w9c:1", "r9c:0", "r9c:0", "r9c:0", "r9c:1", "r9c:1", "r9c:1" };
	EXPECT_EQ(accesses, want);
	EXPECT_EQ(m0.config[0x9c], 0x40u);
	EXPECT_EQ(m1.config[0x9c], 0x50u);
	EXPECT_TRUE(host_log_texts().empty());

	/* A family without a GART: nothing is touched, nothing is said. */
	accesses.clear();
	amd_northbridges.flags &= ~AMD_NB_GART;
	amd_flush_garts();
	EXPECT_TRUE(accesses.empty());
	EXPECT_TRUE(host_log_texts().empty());

	/* The flag without any node. */
	amd_northbridges.flags |= AMD_NB_GART;
	amd_northbridges.num = 0;
	amd_flush_garts();
	const std::vector<std::string> notice = { "amd_nb: nothing to flush?" };
	EXPECT_EQ(host_log_texts(), notice);
}

TEST_F(AmdNb, EarlyRecognitionOfTheRawWord)
{
	struct Case {
		u32 word;
		bool is_nb;
	} const cases[] = {
		{ 0x11031022, true },  { 0x15831022, true }, { 0x10221103, false }, /* halves swapped */
		{ 0x16041022, false }, /* a link function */ { 0x11031023, false },
	};
	for (const Case &c : cases)
		EXPECT_EQ(early_is_amd_nb(c.word), c.is_nb) << std::hex << c.word;
}

TEST_F(AmdNb, SubcachePartitioning)
{
	if (!host_has_l3())
		GTEST_SKIP() << "the host reports no L3 cache, so no partitioning";
	boot_cpu_data.x86 = 0x15;
	boot_cpu_data.x86_model = 0x02;
	FakeDev &misc = add(0x1603);
	FakeDev &link = add(0x1604);
	ASSERT_EQ(amd_cache_northbridges(), 0);
	ASSERT_TRUE(amd_nb_has_feature(AMD_NB_L3_PARTITIONING));
	per_cpu(cpu_info, 0).cpu_core_id = 1;

	/* Compute unit 1's four bits sit at bits 4-7. */
	const u32 reset = (0xfu << 4) | ((0xfu ^ 2u) << 26);
	link.config[0x1d4] = reset;
	misc.config[0x1b8] = 0x180005;
	EXPECT_EQ(amd_get_subcaches(0), 0xf);

	EXPECT_EQ(amd_set_subcaches(0, 0x10), -EINVAL);
	EXPECT_EQ(link.config[0x1d4], reset);

	/* A partition leaves BAN mode. */
	EXPECT_EQ(amd_set_subcaches(0, 0x3), 0);
	EXPECT_EQ(link.config[0x1d4], (0x3u << 4) | ((0xfu ^ 2u) << 26));
	EXPECT_EQ(misc.config[0x1b8], 0x5u);
	EXPECT_EQ(amd_get_subcaches(0), 0x3);

	/* All four again: the register is back at its reset value, and so are the BAN bits. */
	EXPECT_EQ(amd_set_subcaches(0, 0xf), 0);
	EXPECT_EQ(link.config[0x1d4], reset);
	EXPECT_EQ(misc.config[0x1b8], 0x180005u);
}

/* A node whose link function is missing has no subcaches to read or set; its misc BAN bits stay. */
TEST_F(AmdNb, SubcachesOfANodeWithoutALinkFunction)
{
	if (!host_has_l3())
		GTEST_SKIP() << "the host reports no L3 cache, so no partitioning";
	boot_cpu_data.x86 = 0x15;
	boot_cpu_data.x86_model = 0x02;
	add(0x1603);
	add(0x1604);
	FakeDev &misc1 = add(0x1603);
	ASSERT_EQ(amd_cache_northbridges(), 0);
	ASSERT_TRUE(amd_nb_has_feature(AMD_NB_L3_PARTITIONING));
	ASSERT_EQ(node_to_amd_nb(1)->link, nullptr);
	node_of_cpu0 = 1;
	misc1.config[0x1b8] = 0x180005;
	EXPECT_EQ(amd_get_subcaches(0), 0);
	EXPECT_EQ(amd_set_subcaches(0, 0x3), -EINVAL);
	EXPECT_EQ(misc1.config[0x1b8], 0x180005u);
}

TEST_F(AmdNb, MmconfigRangeNeedsAFamily10hAmd)
{
	struct resource res = {};
	boot_cpu_data.x86_vendor = 0;
	EXPECT_EQ(amd_get_mmconfig_range(&res), nullptr);
	boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
	boot_cpu_data.x86 = 0x0f;
	EXPECT_EQ(amd_get_mmconfig_range(&res), nullptr);
}



/* Shutdown switches translation off in every node unless the AGP driver owns the aperture. */
TEST_F(AmdNb, ShutdownTurnsTranslationOff)
{
	FakeDev &m0 = add(0x1103);
	FakeDev &m1 = add(0x1103);
	boot_cpu_data.x86 = 0x0f;
	m0.config[0x90] = 0x43;
	m1.config[0x90] = 0x03;
	ASSERT_EQ(amd_cache_northbridges(), 0);
	ASSERT_TRUE(amd_nb_has_feature(AMD_NB_GART));

	no_agp = 0;
	gart_iommu_shutdown();
	EXPECT_EQ(m0.config[0x90], 0x43u);
	no_agp = 1;
	gart_iommu_shutdown();
	EXPECT_EQ(m0.config[0x90], 0x42u);
	EXPECT_EQ(m1.config[0x90], 0x02u);
	no_agp = 0;
}
} // namespace
