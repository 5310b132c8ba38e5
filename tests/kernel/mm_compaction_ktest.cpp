/*
 * Page isolation, contiguous ranges and compaction on the real memory map.
 *
 * "page_isolation" works on blocks the cases allocate themselves: isolation
 * and its refusals, the isolated test, the buddy merge held back by an
 * isolated pageblock, and a small contiguous range. "compaction_ctl" checks
 * the back-off arithmetic on a made-up zone and the per-node threads.
 * "compaction" fragments memory on purpose and eats most of it, so it runs
 * only when named (its own boots): an order-9 request must then succeed
 * through compaction, a 64 MiB range must be allocated with the pages in it
 * migrated away, and page contents must survive the moves.
 */
#include <varno/ktest.h>
#include <varno/process_calls.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/mmzone.h>
#include <varno/compaction.h>
#include <varno/vmscan.h>
#include <varno/page-isolation.h>
#include <varno/balloon_compaction.h>
#include <varno/migrate.h>
#include <varno/vmstat.h>
#include <varno/vm_event_item.h>
#include <varno/pagemap.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/ramfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/list.h>
#include <varno/string.h>
#include <varno/sched.h>
#include <varno/nodemask.h>
#include <varno/hugetlb.h>
#include <varno/rcupdate.h>
#include <varno/trace_events_sched.h>
#include "ktest_child.h"
#include "../../mm/hugetlb_internal.h"

namespace {

void set_block_type(struct page *page, int mt)
{
	struct zone *zone = page_zone(page);

	spin_lock(&zone->lock);
	set_pageblock_migratetype(page, mt);
	spin_unlock(&zone->lock);
}

int block_type(struct page *page) { return (int)get_pageblock_migratetype(page); }

unsigned long nr_isolated_blocks(struct zone *zone)
{
	return AtomicRef(zone->nr_isolate_pageblock).load(MemoryOrder::Relaxed);
}

/* The order of the free block headed by page, or -1 when page heads none. */
int free_order(struct page *page)
{
	struct zone *zone = page_zone(page);
	int order = -1;

	spin_lock(&zone->lock);
	if (PageBuddy(page))
		order = (int)page->private_;
	spin_unlock(&zone->lock);
	return order;
}

/*
 * A block of 2^order movable pages, pageblock-aligned for order >= 9,
 * split into single pages that the case frees one by one; the pageblocks
 * are made movable while every page is still in use.
 */
struct page *movable_block(unsigned int order)
{
	struct page *page = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN, order);

	if (!page)
		return nullptr;
	for (unsigned long i = 0; i < (1UL << order); i += pageblock_nr_pages)
		set_block_type(page + i, MIGRATE_MOVABLE);
	split_page(page, order);
	return page;
}

void free_range(struct page *page, unsigned long nr)
{
	for (unsigned long i = 0; i < nr; i++)
		__free_page(page + i);
}

/* An isolated pageblock refuses nothing it holds; unmovable pages refuse isolation, all or nothing. */
void isolation_and_refusals(struct ktest *t)
{
	struct page *page = movable_block(MAX_ORDER - 1);
	KTEST_ASSERT(t, page);
	struct zone *zone = page_zone(page);
	unsigned long pfn = page_to_pfn(page);
	unsigned long before = nr_isolated_blocks(zone);
	struct page *second = page + pageblock_nr_pages;

	/* The second pageblock: unmovable, every page in use and off any LRU list. */
	set_block_type(second, MIGRATE_UNMOVABLE);
	static const struct {
		const char *what;
		int count;
		bool unmovable;
	} counts[] = { { "none allowed", 0, true }, { "511 allowed", 511, true }, { "512 allowed", 512, false } };
	for (const auto &c : counts)
		KTEST_CASE_EQ(t, c.what, has_unmovable_pages(zone, second, c.count, false), c.unmovable);
	KTEST_EXPECT(t, !has_unmovable_pages(zone, page, 0, false)); /* a movable block is never asked */
	KTEST_EXPECT(t, !is_pageblock_removable_nolock(second) || zone_idx(zone) == ZONE_MOVABLE);
	KTEST_EXPECT(t, is_pageblock_removable_nolock(page));

	/* The first pageblock free and movable, the second unmovable: the range is refused whole. */
	free_range(page, pageblock_nr_pages);
	if (zone_idx(zone) != ZONE_MOVABLE) {
		KTEST_EXPECT_EQ(t, start_isolate_page_range(pfn, pfn + 2 * pageblock_nr_pages, MIGRATE_MOVABLE,
							    false),
				-EBUSY);
		KTEST_EXPECT_EQ(t, block_type(page), MIGRATE_MOVABLE);
		KTEST_EXPECT_EQ(t, block_type(second), MIGRATE_UNMOVABLE);
		KTEST_EXPECT_EQ(t, nr_isolated_blocks(zone), before);
	}

	/* The first alone is isolated once; a second isolation of it is refused and leaves it isolated. */
	KTEST_EXPECT_EQ(t, start_isolate_page_range(pfn, pfn + pageblock_nr_pages, MIGRATE_MOVABLE, false), 0);
	KTEST_EXPECT_EQ(t, block_type(page), MIGRATE_ISOLATE);
	KTEST_EXPECT_EQ(t, nr_isolated_blocks(zone), before + 1);
	KTEST_EXPECT_EQ(t, start_isolate_page_range(pfn, pfn + pageblock_nr_pages, MIGRATE_MOVABLE, false),
			-EBUSY);
	KTEST_EXPECT_EQ(t, block_type(page), MIGRATE_ISOLATE);
	KTEST_EXPECT_EQ(t, test_pages_isolated(pfn, pfn + pageblock_nr_pages, false), 0);
	KTEST_EXPECT_EQ(t, undo_isolate_page_range(pfn, pfn + pageblock_nr_pages, MIGRATE_MOVABLE), 0);
	KTEST_EXPECT_EQ(t, block_type(page), MIGRATE_MOVABLE);
	KTEST_EXPECT_EQ(t, nr_isolated_blocks(zone), before);

	set_block_type(second, MIGRATE_MOVABLE);
	free_range(second, pageblock_nr_pages);
}

/* test_pages_isolated: one page in use fails the range, a poisoned one only without the skip. */
void pages_isolated_test(struct ktest *t)
{
	struct page *page = movable_block(pageblock_order);
	KTEST_ASSERT(t, page);
	struct zone *zone = page_zone(page);
	unsigned long pfn = page_to_pfn(page);
	unsigned long end = pfn + pageblock_nr_pages;
	unsigned long before = nr_isolated_blocks(zone);
	long free_before;

	free_range(page + 1, pageblock_nr_pages - 1);
	KTEST_ASSERT(t, start_isolate_page_range(pfn, end, MIGRATE_MOVABLE, false) == 0);
	KTEST_EXPECT_EQ(t, nr_isolated_blocks(zone), before + 1);

	static const struct {
		const char *what;
		bool poison, skip;
		int ret;
	} cases[] = {
		{ "page in use", false, false, -EBUSY },
		{ "page in use, skip poison", false, true, -EBUSY },
		{ "poisoned page", true, false, -EBUSY },
		{ "poisoned page, skip poison", true, true, 0 },
	};
	for (const auto &c : cases) {
		if (c.poison)
			SetPageHWPoison(page);
		KTEST_CASE_EQ(t, c.what, test_pages_isolated(pfn, end, c.skip), c.ret);
		ClearPageHWPoison(page);
	}
	KTEST_EXPECT_EQ(t, test_pages_isolated(pfn, pfn, false), -EBUSY); /* empty range */
	if (pfn_valid(end) && page_zone(pfn_to_page(end)) == zone && !is_migrate_isolate_page(pfn_to_page(end)))
		KTEST_EXPECT_EQ(t, test_pages_isolated(pfn, end + pageblock_nr_pages, false), -EBUSY);

	/* Freed into the isolated block: on its isolate list, merged, and not counted as free. */
	drain_all_pages(zone);
	free_before = (long)zone_page_state_snapshot(zone, NR_FREE_PAGES);
	__free_page(page);
	KTEST_EXPECT_EQ(t, test_pages_isolated(pfn, end, false), 0);
	KTEST_EXPECT_EQ(t, free_order(page), (int)pageblock_order);
	if (num_online_cpus() == 1)
		KTEST_EXPECT(t, (long)zone_page_state_snapshot(zone, NR_FREE_PAGES) < free_before + 16);

	KTEST_EXPECT_EQ(t, undo_isolate_page_range(pfn, end, MIGRATE_MOVABLE), 0);
	KTEST_EXPECT_EQ(t, block_type(page), MIGRATE_MOVABLE);
	KTEST_EXPECT_EQ(t, nr_isolated_blocks(zone), before);
	KTEST_EXPECT(t, is_free_buddy_page(page));
}

/* An isolated free pageblock does not merge with its free buddy until it is released. */
void isolated_block_merges_on_release(struct ktest *t)
{
	struct page *page = movable_block(MAX_ORDER - 1);
	KTEST_ASSERT(t, page);
	struct zone *zone = page_zone(page);
	unsigned long pfn = page_to_pfn(page);

	KTEST_ASSERT(t, start_isolate_page_range(pfn, pfn + pageblock_nr_pages, MIGRATE_MOVABLE, false) == 0);
	free_range(page, 2 * pageblock_nr_pages);
	drain_all_pages(zone);
	KTEST_EXPECT_EQ(t, free_order(page), (int)pageblock_order);
	KTEST_EXPECT_EQ(t, free_order(page + pageblock_nr_pages), (int)pageblock_order);
	undo_isolate_page_range(pfn, pfn + pageblock_nr_pages, MIGRATE_MOVABLE);
	KTEST_EXPECT_EQ(t, free_order(page), MAX_ORDER - 1);
	KTEST_EXPECT_EQ(t, block_type(page), MIGRATE_MOVABLE);
}

/* [100, 300) of a free 1024-page block: those pages are handed out, the rest is free again. */
void contig_range_inside_block(struct ktest *t)
{
	struct page *page = movable_block(MAX_ORDER - 1);
	KTEST_ASSERT(t, page);
	struct zone *zone = page_zone(page);
	unsigned long base = page_to_pfn(page);
	unsigned long before = nr_isolated_blocks(zone);

	free_range(page, MAX_ORDER_NR_PAGES);
	KTEST_ASSERT(t, alloc_contig_range(base + 100, base + 300, MIGRATE_MOVABLE) == 0);
	unsigned long bad_ref = 0, not_free = 0;
	for (unsigned long i = 0; i < MAX_ORDER_NR_PAGES; i++) {
		struct page *p = pfn_to_page(base + i);

		if (i >= 100 && i < 300)
			bad_ref += page_count(p) != 1 || PageBuddy(p);
		else
			not_free += !is_free_buddy_page(p);
	}
	KTEST_EXPECT_EQ(t, bad_ref, 0);
	KTEST_EXPECT_EQ(t, not_free, 0);
	KTEST_EXPECT_EQ(t, block_type(page), MIGRATE_MOVABLE);
	KTEST_EXPECT_EQ(t, block_type(page + pageblock_nr_pages), MIGRATE_MOVABLE);
	KTEST_EXPECT_EQ(t, nr_isolated_blocks(zone), before);
	free_contig_range(base + 100, 200);
	/* Single pages go to the per-CPU lists first: how many stay there depends on their marks. */
	drain_all_pages(zone);
	KTEST_EXPECT(t, is_free_buddy_page(pfn_to_page(base + 150)));
}

/*
 * One page of [100, 300) stays in use and off any LRU list, so nothing can
 * migrate it: the range is busy, and the whole 1024-page unit goes back as
 * it was, no pageblock left isolated, every other page free again.
 */
void contig_range_busy_is_undone(struct ktest *t)
{
	struct page *page = movable_block(MAX_ORDER - 1);
	KTEST_ASSERT(t, page);
	struct zone *zone = page_zone(page);
	unsigned long base = page_to_pfn(page);
	unsigned long before = nr_isolated_blocks(zone);
	struct page *held = page + 150;

	for (unsigned long i = 0; i < MAX_ORDER_NR_PAGES; i++)
		if (page + i != held)
			__free_page(page + i);
	KTEST_EXPECT_EQ(t, alloc_contig_range(base + 100, base + 300, MIGRATE_MOVABLE), -EBUSY);
	KTEST_EXPECT_EQ(t, nr_isolated_blocks(zone), before);
	KTEST_EXPECT_EQ(t, block_type(page), MIGRATE_MOVABLE);
	KTEST_EXPECT_EQ(t, block_type(page + pageblock_nr_pages), MIGRATE_MOVABLE);
	KTEST_EXPECT_EQ(t, page_count(held), 1);
	drain_all_pages(zone);
	unsigned long not_free = 0;
	for (unsigned long i = 0; i < MAX_ORDER_NR_PAGES; i++)
		if (page + i != held)
			not_free += !is_free_buddy_page(page + i);
	KTEST_EXPECT_EQ(t, not_free, 0);
	__free_page(held);
}

/* The back-off of a zone after failed runs, on a zone of its own. */
void deferral(struct ktest *t)
{
	static struct zone z;

	compaction_defer_reset(&z, 8, true);
	KTEST_EXPECT_EQ(t, z.compact_order_failed, 9);
	for (int i = 0; i < 10; i++)
		defer_compaction(&z, 9);
	KTEST_EXPECT_EQ(t, z.compact_defer_shift, (unsigned)COMPACT_MAX_DEFER_SHIFT);
	KTEST_EXPECT_EQ(t, z.compact_order_failed, 9);
	KTEST_EXPECT(t, !compaction_deferred(&z, 8)); /* below the failed order: never deferred */

	int skipped = 0;
	while (compaction_deferred(&z, 9) && skipped < 100)
		skipped++;
	KTEST_EXPECT_EQ(t, skipped, 63);
	KTEST_EXPECT(t, compaction_restarting(&z, 9));
	KTEST_EXPECT(t, !compaction_restarting(&z, 8));

	/* A success raises the failed order; only a successful allocation resets the back-off. */
	compaction_defer_reset(&z, 9, false);
	KTEST_EXPECT_EQ(t, z.compact_order_failed, 10);
	KTEST_EXPECT_EQ(t, z.compact_defer_shift, (unsigned)COMPACT_MAX_DEFER_SHIFT);
	compaction_defer_reset(&z, 9, true);
	KTEST_EXPECT_EQ(t, z.compact_defer_shift, 0u);
	KTEST_EXPECT_EQ(t, z.compact_considered, 0u);
	defer_compaction(&z, 4);
	KTEST_EXPECT_EQ(t, z.compact_order_failed, 4);
	KTEST_EXPECT(t, compaction_deferred(&z, 4)); /* shift 1: one attempt skipped */
	KTEST_EXPECT(t, !compaction_deferred(&z, 4));
}

/* Order -1 always continues; a zone that already meets a watermark needs no compaction. */
void suitability(struct ktest *t)
{
	struct zone *zone;

	for_each_populated_zone(zone) {
		KTEST_CASE_EQ(t, zone->name, compaction_suitable(zone, -1, 0, zone_idx(zone)), COMPACT_CONTINUE);
		if (zone_watermark_ok(zone, 0, zone->watermark[WMARK_MIN], zone_idx(zone), 0))
			KTEST_CASE_EQ(t, zone->name, compaction_suitable(zone, 0, WMARK_MIN, zone_idx(zone)),
				      COMPACT_SUCCESS);
	}
}

/* Every node with memory has its thread; a wake-up for order 0 records nothing. */
void node_threads(struct ktest *t)
{
	int nid;

	for_each_node_state(nid, N_MEMORY) {
		struct pglist_data *pgdat = NODE_DATA(nid);
		char name[TASK_COMM_LEN];
		char want[TASK_COMM_LEN];

		KTEST_ASSERT(t, pgdat->kcompactd);
		get_task_comm(name, pgdat->kcompactd);
		snprintf(want, sizeof(want), "kcompactd%d", nid);
		KTEST_EXPECT_STREQ(t, name, want);

		int max_order = pgdat->kcompactd_max_order;
		enum zone_type classzone = pgdat->kcompactd_classzone_idx;
		wakeup_kcompactd(pgdat, 0, 0);
		KTEST_EXPECT_EQ(t, pgdat->kcompactd_max_order, max_order);
		KTEST_EXPECT_EQ(t, (int)pgdat->kcompactd_classzone_idx, (int)classzone);
	}
}

/* Where the node publishes the thread being stopped, and whether a finished stop still found it there. */
struct task_struct **stopping_slot;
struct task_struct *stopping_task;
int stopped_but_published;

/* Runs inside kthread_stop once the thread has exited, before the stop returns. */
void note_kthread_stop_ret(void *, int)
{
	if (stopping_slot && READ_ONCE(*stopping_slot) == stopping_task)
		__atomic_fetch_add(&stopped_but_published, 1, __ATOMIC_RELAXED);
}

/*
 * Memory hot-remove stops a node's threads (compaction's and reclaim's)
 * while a processor coming online may re-bind them through the node's
 * pointers. Once a thread has exited its task can be freed as soon as the
 * stop returns, so the node must no longer point at it by then. Each thread
 * is started again afterwards.
 */
void node_thread_stop_unpublished(struct ktest *t)
{
	const int nid = first_node(node_states[N_MEMORY]);
	struct pglist_data *pgdat = NODE_DATA(nid);
	const struct {
		const char *name;
		struct task_struct **slot;
		void (*stop)(int nid);
		int (*run)(int nid);
	} threads[] = {
		{ "kcompactd", &pgdat->kcompactd, kcompactd_stop, kcompactd_run },
		{ "kswapd", &pgdat->kswapd, kswapd_stop, kswapd_run },
	};

	for (const auto &c : threads) {
		struct task_struct *old = *c.slot;
		if (!old) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no thread on node %d", c.name, nid);
			continue;
		}
		stopping_task = old;
		stopping_slot = c.slot;
		stopped_but_published = 0;
		KTEST_ASSERT(t, register_trace_sched_kthread_stop_ret(note_kthread_stop_ret, nullptr) == 0);
		c.stop(nid);
		unregister_trace_sched_kthread_stop_ret(note_kthread_stop_ret, nullptr);
		synchronize_sched();
		stopping_slot = nullptr;

		KTEST_CASE_EQ(t, c.name, stopped_but_published, 0);
		KTEST_CASE_EQ(t, c.name, *c.slot == nullptr, true);
		KTEST_CASE_EQ(t, c.name, c.run(nid), 0);
		KTEST_CASE_EQ(t, c.name, *c.slot != nullptr, true);
	}
}

/* ---------------------------------------------------------------------------
 * The heavy cases: real fragmentation, real migration.
 */

/* A ramfs file whose pages the cases place themselves: unevictable, so reclaim cannot free them. */
class RamFile {
public:
	RamFile()
	{
		struct file_system_type *type = get_fs_type("ramfs");

		if (!type)
			return;
		mnt_ = kern_mount(type);
		if (IS_ERR(mnt_)) {
			mnt_ = nullptr;
			return;
		}
		inode_ = ramfs_get_inode(mnt_->mnt_sb, nullptr, S_IFREG | 0600, 0);
	}
	~RamFile()
	{
		if (inode_) {
			truncate_inode_pages(inode_->i_mapping, 0);
			iput(inode_);
		}
		if (mnt_)
			kern_unmount(mnt_);
	}
	RamFile(const RamFile &) = delete;
	RamFile &operator=(const RamFile &) = delete;

	bool ok() const { return inode_; }

	static u64 pattern(pgoff_t index, unsigned long word) { return (index << 20) ^ (word * 0x9e3779b97f4a7c15ULL); }

	/* Makes the (fresh, single-reference) page the file's page at index, filled with its pattern. */
	bool adopt(struct page *page, pgoff_t index)
	{
		u64 *words = (u64 *)page_address(page);

		for (unsigned long w = 0; w < PAGE_SIZE / sizeof(u64); w++)
			words[w] = pattern(index, w);
		if (add_to_page_cache_lru(page, inode_->i_mapping, index, GFP_KERNEL))
			return false;
		SetPageUptodate(page);
		unlock_page(page);
		put_page(page); /* the cache keeps its own */
		nr_++;
		return true;
	}

	/* Pages whose contents differ from their pattern, and how many now live outside [lo, hi). */
	void verify(unsigned long *bad, unsigned long *moved, unsigned long lo = 0, unsigned long hi = 0,
		    const unsigned long *old_pfns = nullptr)
	{
		*bad = 0;
		*moved = 0;
		for (pgoff_t i = 0; i < nr_; i++) {
			struct page *page = find_get_page(inode_->i_mapping, i);

			if (!page) {
				(*bad)++;
				continue;
			}
			const u64 *words = (const u64 *)page_address(page);
			for (unsigned long w = 0; w < PAGE_SIZE / sizeof(u64); w++) {
				if (words[w] != pattern(i, w)) {
					(*bad)++;
					break;
				}
			}
			unsigned long pfn = page_to_pfn(page);
			if (old_pfns ? pfn != old_pfns[i] : (pfn < lo || pfn >= hi))
				(*moved)++;
			put_page(page);
		}
	}

	unsigned long pfn_of(pgoff_t index)
	{
		struct page *page = find_get_page(inode_->i_mapping, index);
		unsigned long pfn = page ? page_to_pfn(page) : 0;

		if (page)
			put_page(page);
		return pfn;
	}

	pgoff_t nr() const { return nr_; }
	struct inode *inode() const { return inode_; }

private:
	struct vfsmount *mnt_ = nullptr;
	struct inode *inode_ = nullptr;
	pgoff_t nr_ = 0;
};

unsigned long event(enum vm_event_item item)
{
	static unsigned long ev[NR_VM_EVENT_ITEMS];

	all_vm_events(ev);
	return ev[item];
}

unsigned long free_high_order(struct zone *zone)
{
	unsigned long n = 0;

	spin_lock(&zone->lock);
	for (unsigned int o = pageblock_order; o < MAX_ORDER; o++)
		for (int mt = 0; mt < MIGRATE_TYPES; mt++)
			if (mt != MIGRATE_ISOLATE && !list_empty(&zone->free_area[o].free_list[mt]))
				n += zone->free_area[o].nr_free;
	spin_unlock(&zone->lock);
	return n;
}

/*
 * Fragmented on purpose: 32 pageblocks with every other page a file page
 * and the rest free, every free block of order 9 or more held. An order-9
 * request can then only be met by compaction moving file pages together.
 */
constexpr int kFragmentedBlocks = 32;

/* Holds every free block of a pageblock or more, without compacting or reclaiming for it. */
void hold_free_blocks(struct list_head *held, struct zone *zone)
{
	/* Draining the per-cpu lists can merge a further block: hold until a drain brings none. */
	const gfp_t nowait = (GFP_HIGHUSER_MOVABLE & ~__GFP_RECLAIM) | __GFP_NOWARN;
	for (int round = 0, got = 1; got && round < 8; round++) {
		got = 0;
		for (;;) {
			struct page *page = alloc_pages(nowait, pageblock_order);

			if (!page)
				break;
			list_add(&page->lru, held);
			got++;
		}
		drain_all_pages(zone);
	}
}

void free_held_blocks(struct list_head *held)
{
	while (!list_empty(held)) {
		struct page *page = list_first_entry(held, struct page, lru);

		list_del(&page->lru);
		__free_pages(page, pageblock_order);
	}
}

/* Builds the fragmented blocks described above; *zonep is their zone, NULL if they could not all be had. */
void fragment_blocks(struct ktest *t, RamFile &file, struct list_head *held, struct zone **zonep)
{
	struct zone *zone = nullptr;
	int made = 0;

	*zonep = nullptr;
	for (int b = 0; b < kFragmentedBlocks; b++) {
		struct page *page = movable_block(pageblock_order);

		if (!page)
			break;
		if (!zone)
			zone = page_zone(page);
		for (unsigned long i = 0; i < pageblock_nr_pages; i++) {
			if (i & 1)
				__free_page(page + i);
			else
				KTEST_ASSERT(t, file.adopt(page + i, (pgoff_t)(b * pageblock_nr_pages / 2 + i / 2)));
		}
		made++;
	}
	KTEST_ASSERT(t, made == kFragmentedBlocks);
	lru_add_drain_all();
	hold_free_blocks(held, zone);
	*zonep = zone;
}

void fragmented_order9_after_compaction(struct ktest *t)
{
	if (!ktest_named("compaction"))
		KTEST_SKIP(t, "eats memory: runs only as ktest=compaction");

	constexpr int kBlocks = kFragmentedBlocks;
	RamFile file;
	KTEST_ASSERT(t, file.ok());
	LIST_HEAD(held);
	struct zone *zone;

	fragment_blocks(t, file, &held, &zone);
	if (!zone) {
		free_held_blocks(&held);
		return;
	}
	KTEST_EXPECT_EQ(t, free_high_order(zone), 0);

	unsigned long migrate_scanned = event(COMPACTMIGRATE_SCANNED);
	unsigned long free_scanned = event(COMPACTFREE_SCANNED);
	unsigned long isolated = event(COMPACTISOLATED);
	unsigned long stalls = event(COMPACTSTALL);
	unsigned long migrated = event(PGMIGRATE_SUCCESS);

	struct page *big = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN, pageblock_order);
	KTEST_EXPECT(t, big);
	KTEST_EXPECT(t, event(COMPACTSTALL) > stalls);
	KTEST_EXPECT(t, event(COMPACTMIGRATE_SCANNED) > migrate_scanned);
	KTEST_EXPECT(t, event(COMPACTFREE_SCANNED) > free_scanned);
	KTEST_EXPECT(t, event(COMPACTISOLATED) > isolated);
	KTEST_EXPECT(t, event(PGMIGRATE_SUCCESS) > migrated);

	unsigned long bad, moved;
	file.verify(&bad, &moved, 0, ~0UL);
	KTEST_EXPECT_EQ(t, bad, 0);
	KTEST_EXPECT_EQ(t, file.nr(), (pgoff_t)(kBlocks * pageblock_nr_pages / 2));

	if (big)
		__free_pages(big, pageblock_order);
	free_held_blocks(&held);
}

/*
 * A run for a request that is movable and reclaimable at once stops as soon
 * as it has made the block, as one for a movable request does: such a
 * request is served as movable, and its run must look at the lists the
 * block goes on rather than the high-atomic reserve's.
 */
void mixed_mobility_run_stops_at_its_block(struct ktest *t)
{
	if (!ktest_named("compaction"))
		KTEST_SKIP(t, "eats memory: runs only as ktest=compaction");

	RamFile file;
	KTEST_ASSERT(t, file.ok());
	LIST_HEAD(held);
	struct zone *zone;

	fragment_blocks(t, file, &held, &zone);
	if (!zone) {
		free_held_blocks(&held);
		return;
	}
	static const struct {
		const char *what;
		gfp_t gfp;
	} cases[] = {
		{ "movable", GFP_HIGHUSER_MOVABLE },
		{ "movable and reclaimable", GFP_HIGHUSER_MOVABLE | __GFP_RECLAIMABLE },
	};
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.what, free_high_order(zone), 0);
		enum compact_result ret = compact_zone_order(zone, (int)pageblock_order, c.gfp, COMPACT_PRIO_SYNC_LIGHT,
							     (unsigned int)WMARK_MIN, zone_idx(zone));
		KTEST_CASE_EQ(t, c.what, ret, COMPACT_SUCCESS);
		/* The block made goes to the held ones: the next run must make its own. */
		hold_free_blocks(&held, zone);
	}

	unsigned long bad, moved;
	file.verify(&bad, &moved, 0, ~0UL);
	KTEST_EXPECT_EQ(t, bad, 0);
	free_held_blocks(&held);
}

/* A range of nr pages, aligned to the largest block, whose pageblocks are all movable; 0 if none. */
unsigned long movable_range(struct zone *zone, unsigned long nr)
{
	unsigned long lo = (zone->zone_start_pfn + MAX_ORDER_NR_PAGES - 1) & ~(MAX_ORDER_NR_PAGES - 1UL);
	unsigned long end = zone_end_pfn(zone) & ~(MAX_ORDER_NR_PAGES - 1UL);

	for (unsigned long start = end - nr; start >= lo && start < end; start -= MAX_ORDER_NR_PAGES) {
		bool ok = true;

		for (unsigned long pfn = start; ok && pfn < start + nr; pfn += pageblock_nr_pages)
			ok = pfn_valid(pfn) && page_zone(pfn_to_page(pfn)) == zone &&
			     block_type(pfn_to_page(pfn)) == MIGRATE_MOVABLE;
		if (ok)
			return start;
	}
	return 0;
}

/* 64 MiB in one piece, with file pages planted in it migrated out intact. */
void contig_64m_with_migration(struct ktest *t)
{
	if (!ktest_named("compaction"))
		KTEST_SKIP(t, "eats memory: runs only as ktest=compaction");

	const unsigned long nr = (64UL << 20) >> PAGE_SHIFT;
	constexpr unsigned long kPlanted = 64;
	struct zone *zone, *best = nullptr;

	for_each_populated_zone(zone)
		if (zone_idx(zone) <= ZONE_MOVABLE && (!best || zone->managed_pages > best->managed_pages))
			best = zone;
	KTEST_ASSERT(t, best);
	unsigned long start = movable_range(best, nr);
	KTEST_ASSERT(t, start);

	/* Plant file pages at known places inside the range. */
	RamFile file;
	KTEST_ASSERT(t, file.ok());
	unsigned long plant = start + nr / 2 + 37;
	KTEST_ASSERT(t, alloc_contig_range(plant, plant + kPlanted, MIGRATE_MOVABLE) == 0);
	for (unsigned long i = 0; i < kPlanted; i++)
		KTEST_ASSERT(t, file.adopt(pfn_to_page(plant + i), i));
	lru_add_drain_all();
	KTEST_EXPECT_EQ(t, file.pfn_of(0), plant);

	unsigned long migrated = event(PGMIGRATE_SUCCESS);
	unsigned long before = nr_isolated_blocks(best);
	int ret = alloc_contig_range(start, start + nr, MIGRATE_MOVABLE);
	KTEST_ASSERT(t, ret == 0);

	unsigned long bad_ref = 0;
	for (unsigned long i = 0; i < nr; i++)
		bad_ref += page_count(pfn_to_page(start + i)) != 1;
	KTEST_EXPECT_EQ(t, bad_ref, 0);
	KTEST_EXPECT_EQ(t, nr_isolated_blocks(best), before);
	KTEST_EXPECT(t, event(PGMIGRATE_SUCCESS) >= migrated + kPlanted);

	unsigned long bad, moved;
	file.verify(&bad, &moved, start, start + nr);
	KTEST_EXPECT_EQ(t, bad, 0);
	KTEST_EXPECT_EQ(t, moved, kPlanted); /* every planted page now lives outside the range */

	/* The range is usable memory: write it all, then give it back. */
	for (unsigned long i = 0; i < nr; i++)
		memset(page_address(pfn_to_page(start + i)), 0x5a, PAGE_SIZE);
	free_contig_range(start, nr);
	KTEST_EXPECT(t, block_type(pfn_to_page(start)) == MIGRATE_MOVABLE);
}

/* ---------------------------------------------------------------------------
 * Balloon pages
 */

/* The driver side of a test balloon: migration moves the page and its contents. */
int test_balloon_migrate(struct balloon_dev_info *b, struct page *newpage, struct page *page,
			 enum migrate_mode mode)
{
	unsigned long flags;

	memcpy(page_address(newpage), page_address(page), PAGE_SIZE);
	get_page(newpage); /* the balloon's reference */
	spin_lock_irqsave(&b->pages_lock, flags);
	balloon_page_insert(b, newpage);
	b->isolated_pages--;
	__count_vm_event(BALLOON_MIGRATE);
	spin_unlock_irqrestore(&b->pages_lock, flags);
	balloon_page_delete(page);
	put_page(page); /* the balloon's reference to the old page */
	return 0;
}

unsigned long balloon_list_len(struct balloon_dev_info *b)
{
	unsigned long n = 0;
	struct list_head *pos;

	spin_lock(&b->pages_lock);
	list_for_each(pos, &b->pages)
		n++;
	spin_unlock(&b->pages_lock);
	return n;
}

/*
 * Inflate, let compaction take one page (dequeue then passes it by, and
 * finds it again once it is put back), migrate one page through the
 * driver, deflate.
 */
void balloon_inflate_isolate_migrate_deflate(struct ktest *t)
{
	RamFile file;
	KTEST_ASSERT(t, file.ok());
	static struct balloon_dev_info b;
	balloon_devinfo_init(&b);
	b.inode = file.inode();
	b.migratepage = test_balloon_migrate;
	const struct address_space_operations *file_aops = b.inode->i_mapping->a_ops;
	b.inode->i_mapping->a_ops = &balloon_aops;

	unsigned long inflated = event(BALLOON_INFLATE), deflated = event(BALLOON_DEFLATE);
	unsigned long migrated = event(BALLOON_MIGRATE);
	struct page *pages[3];
	for (auto &p : pages) {
		p = balloon_page_enqueue(&b);
		KTEST_ASSERT(t, p);
		KTEST_EXPECT(t, PageBalloon(p));
		KTEST_EXPECT(t, PageMovable(p));
		KTEST_EXPECT_EQ(t, page_count(p), 1);
	}
	KTEST_EXPECT_EQ(t, balloon_list_len(&b), 3);
	KTEST_EXPECT_EQ(t, event(BALLOON_INFLATE), inflated + 3);

	/* Compaction isolates one page: it leaves the list and is counted. */
	KTEST_ASSERT(t, isolate_movable_page(pages[0], 0));
	KTEST_EXPECT(t, PageIsolated(pages[0]));
	KTEST_EXPECT_EQ(t, b.isolated_pages, 1);
	KTEST_EXPECT_EQ(t, balloon_list_len(&b), 2);

	/* Migrated through the driver: the balloon now holds a new page with the old contents. */
	memset(page_address(pages[0]), 0xb1, PAGE_SIZE);
	LIST_HEAD(list);
	list_add(&pages[0]->lru, &list);
	KTEST_EXPECT_EQ(t, migrate_pages(&list, alloc_migrate_target, nullptr, 0, MIGRATE_SYNC, MR_COMPACTION), 0);
	KTEST_EXPECT(t, list_empty(&list));
	KTEST_EXPECT_EQ(t, b.isolated_pages, 0);
	KTEST_EXPECT_EQ(t, balloon_list_len(&b), 3);
	KTEST_EXPECT_EQ(t, event(BALLOON_MIGRATE), migrated + 1);

	/* An isolated page is passed by; once put back it can be taken. */
	KTEST_ASSERT(t, isolate_movable_page(pages[1], 0));
	struct page *got[3] = {};
	for (auto &g : got)
		g = balloon_page_dequeue(&b);
	KTEST_EXPECT(t, got[0] && got[1]);
	KTEST_EXPECT(t, !got[2]);
	KTEST_EXPECT(t, got[0] != pages[1] && got[1] != pages[1]);
	bool contents_moved = false;
	for (auto *g : got) {
		if (g && g != pages[1] && g != pages[2]) {
			contents_moved = true;
			const unsigned char *c = (const unsigned char *)page_address(g);
			KTEST_EXPECT(t, c[0] == 0xb1 && c[PAGE_SIZE - 1] == 0xb1);
		}
	}
	KTEST_EXPECT(t, contents_moved);
	lock_page(pages[1]);
	putback_movable_page(pages[1]);
	unlock_page(pages[1]);
	put_page(pages[1]); /* the isolation's reference */
	got[2] = balloon_page_dequeue(&b);
	KTEST_EXPECT(t, got[2] == pages[1]);
	KTEST_EXPECT_EQ(t, event(BALLOON_DEFLATE), deflated + 3);
	for (auto *g : got) {
		if (!g)
			continue;
		KTEST_EXPECT(t, !PageBalloon(g));
		KTEST_EXPECT(t, !PageMovable(g));
		__free_page(g);
	}
	KTEST_EXPECT_EQ(t, balloon_list_len(&b), 0);
	b.inode->i_mapping->a_ops = file_aops;
}

/* A 1 GiB pool page made at run time out of a contiguous range, and given back. */
void gigantic_page_at_run_time(struct ktest *t)
{
	if (!ktest_named("gigantic"))
		KTEST_SKIP(t, "needs a 1 GiB pool and 3 GiB: runs only as ktest=gigantic");
	struct hstate *h = size_to_hstate(1UL << 30);
	KTEST_ASSERT(t, h);
	unsigned long before = h->nr_huge_pages;
	long free_before = (long)global_page_state(NR_FREE_PAGES);

	KTEST_ASSERT(t, set_max_huge_pages(h, before + 1, &node_states[N_MEMORY]) == before + 1);
	KTEST_EXPECT_EQ(t, h->free_huge_pages, before + 1);
	struct page *page = nullptr;
	int nid;
	for_each_node_state(nid, N_MEMORY)
		if (!list_empty(&h->hugepage_freelists[nid]))
			page = list_first_entry(&h->hugepage_freelists[nid], struct page, lru);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, PageHead(page));
	KTEST_EXPECT_EQ(t, compound_order(page), 30 - PAGE_SHIFT);
	KTEST_EXPECT_EQ(t, page_to_pfn(page) & ((1UL << (30 - PAGE_SHIFT)) - 1), 0);
	KTEST_EXPECT(t, (long)global_page_state(NR_FREE_PAGES) < free_before - (long)(1UL << (30 - PAGE_SHIFT)) / 2);

	KTEST_EXPECT_EQ(t, set_max_huge_pages(h, before, &node_states[N_MEMORY]), before);
	KTEST_EXPECT_EQ(t, h->nr_huge_pages, before);
	drain_all_pages(nullptr);
	KTEST_EXPECT(t, (long)global_page_state(NR_FREE_PAGES) > free_before - (long)(1UL << (30 - PAGE_SHIFT)) / 2);
}

} // namespace

KTEST_SUITE(page_isolation, KTEST_CASE(isolation_and_refusals), KTEST_CASE(pages_isolated_test),
	    KTEST_CASE(isolated_block_merges_on_release), KTEST_CASE(contig_range_inside_block),
	    KTEST_CASE(contig_range_busy_is_undone));
KTEST_SUITE(compaction_ctl, KTEST_CASE(deferral), KTEST_CASE(suitability), KTEST_CASE(node_threads),
	    KTEST_CASE(node_thread_stop_unpublished));
KTEST_SUITE(balloon, KTEST_CASE(balloon_inflate_isolate_migrate_deflate));
KTEST_SUITE(gigantic, KTEST_CASE(gigantic_page_at_run_time));
KTEST_SUITE(compaction, KTEST_CASE(fragmented_order9_after_compaction), KTEST_CASE(contig_64m_with_migration),
	    KTEST_CASE(mixed_mobility_run_stops_at_its_block));
