/*
 * The balloon against the simulated hypervisor: the toolstack's target in
 * the store moves the domain's size, with Xen's refusals and the back-off.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <map>
#include <set>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/balloon.h>
#include <varno/jiffies.h>
#include <varno/mm.h>
#include <varno/xen/page.h>
#include <asm/pgtable_types.h>
#include <asm/page.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/xenbus.h>
#include <varno/errno.h>
#include <asm/setup.h>
#include <varno/device.h>
#include <varno/notifier.h>
#include <varno/page_ext.h>
#include <varno/sysctl.h>
#include "host_unprefix.h"

using namespace xensim;

namespace {

bool logged(const std::string &text)
{
	for (const std::string &line : host_log_texts())
		if (line.find(text) != std::string::npos)
			return true;
	return false;
}

class Balloon : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset(true);
		/* An auto-translated guest: frames are the hypervisor's too. */
		xen_features[XENFEAT_auto_translated_physmap] = 1;
		host_log_reset();
		static bool ready;
		if (!ready) {
			/* A PV guest that started with 1000 pages, none released at boot. */
			static struct start_info si;
			si.nr_pages = 1000;
			xen_start_info = &si;
			max_pfn = 1000;
			totalram_pages = 1000;
			ASSERT_EQ(xen_balloon_init(), 0);
			ASSERT_EQ(xen_balloon_interface_init(), 0);
			ready = true;
		}
		ASSERT_TRUE(settle());
		delayed.clear();
		/* Every case starts from a full domain of 1000 pages. */
		set_target_kb(1000 * 4);
		hv.released.clear();
		hv.populate_calls.clear();
		balloon_stats.max_retry_count = 0;
		base_managed = managed_pages;
	}
	void set_target_kb(unsigned long kb)
	{
		store.write("memory/target", std::to_string(kb));
		ASSERT_TRUE(settle());
		run_delayed();
	}
	void TearDown() override { xen_features[XENFEAT_auto_translated_physmap] = 0; }
	long base_managed;
};

TEST_F(Balloon, TargetInTheStoreMovesTheDomainsSize)
{
	ASSERT_EQ(balloon_stats.current_pages, 1000u);
	set_target_kb(3600);	/* 900 pages */
	EXPECT_EQ(balloon_stats.target_pages, 900u);
	EXPECT_EQ(balloon_stats.current_pages, 900u);
	EXPECT_EQ(balloon_stats.balloon_low, 100u);
	EXPECT_EQ(hv.released.size(), 100u);
	EXPECT_EQ(managed_pages, base_managed - 100);

	set_target_kb(4000);
	EXPECT_EQ(balloon_stats.current_pages, 1000u);
	EXPECT_EQ(balloon_stats.balloon_low, 0u);
	EXPECT_TRUE(hv.released.empty());
	EXPECT_EQ(managed_pages, base_managed);

	/* A value that is not a number is ignored. */
	store.write("memory/target", "lots");
	ASSERT_TRUE(settle());
	EXPECT_TRUE(delayed.empty());
	EXPECT_EQ(balloon_stats.target_pages, 1000u);
}

TEST_F(Balloon, AtMost512PagesMovePerStep)
{
	set_target_kb(400 * 4);
	ASSERT_EQ(balloon_stats.balloon_low, 600u);
	hv.populate_calls.clear();
	/* 1000 more pages wanted, 600 in the balloon: 512, then 88, then nothing left to give. */
	set_target_kb(1400 * 4);
	EXPECT_EQ(hv.populate_calls, (std::vector<unsigned long>{ 512, 88 }));
	EXPECT_EQ(balloon_stats.current_pages, 1000u);
	EXPECT_EQ(balloon_stats.balloon_low, 0u);
	EXPECT_TRUE(delayed.empty());
	balloon_set_new_target(1000);
	run_delayed();
}

TEST_F(Balloon, RefusedPopulateBacksOffAndCanBeCancelled)
{
	set_target_kb(990 * 4);
	hv.populate_fails = true;
	balloon_set_new_target(1000);
	std::vector<unsigned long> delays;
	for (int i = 0; i < 7; i++) {
		std::vector<unsigned long> d = run_delayed();
		ASSERT_EQ(d.size(), 1u);
		delays.push_back(d[0] / HZ);
	}
	EXPECT_EQ(delays, (std::vector<unsigned long>{ 0, 2, 4, 8, 16, 32, 32 }));
	EXPECT_EQ(balloon_stats.retry_count, 8u);

	/* With a limit of 3, the third failure in a row gives up and resets the back-off. */
	balloon_stats.max_retry_count = 3;
	balloon_stats.retry_count = 1;
	balloon_stats.schedule_delay = 1;
	run_delayed();
	run_delayed();
	run_delayed();
	EXPECT_TRUE(delayed.empty());
	EXPECT_EQ(balloon_stats.retry_count, 1u);
	EXPECT_EQ(balloon_stats.schedule_delay, 1u);

	hv.populate_fails = false;
	balloon_stats.max_retry_count = 0;
	balloon_set_new_target(1000);
	run_delayed();
	EXPECT_EQ(balloon_stats.current_pages, 1000u);
	EXPECT_EQ(balloon_stats.schedule_delay, 1u);
}

TEST_F(Balloon, AllocatorRunningDryRetriesLater)
{
	hv.alloc_fails = true;
	set_target_kb(900 * 4);
	EXPECT_EQ(balloon_stats.current_pages, 1000u);
	ASSERT_EQ(delayed.size(), 1u);
	EXPECT_EQ(delayed[0].delay, 2u * HZ);
	hv.alloc_fails = false;
	run_delayed();
	EXPECT_EQ(balloon_stats.current_pages, 900u);
	set_target_kb(4000);
}

TEST_F(Balloon, PagesWithoutFramesForForeignMappings)
{
	struct page *pages[3] = {};
	/* An empty balloon: the domain gives up the missing pages first. */
	ASSERT_EQ(alloc_xenballooned_pages(3, pages), 0);
	for (struct page *p : pages)
		EXPECT_EQ(hv.released.count(page_to_pfn(p)), 1u);
	EXPECT_EQ(balloon_stats.current_pages, 997u);
	EXPECT_EQ(balloon_stats.target_unpopulated, 3u);
	EXPECT_EQ(balloon_stats.balloon_low, 0u);

	free_xenballooned_pages(3, pages);
	EXPECT_EQ(balloon_stats.balloon_low, 3u);
	EXPECT_EQ(balloon_stats.target_unpopulated, 0u);
	ASSERT_EQ(delayed.size(), 1u);
	run_delayed();
	EXPECT_EQ(balloon_stats.current_pages, 1000u);
	EXPECT_TRUE(hv.released.empty());
}

/*
 * Memory left unpopulated at boot starts out in the balloon, as far as it
 * lies below the top of memory: only those frames count in what the domain
 * could have (start-up runs again here, in a child of its own).
 */
TEST_F(Balloon, ExtraMemoryCountsTheFramesBelowTheTopOfMemory)
{
	EXPECT_EXIT(
		{
			max_pfn = 1010;
			xen_extra_mem[0].start_pfn = 1000;
			xen_extra_mem[0].n_pfns = 30;	/* 1000..1029, of which 1000..1009 exist */
			xen_balloon_init();
			fprintf(stderr, "current %lu low %lu total %lu\n", balloon_stats.current_pages,
				balloon_stats.balloon_low, balloon_stats.total_pages);
			_exit(balloon_stats.current_pages == 1000 && balloon_stats.balloon_low == 10 &&
					      balloon_stats.total_pages == 1010
				      ? 0
				      : 1);
		},
		::testing::ExitedWithCode(0), "current 1000 low 10 total 1010");
}

/* A borrow the domain cannot shrink for hands nothing out, and counts nothing as handed out. */
TEST_F(Balloon, FailedBorrowLeavesNoPagesCountedAsHandedOut)
{
	struct page *pages[3] = {};
	hv.alloc_fails = true;
	EXPECT_EQ(alloc_xenballooned_pages(3, pages), -ENOMEM);
	hv.alloc_fails = false;
	EXPECT_EQ(balloon_stats.target_unpopulated, 0u);
	EXPECT_EQ(balloon_stats.current_pages, 1000u);
	EXPECT_EQ(balloon_stats.balloon_low, 0u);

	/* With two pages in the balloon the borrow of three gets those two, then fails: both go back. */
	set_target_kb(998 * 4);
	ASSERT_EQ(balloon_stats.balloon_low, 2u);
	hv.alloc_fails = true;
	EXPECT_EQ(alloc_xenballooned_pages(3, pages), -ENOMEM);
	hv.alloc_fails = false;
	EXPECT_EQ(balloon_stats.target_unpopulated, 0u);
	EXPECT_EQ(balloon_stats.balloon_low, 2u);
	set_target_kb(4000);
	EXPECT_EQ(balloon_stats.current_pages, 1000u);
}

/* Pages for foreign grants come from the balloon, marked private while the back end holds them. */
TEST_F(Balloon, GrantPagesComeFromTheBalloon)
{
	struct page *pages[2] = {};
	ASSERT_EQ(gnttab_alloc_pages(2, pages), 0);
	for (struct page *p : pages) {
		EXPECT_TRUE(PagePrivate(p));
		EXPECT_EQ(hv.released.count(page_to_pfn(p)), 1u);
	}
	gnttab_free_pages(2, pages);
	for (struct page *p : pages)
		EXPECT_FALSE(PagePrivate(p));
	EXPECT_EQ(balloon_stats.balloon_low, 2u);
	run_delayed();
	EXPECT_EQ(balloon_stats.current_pages, 1000u);
}

/*
 * A back end in an auto-translated domain maps the peer's ring pages onto
 * balloon pages and sees them in one contiguous area; a refused reference
 * undoes the others, gives the pages back and says so in the store; an
 * unknown address or too many references are refused.
 */
TEST_F(Balloon, BackEndMapsThePeersRingPages)
{
	constexpr uint16_t PEER = 9;
	xenbus_ring_ops_init();
	ForeignGrant g0, g1;
	strcpy(g0.page.data(), "ring page 0");
	strcpy(g1.page.data(), "ring page 1");
	foreign_grants[{ PEER, 51 }] = g0;
	foreign_grants[{ PEER, 52 }] = g1;
	struct xenbus_device dev = {};
	dev.nodename = "device/vif/9";
	dev.otherend_id = PEER;

	grant_ref_t refs[XENBUS_MAX_RING_GRANTS + 1] = { 51, 52, 53 };
	void *addr = nullptr;
	ASSERT_EQ(xenbus_map_ring_valloc(&dev, refs, 2, &addr), 0);
	ASSERT_NE(addr, nullptr);
	EXPECT_STREQ(static_cast<char *>(addr), "ring page 0");
	EXPECT_STREQ(static_cast<char *>(addr) + 4096, "ring page 1");
	EXPECT_EQ(grant_handles.size(), 2u);
	EXPECT_EQ(balloon_stats.target_unpopulated, 2u);
	EXPECT_EQ(xenbus_unmap_ring_vfree(&dev, addr), 0);
	EXPECT_TRUE(grant_handles.empty());
	EXPECT_EQ(balloon_stats.target_unpopulated, 0u);

	/* Reference 53 was never granted: 51 and 52 are unmapped again and the pages go back. */
	EXPECT_EQ(xenbus_map_ring_valloc(&dev, refs, 3, &addr), GNTST_bad_gntref);
	EXPECT_EQ(addr, nullptr);
	EXPECT_TRUE(grant_handles.empty());
	EXPECT_EQ(balloon_stats.target_unpopulated, 0u);
	EXPECT_EQ(store.read("error/device/vif/9/error"), "3 mapping in shared page 53 from domain 9");
	/* Refused in the middle: the reference after it was mapped too, and is undone as well. */
	grant_ref_t middle[3] = { 51, 53, 52 };
	EXPECT_EQ(xenbus_map_ring_valloc(&dev, middle, 3, &addr), GNTST_bad_gntref);
	EXPECT_EQ(addr, nullptr);
	EXPECT_TRUE(grant_handles.empty());
	EXPECT_EQ(balloon_stats.target_unpopulated, 0u);

	int here;
	EXPECT_EQ(xenbus_unmap_ring_vfree(&dev, &here), GNTST_bad_virt_addr);
	EXPECT_EQ(store.read("error/device/vif/9/error").rfind("2 can't find mapped virtual address ", 0), 0u);
	EXPECT_EQ(xenbus_map_ring_valloc(&dev, refs, XENBUS_MAX_RING_GRANTS + 1, &addr), -EINVAL);
	host_log_reset();
	/* The pages given back are populated again: the domain is whole. */
	run_delayed();
	EXPECT_EQ(balloon_stats.current_pages, 1000u);
}

TEST_F(Balloon, PvGuestKeepsItsFrameMapInStep)
{
	constexpr unsigned long OFFSET = 0x40000;
	xen_features[XENFEAT_auto_translated_physmap] = 0;
	setup_p2m(16384, OFFSET);
	mmu.va_updates.clear();

	set_target_kb(3600);
	ASSERT_EQ(hv.released.size(), 100u);
	std::set<unsigned long> out_pfns, given_back = hv.released;
	std::map<unsigned long, uint64_t> va;
	for (auto &u : mmu.va_updates)
		va[u.first] = u.second;
	for (unsigned long mfn : hv.released) {
		/* Xen is handed the machine frame; the guest forgets it and unmaps the page. */
		unsigned long pfn = mfn - OFFSET;
		out_pfns.insert(pfn);
		EXPECT_EQ(xen_p2m_addr[pfn], INVALID_P2M_ENTRY) << pfn;
		EXPECT_EQ(pfn_to_mfn(pfn), INVALID_P2M_ENTRY) << pfn;
		ASSERT_EQ(va.count((unsigned long)__va(pfn << 12)), 1u) << pfn;
		EXPECT_EQ(va[(unsigned long)__va(pfn << 12)], 0u) << pfn;
	}

	mmu.va_updates.clear();
	set_target_kb(4000);
	EXPECT_TRUE(hv.released.empty());
	ASSERT_EQ(mmu.va_updates.size(), 100u);
	std::set<unsigned long> back;
	for (auto &u : mmu.va_updates) {
		unsigned long pfn = __pa((void *)u.first) >> 12;
		EXPECT_EQ(out_pfns.count(pfn), 1u) << pfn;
		unsigned long mfn = xen_p2m_addr[pfn];
		back.insert(mfn);
		/* The page is mapped again at the machine frame Xen populated it with. */
		EXPECT_EQ(u.second, ((uint64_t)mfn << 12) | (0x8000000000000163ULL & __supported_pte_mask)) << pfn;
	}
	EXPECT_EQ(back, given_back);
}

/* The balloon's device: what users read and what an administrator may set. */
struct BalloonSysfs : Balloon {
	struct device *dev() { return find_device("xen_memory0"); }
	struct device_attribute *attr(const std::string &name)
	{
		for (const struct attribute_group *const *g = dev()->groups; *g; g++)
			for (struct attribute **a = (*g)->attrs; *a; a++)
				if (((*g)->name ? std::string((*g)->name) + "/" : std::string()) + (*a)->name == name)
					return container_of(*a, struct device_attribute, attr);
		return nullptr;
	}
	std::string show(const std::string &name)
	{
		char buf[64] = {};
		struct device_attribute *a = attr(name);
		a->show(dev(), a, buf);
		return buf;
	}
	ssize_t store(const std::string &name, const char *v)
	{
		struct device_attribute *a = attr(name);
		return a->store(dev(), a, v, strlen(v));
	}
	void TearDown() override
	{
		dsim.admin = true;
		balloon_set_new_target(1000);
		run_delayed();
		Balloon::TearDown();
	}
};

TEST_F(BalloonSysfs, TheDeviceShowsTheSizesAndTakesATarget)
{
	ASSERT_NE(dev(), nullptr);
	EXPECT_EQ(show("info/current_kb"), "4000\n");
	EXPECT_EQ(show("target_kb"), "4000\n");
	EXPECT_EQ(show("target"), "4096000\n");
	const unsigned long low = balloon_stats.balloon_low;
	EXPECT_EQ(show("info/low_kb"), std::to_string(low * 4) + "\n");
	EXPECT_EQ(show("info/high_kb"), "0\n");
	EXPECT_EQ(show("schedule_delay"), "1\n");
	EXPECT_EQ(show("max_schedule_delay"), "20\n") << "32 seconds, in hex";

	EXPECT_EQ(store("target_kb", "3600"), 4);
	run_delayed();
	EXPECT_EQ(balloon_stats.target_pages, 900u);
	EXPECT_EQ(show("info/current_kb"), "3600\n");
	EXPECT_EQ(show("info/low_kb"), std::to_string((low + 100) * 4) + "\n");
	/* KiB whose byte count does not fit 64 bits are refused, not wrapped to a tiny target. */
	EXPECT_EQ(store("target_kb", "18014398509481984"), -EINVAL);	/* 2^54 KiB = 2^64 bytes */
	EXPECT_EQ(store("target_kb", "0xffffffffffffffff"), -EINVAL);
	EXPECT_EQ(balloon_stats.target_pages, 900u);
	EXPECT_EQ(store("target_kb", "18014398509481983"), 17);	/* the largest that fits */
	EXPECT_EQ(balloon_stats.target_pages, 4503599627370495u);
	balloon_set_new_target(900);
	run_delayed();
	EXPECT_EQ(show("info/current_kb"), "3600\n");

	/* A size with a suffix; any base for the counts; no digits at all is refused. */
	EXPECT_EQ(store("target", "3M"), 2);
	EXPECT_EQ(balloon_stats.target_pages, 768u);
	EXPECT_EQ(store("max_retry_count", "0x10"), 4);
	EXPECT_EQ(balloon_stats.max_retry_count, 16u);
	EXPECT_EQ(store("max_retry_count", "many"), -EINVAL);
	EXPECT_EQ(balloon_stats.max_retry_count, 16u);
	balloon_stats.max_retry_count = 0;

	dsim.admin = false;
	EXPECT_EQ(store("target_kb", "1000"), -EPERM);
	EXPECT_EQ(store("target", "1M"), -EPERM);
	EXPECT_EQ(balloon_stats.target_pages, 768u);
}

TEST_F(Balloon, TheUnpopulatedHotplugSwitchIsABoundedSysctl)
{
	ASSERT_NE(hotplug.sysctl, nullptr);
	EXPECT_STREQ(hotplug.sysctl[0].procname, "xen");
	const struct ctl_table *balloon = hotplug.sysctl[0].child;
	ASSERT_NE(balloon, nullptr);
	EXPECT_STREQ(balloon[0].procname, "balloon");
	const struct ctl_table &row = balloon[0].child[0];
	EXPECT_STREQ(row.procname, "hotplug_unpopulated");
	EXPECT_EQ(row.mode, 0644);
	EXPECT_EQ(row.data, &xen_hotplug_unpopulated);
	EXPECT_EQ(*static_cast<int *>(row.extra1), 0);
	EXPECT_EQ(*static_cast<int *>(row.extra2), 1);
}

/* An empty balloon below the target adds a memory section; its pages arrive ballooned. */
TEST_F(Balloon, AnEmptyBalloonGrowsTheDomainBySections)
{
	hotplug.resources.clear();
	hotplug.added.clear();
	std::vector<struct page *> held(balloon_stats.balloon_low);
	ASSERT_EQ(alloc_xenballooned_pages((int)held.size(), held.data()), 0);
	const unsigned long total = balloon_stats.total_pages - held.size();
	const unsigned long wanted = total + 100, before = balloon_stats.current_pages;
	balloon_set_new_target(wanted);
	run_delayed();
	ASSERT_EQ(hotplug.resources.size(), 1u);
	EXPECT_EQ(hotplug.resources[0].second, 32768ULL * 4096) << "a whole 128 MiB section";
	EXPECT_EQ(hotplug.resources[0].first % (32768ULL * 4096), 0u);
	ASSERT_EQ(hotplug.added.size(), 1u);
	EXPECT_TRUE(hotplug.added[0].second) << "onlined as the hot-plug default says";
	EXPECT_EQ(balloon_stats.total_pages, total + 32768);
	EXPECT_TRUE(delayed.empty()) << "it waits for the memory to come online";

	/* The same target again: the section is already there, nothing more is added. */
	balloon_set_new_target(wanted);
	run_delayed();
	EXPECT_EQ(hotplug.resources.size(), 1u);

	/* Pages come online into the balloon; the notifier starts the worker, which populates them. */
	ASSERT_NE(hotplug.online_page, nullptr);
	std::vector<struct page *> onlined;
	for (int i = 0; i < 150; i++) {
		unsigned long pfn;
		guest_page(&pfn);
		hv.released.insert(pfn);	/* Xen has memory for these frames */
		onlined.push_back(pfn_to_page(pfn));
		hotplug.online_page(onlined.back());
	}
	EXPECT_EQ(balloon_stats.balloon_low, 150u);
	ASSERT_NE(hotplug.memory_nb, nullptr);
	EXPECT_EQ(hotplug.memory_nb->notifier_call(hotplug.memory_nb, MEM_ONLINE, nullptr), NOTIFIER_RESULT_OK);
	run_delayed();
	const unsigned long grown = std::min(wanted - before, 150UL);
	EXPECT_EQ(balloon_stats.current_pages, before + grown);
	EXPECT_EQ(balloon_stats.balloon_low, 150u - grown);
	EXPECT_TRUE(delayed.empty()) << "the rest is still to come online";
	free_xenballooned_pages((int)held.size(), held.data());
	run_delayed();
}

TEST_F(Balloon, ASectionThatCannotBeAddedIsGivenUp)
{
	/* Borrow what the balloon holds: it is empty, and the borrowed pages count towards the target. */
	std::vector<struct page *> held(balloon_stats.balloon_low);
	ASSERT_EQ(alloc_xenballooned_pages((int)held.size(), held.data()), 0);
	const unsigned long total = balloon_stats.total_pages;
	hotplug.resource_fails = true;
	balloon_set_new_target(total + 10 - held.size());
	run_delayed();
	EXPECT_TRUE(logged("Cannot allocate new System RAM resource"));
	EXPECT_TRUE(delayed.empty()) << "given up, not retried";
	hotplug.resource_fails = false;

	hotplug.add_result = -EIO;
	const unsigned int released = hotplug.released_resources;
	balloon_set_new_target(total + 10 - held.size());
	run_delayed();
	EXPECT_TRUE(logged("Cannot add additional memory (-5)"));
	EXPECT_EQ(hotplug.released_resources, released + 1);
	EXPECT_EQ(balloon_stats.total_pages, total);
	hotplug.add_result = 0;
	free_xenballooned_pages((int)held.size(), held.data());
}

} // namespace

