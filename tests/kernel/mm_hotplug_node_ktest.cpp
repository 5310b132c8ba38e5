/*
 * Memory arriving on a node that had nothing at boot: the boot gives QEMU
 * a second NUMA node with neither memory nor processors, and a 128 MiB
 * memory module of that node at 4 GiB that no firmware table announces.
 * The suite adds the module to node 1 as the firmware's memory device
 * would, so the node gets its data, comes on line with its device, takes
 * the memory on line and serves allocations from it; removing the memory
 * takes the node off line again, and later arrivals (a processor's or
 * more memory) reuse the node's data; a node's huge-page work still
 * queued when its memory goes is cancelled, not run on the dying node.
 * It changes the machine's memory and nodes, so it runs only when named,
 * in its own boot (tests/qemu/mm_hotplug.cmake).
 */
#include <varno/ktest.h>
#include <varno/completion.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/memory.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/node.h>
#include <varno/nodemask.h>
#include <varno/page-flags.h>
#include <varno/slab.h>
#include <varno/sparse.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/workqueue.h>
#include "ktest_sysfs_files.h"

namespace {

constexpr int NID = 1;
/* Where QEMU puts the first memory module with -m 1G,slots=4,maxmem=4G. */
constexpr u64 DIMM_BASE = 0x100000000ULL;
constexpr u64 DIMM_SIZE = 128ULL << 20;
constexpr unsigned long DIMM_PFN = DIMM_BASE >> PAGE_SHIFT;
constexpr unsigned long DIMM_PAGES = DIMM_SIZE >> PAGE_SHIFT;

/* Only in the boot that has an empty node 1 and asks for this suite. */
bool usable(struct ktest *t)
{
	if (!ktest_named("mm_hotplug_node"))
		return false;
	if (!node_possible(NID)) {
		ktest_fail(t, __FILE__, __LINE__, "node %d is not possible: wrong boot", NID);
		return false;
	}
	if (!ktest_sysfs::mounted()) {
		ktest_fail(t, __FILE__, __LINE__, "sysfs could not be mounted");
		return false;
	}
	return true;
}

char block_dir[64];

const char *block_state_file(void)
{
	snprintf(block_dir, sizeof(block_dir), "devices/system/memory/memory%lu/state",
		 (unsigned long)(pfn_to_section_nr(DIMM_PFN) / (unsigned long)memory_sections_per_block()));
	return block_dir;
}

ssize_t write_text(const char *rel, const char *text)
{
	return ktest_sysfs::write_at(rel, text, strlen(text));
}

bool reads(const char *rel, const char *want)
{
	char buf[64];

	return ktest_sysfs::read_at(rel, buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

/* A zone of node 1 appears in the fallback list of node 0. */
bool node0_falls_back_to_node1(void)
{
	struct zonelist *zl = &NODE_DATA(0)->node_zonelists[ZONELIST_FALLBACK];

	for (struct zoneref *z = zl->_zonerefs; z->zone; z++)
		if (zone_to_nid(z->zone) == NID)
			return true;
	return false;
}

/* A page of node 1 only: the allocation fails rather than falling back. */
bool node1_gives_a_page(void)
{
	struct page *page = alloc_pages_node(NID, GFP_KERNEL | __GFP_THISNODE | __GFP_NOWARN, 0);

	if (!page)
		return false;
	bool ok = page_to_nid(page) == NID && page_to_pfn(page) >= DIMM_PFN &&
		  page_to_pfn(page) < DIMM_PFN + DIMM_PAGES;

	__free_pages(page, 0);
	return ok;
}

/*
 * Adds the module to node 1, puts it on line through its block's state
 * file and checks the node serves memory; then back off line and removed.
 * Returns the node data the memory lived in.
 */
struct pglist_data *add_use_remove(struct ktest *t)
{
	const unsigned long ram_before = totalram_pages;

	KTEST_EXPECT_EQ(t, add_memory(NID, DIMM_BASE, DIMM_SIZE), 0);
	struct pglist_data *pgdat = NODE_DATA(NID);

	if (!pgdat) {
		ktest_fail(t, __FILE__, __LINE__, "node %d has no data after adding memory", NID);
		return nullptr;
	}
	KTEST_EXPECT(t, node_online(NID));
	KTEST_EXPECT_EQ(t, pgdat->node_id, NID);
	KTEST_EXPECT(t, pgdat->per_cpu_nodestats != nullptr);
	/* The node spans exactly the module, which is still off line. */
	KTEST_EXPECT_EQ(t, pgdat->node_start_pfn, DIMM_PFN);
	KTEST_EXPECT_EQ(t, pgdat->node_spanned_pages, DIMM_PAGES);
	KTEST_EXPECT_EQ(t, pgdat->node_present_pages, 0);
	KTEST_EXPECT_EQ(t, page_to_nid(pfn_to_page(DIMM_PFN)), NID);
	KTEST_EXPECT(t, !node_state(NID, N_MEMORY));
	KTEST_EXPECT_EQ(t, totalram_pages, ram_before);
	KTEST_EXPECT(t, ktest_sysfs::exists("devices/system/node/node1"));
	KTEST_EXPECT(t, reads("devices/system/node/online", "0-1\n"));
	KTEST_EXPECT(t, reads(block_state_file(), "offline\n"));

	KTEST_EXPECT_EQ(t, write_text(block_state_file(), "online"), (ssize_t)strlen("online"));
	KTEST_EXPECT(t, reads(block_state_file(), "online\n"));
	struct zone *zone = page_zone(pfn_to_page(DIMM_PFN));

	KTEST_EXPECT_EQ(t, zone->zone_pgdat, pgdat);
	KTEST_EXPECT_EQ(t, zone_idx(zone), ZONE_NORMAL);
	/* The zone is walked: nr_zones covers it. */
	KTEST_EXPECT(t, pgdat->nr_zones > ZONE_NORMAL);
	KTEST_EXPECT_EQ(t, zone->present_pages, DIMM_PAGES);
	KTEST_EXPECT_EQ(t, pgdat->node_present_pages, DIMM_PAGES);
	KTEST_EXPECT(t, node_state(NID, N_MEMORY));
	KTEST_EXPECT_EQ(t, totalram_pages, ram_before + DIMM_PAGES);
	KTEST_EXPECT(t, reads("devices/system/node/has_normal_memory", "0-1\n"));
	/* Reclaim and compaction run for the node that has memory now. */
	KTEST_EXPECT(t, pgdat->kswapd != nullptr);
	KTEST_EXPECT(t, pgdat->kcompactd != nullptr);
	KTEST_EXPECT(t, node1_gives_a_page());
	KTEST_EXPECT(t, node0_falls_back_to_node1());

	KTEST_EXPECT_EQ(t, write_text(block_state_file(), "offline"), (ssize_t)strlen("offline"));
	KTEST_EXPECT(t, reads(block_state_file(), "offline\n"));
	KTEST_EXPECT(t, !node_state(NID, N_MEMORY));
	KTEST_EXPECT(t, pgdat->kswapd == nullptr);
	KTEST_EXPECT(t, !node1_gives_a_page());
	KTEST_EXPECT(t, !node0_falls_back_to_node1());

	remove_memory(NID, DIMM_BASE, DIMM_SIZE);
	/* Nothing of the node is left: it goes off line with its device, its data stays. */
	KTEST_EXPECT(t, !node_online(NID));
	KTEST_EXPECT(t, node_devices[NID] == nullptr);
	KTEST_EXPECT(t, !ktest_sysfs::exists("devices/system/node/node1"));
	KTEST_EXPECT(t, reads("devices/system/node/online", "0\n"));
	KTEST_EXPECT_EQ(t, NODE_DATA(NID), pgdat);
	KTEST_EXPECT_EQ(t, pgdat->node_spanned_pages, 0);
	KTEST_EXPECT_EQ(t, totalram_pages, ram_before);
	return pgdat;
}

/* ---- cases ---- */

static void memory_on_a_node_without_data(struct ktest *t)
{
	if (!usable(t))
		KTEST_SKIP(t, "needs the boot with an empty node 1 (ktest=mm_hotplug_node)");
	KTEST_ASSERT(t, !node_online(NID));
	KTEST_ASSERT(t, NODE_DATA(NID) == nullptr);
	KTEST_EXPECT(t, !ktest_sysfs::exists("devices/system/node/node1"));

	add_use_remove(t);
}

/* A processor's node coming up, and later memory, reuse the node's data. */
static void node_data_reused_by_processor_and_memory(struct ktest *t)
{
	if (!usable(t))
		KTEST_SKIP(t, "needs the boot with an empty node 1 (ktest=mm_hotplug_node)");
	struct pglist_data *pgdat = NODE_DATA(NID);

	KTEST_ASSERT(t, pgdat != nullptr);
	KTEST_ASSERT(t, !node_online(NID));
	KTEST_EXPECT_EQ(t, try_online_node(NID), 0);
	KTEST_EXPECT(t, node_online(NID));
	KTEST_EXPECT_EQ(t, NODE_DATA(NID), pgdat);
	KTEST_EXPECT(t, ktest_sysfs::exists("devices/system/node/node1"));
	/* A node without memory allocates from its neighbours. */
	KTEST_EXPECT(t, pgdat->node_zonelists[ZONELIST_FALLBACK]._zonerefs[0].zone != nullptr);
	KTEST_EXPECT(t, pgdat->node_zonelists[ZONELIST_NOFALLBACK]._zonerefs[0].zone == nullptr);
	struct page *page = alloc_pages_node(NID, GFP_KERNEL, 0);

	KTEST_EXPECT(t, page != nullptr);
	if (page)
		__free_pages(page, 0);
	/* On line already: nothing to do. */
	KTEST_EXPECT_EQ(t, try_online_node(NID), 0);
	KTEST_EXPECT_EQ(t, try_online_node(NUMA_NO_NODE), 0);

	/* Back off line, as when its processor leaves again. */
	mem_hotplug_begin();
	try_offline_node(NID);
	mem_hotplug_done();
	KTEST_EXPECT(t, !node_online(NID));
	KTEST_EXPECT(t, !ktest_sysfs::exists("devices/system/node/node1"));

	/* Memory again: the same record, with zones set up afresh. */
	KTEST_EXPECT_EQ(t, add_use_remove(t), pgdat);
}

/* Holds an ordered queue until released, or for a few seconds at most. */
struct hold_work {
	struct work_struct work;
	struct completion go;
	bool timed_out;
};

void hold_fn(struct work_struct *work)
{
	auto *hold = container_of(work, struct hold_work, work);

	hold->timed_out = !wait_for_completion_timeout(&hold->go, 5 * HZ);
}

constexpr const char *NODE1_HUGEPAGES = "devices/system/node/node1/hugepages";
constexpr const char *NODE1_POOL = "devices/system/node/node1/hugepages/hugepages-2048kB";

/* Adds the module and puts it on line; the node's work has made its pool directories. */
bool add_and_online(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, add_memory(NID, DIMM_BASE, DIMM_SIZE), 0);
	if (!node_devices[NID]) {
		ktest_fail(t, __FILE__, __LINE__, "node %d has no device after adding memory", NID);
		return false;
	}
	KTEST_EXPECT_EQ(t, write_text(block_state_file(), "online"), (ssize_t)strlen("online"));
	flush_work(&node_devices[NID]->node_work);
	KTEST_EXPECT(t, ktest_sysfs::exists(NODE1_HUGEPAGES));
	KTEST_EXPECT(t, ktest_sysfs::exists(NODE1_POOL));
	return true;
}

/*
 * The node's work, queued when its memory came on line, has not run yet
 * when the memory is removed (as on a loaded machine). The removal must
 * not wait for it or let it run on the node being released: a late run
 * made the pool directories again under the dying device, and the device's
 * release flushed the work from inside the work. The work is held back on
 * an ordered queue behind a blocker that the removal never releases.
 */
static void node_work_pending_at_removal(struct ktest *t)
{
	if (!usable(t))
		KTEST_SKIP(t, "needs the boot with an empty node 1 (ktest=mm_hotplug_node)");
	KTEST_ASSERT(t, !node_online(NID));
	KTEST_ASSERT(t, add_and_online(t));

	struct workqueue_struct *wq = alloc_ordered_workqueue("ktest_node_hold", 0);

	KTEST_ASSERT(t, wq != nullptr);
	static struct hold_work hold;

	INIT_WORK(&hold.work, hold_fn);
	init_completion(&hold.go);
	hold.timed_out = false;
	KTEST_EXPECT(t, queue_work(wq, &hold.work));
	KTEST_EXPECT(t, queue_work(wq, &node_devices[NID]->node_work));

	/* Off line: the notifier finds the work still queued. */
	KTEST_EXPECT_EQ(t, write_text(block_state_file(), "offline"), (ssize_t)strlen("offline"));
	KTEST_EXPECT(t, !node_state(NID, N_MEMORY));
	remove_memory(NID, DIMM_BASE, DIMM_SIZE);
	complete(&hold.go);
	destroy_workqueue(wq);
	if (hold.timed_out)
		ktest_fail(t, __FILE__, __LINE__, "the removal waited for the node's held-back work");
	KTEST_EXPECT(t, !node_online(NID));
	KTEST_EXPECT(t, !ktest_sysfs::exists("devices/system/node/node1"));

	/* The next node of the id gets its directories: none is left recorded for it. */
	KTEST_ASSERT(t, add_and_online(t));
	KTEST_EXPECT_EQ(t, write_text(block_state_file(), "offline"), (ssize_t)strlen("offline"));
	remove_memory(NID, DIMM_BASE, DIMM_SIZE);
	KTEST_EXPECT(t, !node_online(NID));
}

} // namespace

KTEST_SUITE(mm_hotplug_node,
	    KTEST_CASE(memory_on_a_node_without_data),
	    KTEST_CASE(node_data_reused_by_processor_and_memory),
	    KTEST_CASE(node_work_pending_at_removal));
