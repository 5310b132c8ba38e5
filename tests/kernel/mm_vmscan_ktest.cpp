/*
 * Page reclaim: single pages off and back on their LRU lists, what the
 * page-list decisions do with clean, dirty, written, referenced and mapped
 * page-cache pages, the active list aged into the inactive one, direct and
 * node reclaim freeing page cache, and (in its own boot) the reclaim thread
 * woken by an allocation below the low watermark and asleep again after;
 * the scan targets chosen by swap space, priority and a group's
 * swappiness, and a group of the version-1 hierarchy waiting for writeback.
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/jiffies.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mm_inline.h>
#include <varno/mmzone.h>
#include <varno/pagemap.h>
#include <varno/shmem_fs.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/policy.h>
#include <uapi/varno/sched.h>
#include <varno/swap.h>
#include <varno/topology.h>
#include <varno/vmscan.h>
#include <varno/vmstat.h>
#include <varno/wait.h>
#include <varno/buffer_head.h>
#include <varno/cgroup.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/kernfs.h>
#include <varno/kthread.h>
#include <varno/mount.h>
#include "ktest_memcg_legacy.h"
#include "ktest_mm_space.h"
#include "ktest_pc_files.h"
#include "ktest_swapdev.h"
#include "../../kernel/cgroup/cgroup-internal.h"
#include "../../mm/memcontrol_internal.h"
#include "../../mm/vmscan_internal.h"

using ktest_pc::File;

/* A failed expectation of one case of a table, named. */
#define EXPECT_CASE(t, cond, what)                                                         \
	do {                                                                               \
		if (!(cond))                                                               \
			ktest_fail((t), __FILE__, __LINE__, "%s: expected %s", (what), #cond); \
	} while (0)

namespace {

constexpr unsigned long P = PAGE_SIZE;

/* Keeps the case on one processor (its LRU batches are that processor's). */
class OnThisCpu {
public:
	OnThisCpu() { set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id())); }
	~OnThisCpu() { set_cpus_allowed_ptr(current, cpu_possible_mask); }
	OnThisCpu(const OnThisCpu &) = delete;
	OnThisCpu &operator=(const OnThisCpu &) = delete;
};

/* Whether page sits on list lru of its node. */
bool on_list(struct page *page, enum lru_list lru)
{
	struct pglist_data *pgdat = page_pgdat(page);
	struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);
	bool found = false;
	struct page *p;

	spin_lock_irq(&pgdat->lru_lock);
	list_for_each_entry(p, &lruvec->lists[lru], lru)
		if (p == page) {
			found = true;
			break;
		}
	spin_unlock_irq(&pgdat->lru_lock);
	return found;
}

unsigned long event(enum vm_event_item item)
{
	unsigned long ev[NR_VM_EVENT_ITEMS];

	all_vm_events(ev);
	return ev[item];
}

/* Reads pages [0, n) of the file into the cache, clean, and onto their LRU list. */
bool fill_clean(File &f, unsigned long n)
{
	static char buf[64];

	if (f.set_size((loff_t)(n * P)))
		return false;
	for (unsigned long i = 0; i < n; i++)
		if (f.read_at((loff_t)(i * P), buf, sizeof(buf)) != (ssize_t)sizeof(buf))
			return false;
	lru_add_drain();
	return true;
}

unsigned long cached_pages(const File &f, unsigned long n)
{
	unsigned long c = 0;

	for (unsigned long i = 0; i < n; i++)
		c += f.cached(i);
	return c;
}

/*
 * The cached page at index, isolated from its list (one reference from the
 * isolation) as if taken from the inactive list, with its accesses
 * (PG_referenced) kept or forgotten.
 */
struct page *isolate_cached(struct ktest *t, File &f, pgoff_t index, bool referenced = true)
{
	struct page *page = f.get(index);

	if (!page)
		return nullptr;
	int err = isolate_lru_page(page);
	put_page(page);
	KTEST_EXPECT_EQ(t, err, 0);
	if (err)
		return nullptr;
	ClearPageActive(page);
	if (!referenced)
		ClearPageReferenced(page);
	return page;
}

/* A request as direct reclaim makes it. */
struct scan_control direct_request()
{
	struct scan_control sc = {};

	sc.nr_to_reclaim = RECLAIM_BATCH;
	sc.gfp_mask = GFP_KERNEL;
	sc.reclaim_idx = (enum zone_type)(MAX_NR_ZONES - 1);
	sc.priority = RECLAIM_PRIORITY_DEFAULT;
	sc.may_writepage = 1;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	return sc;
}

struct Outcome {
	unsigned long freed;
	unsigned long dirty, unqueued, congested, writeback, immediate;
};

/* Runs the page-list decisions on one isolated page; puts it back if it survived. */
Outcome decide(struct page *page, struct scan_control &sc, bool force = false)
{
	LIST_HEAD(list);
	Outcome o = {};

	list_add(&page->lru, &list);
	o.freed = shrink_page_list(&list, page_pgdat(page), &sc, TTU_UNMAP, &o.dirty, &o.unqueued, &o.congested,
				   &o.writeback, &o.immediate, force);
	while (!list_empty(&list)) {
		struct page *p = list_first_entry(&list, struct page, lru);

		list_del(&p->lru);
		putback_lru_page(p);
	}
	lru_add_drain();
	return o;
}

void isolate_and_put_back(struct ktest *t)
{
	OnThisCpu pin;
	File f(t);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, fill_clean(f, 2));

	struct page *page = f.get(0);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, on_list(page, LRU_INACTIVE_FILE));
	const int count = page_count(page);

	KTEST_EXPECT_EQ(t, isolate_lru_page(page), 0);
	KTEST_EXPECT(t, !PageLRU(page));
	KTEST_EXPECT(t, !on_list(page, LRU_INACTIVE_FILE));
	KTEST_EXPECT_EQ(t, page_count(page), count + 1);
	/* Taken already: a second isolation finds it on no list. */
	KTEST_EXPECT_EQ(t, isolate_lru_page(page), -EBUSY);
	KTEST_EXPECT_EQ(t, page_count(page), count + 1);

	putback_lru_page(page);
	lru_add_drain();
	KTEST_EXPECT(t, PageLRU(page));
	KTEST_EXPECT(t, on_list(page, LRU_INACTIVE_FILE));
	KTEST_EXPECT_EQ(t, page_count(page), count);

	/* A page of a mapping locked in memory goes to the unevictable list, counted culled. */
	const unsigned long culled = event(UNEVICTABLE_PGCULLED);
	const unsigned long rescued = event(UNEVICTABLE_PGRESCUED);
	KTEST_EXPECT_EQ(t, isolate_lru_page(page), 0);
	mapping_set_unevictable(f.mapping());
	putback_lru_page(page);
	KTEST_EXPECT(t, on_list(page, LRU_UNEVICTABLE));
	KTEST_EXPECT(t, PageUnevictable(page));
	KTEST_EXPECT_EQ(t, event(UNEVICTABLE_PGCULLED), culled + 1);
	/* Unlocked again: back to its evictable list, counted rescued. */
	KTEST_EXPECT_EQ(t, isolate_lru_page(page), 0);
	mapping_clear_unevictable(f.mapping());
	putback_lru_page(page);
	lru_add_drain();
	KTEST_EXPECT(t, on_list(page, LRU_INACTIVE_FILE));
	KTEST_EXPECT(t, !PageUnevictable(page));
	KTEST_EXPECT_EQ(t, event(UNEVICTABLE_PGRESCUED), rescued + 1);
	KTEST_EXPECT_EQ(t, page_count(page), count);
	put_page(page);
}

/* What the isolation modes let through, on a page whose flags the case sets. */
void isolation_modes(struct ktest *t)
{
	struct Case {
		const char *what;
		unsigned long flags; /* page flags set for the case */
		bool mapped;
		isolate_mode_t mode;
		int expect;
	};
	const unsigned long lru = 1UL << PG_lru, dirty = 1UL << PG_dirty, wb = 1UL << PG_writeback;
	const unsigned long unevictable = 1UL << PG_unevictable;
	static const Case cases[] = {
		{ "not on a list", 0, false, 0, -EINVAL },
		{ "plain", lru, false, 0, 0 },
		{ "unevictable", lru | unevictable, false, 0, -EINVAL },
		{ "unevictable allowed", lru | unevictable, false, ISOLATE_ALSO_UNEVICTABLE, 0 },
		{ "dirty, clean only", lru | dirty, false, ISOLATE_ONLY_CLEAN, -EBUSY },
		{ "writeback, clean only", lru | wb, false, ISOLATE_ONLY_CLEAN, -EBUSY },
		{ "writeback, async migration", lru | wb, false, ISOLATE_FOR_ASYNC_MIGRATION, -EBUSY },
		/* No mapping: nothing has to write it before it moves. */
		{ "dirty anonymous, async migration", lru | dirty, false, ISOLATE_FOR_ASYNC_MIGRATION, 0 },
		{ "dirty, any", lru | dirty | wb, false, 0, 0 },
		{ "mapped, unmapped only", lru, true, ISOLATE_ONLY_UNMAPPED, -EBUSY },
		{ "mapped, any", lru, true, ISOLATE_ONLY_CLEAN, 0 },
	};

	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	const unsigned long saved = page->flags;
	for (const Case &c : cases) {
		page->flags = saved | c.flags;
		if (c.mapped)
			atomic_set(&page->_mapcount, 0);
		int ret = __isolate_lru_page(page, c.mode);
		EXPECT_CASE(t, ret == c.expect, c.what);
		if (ret == 0) {
			EXPECT_CASE(t, !PageLRU(page), c.what);
			EXPECT_CASE(t, page_count(page) == 2, c.what);
			put_page(page);
		} else {
			EXPECT_CASE(t, page_count(page) == 1, c.what);
		}
		if (c.mapped)
			page_mapcount_reset(page);
	}
	/* A page being freed (count 0) is left to the freeing. */
	page->flags = saved | lru;
	KTEST_ASSERT(t, page_ref_freeze(page, 1));
	KTEST_EXPECT_EQ(t, __isolate_lru_page(page, 0), -EBUSY);
	page_ref_unfreeze(page, 1);
	page->flags = saved;
	__free_page(page);
}

/*
 * The mapping's writepage as the cases want it; counts its calls. Only the
 * case's own task is served: the file's dirty pages are any flusher's to
 * write, and a flusher run between two steps would clean the pages the next
 * step wants dirty. A flusher's call leaves the page dirty.
 */
enum class Write { SYNC, ACTIVATE, FAIL };
Write write_mode;
int writes;
struct task_struct *writes_for;

int fake_writepage(struct page *page, struct writeback_control *wbc)
{
	if (current != writes_for) {
		redirty_page_for_writepage(wbc, page);
		unlock_page(page);
		return 0;
	}
	writes++;
	switch (write_mode) {
	case Write::SYNC:
		unlock_page(page);
		return 0;
	case Write::ACTIVATE:
		SetPageDirty(page);
		return AOP_WRITEPAGE_ACTIVATE;
	case Write::FAIL:
		unlock_page(page);
		return -EIO;
	}
	return 0;
}

/* Gives the file's mapping a writepage for the case; restores its operations after. */
class WithWritepage {
public:
	explicit WithWritepage(struct address_space *mapping) : mapping_(mapping), saved_(mapping->a_ops)
	{
		ops_ = *saved_;
		ops_.writepage = fake_writepage;
		mapping_->a_ops = &ops_;
		writes = 0;
		writes_for = current;
	}
	~WithWritepage() { mapping_->a_ops = saved_; }
	WithWritepage(const WithWritepage &) = delete;
	WithWritepage &operator=(const WithWritepage &) = delete;

private:
	struct address_space *mapping_;
	const struct address_space_operations *saved_;
	struct address_space_operations ops_;
};

/* The caller acts as its node's reclaim thread, on a node whose flushers fall behind. */
class AsReclaimThread {
public:
	explicit AsReclaimThread(struct pglist_data *pgdat) : pgdat_(pgdat)
	{
		current->flags |= PF_RECLAIM_THREAD;
		had_dirty_ = test_and_set_bit(PGDAT_DIRTY, &pgdat_->flags);
	}
	~AsReclaimThread()
	{
		current->flags &= ~PF_RECLAIM_THREAD;
		if (!had_dirty_)
			clear_bit(PGDAT_DIRTY, &pgdat_->flags);
	}
	AsReclaimThread(const AsReclaimThread &) = delete;
	AsReclaimThread &operator=(const AsReclaimThread &) = delete;

private:
	struct pglist_data *pgdat_;
	bool had_dirty_;
};

void clean_pages_freed_dirty_kept(struct ktest *t)
{
	OnThisCpu pin;
	File f(t);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, fill_clean(f, 4));
	struct scan_control sc = direct_request();

	/* Clean and unreferenced: freed, gone from the cache. */
	struct page *page = isolate_cached(t, f, 0);
	KTEST_ASSERT(t, page);
	const long file_pages = ktest_pc::file_pages_now();
	Outcome o = decide(page, sc);
	KTEST_EXPECT_EQ(t, o.freed, 1UL);
	KTEST_EXPECT(t, !f.cached(0));
	KTEST_EXPECT_EQ(t, ktest_pc::file_pages_now(), file_pages - 1);

	/* A reference besides the cache's and the isolation's (a lookup): the freeze fails, it stays. */
	page = isolate_cached(t, f, 1);
	KTEST_ASSERT(t, page);
	get_page(page);
	o = decide(page, sc);
	KTEST_EXPECT_EQ(t, o.freed, 0UL);
	KTEST_EXPECT(t, f.cached(1));
	KTEST_EXPECT(t, on_list(page, LRU_INACTIVE_FILE));
	put_page(page);

	/* Dirty, met by direct reclaim: never written, marked for immediate reclaim instead. */
	const char byte = 1;
	KTEST_ASSERT(t, f.write_at(2 * P, &byte, 1) == 1);
	WithWritepage w(f.mapping());
	page = isolate_cached(t, f, 2);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, PageDirty(page));
	const unsigned long immediate = ktest_pc::node_state_now(NR_VMSCAN_IMMEDIATE);
	o = decide(page, sc);
	KTEST_EXPECT_EQ(t, o.freed, 0UL);
	KTEST_EXPECT_EQ(t, writes, 0);
	KTEST_EXPECT(t, PageReclaim(page));
	KTEST_EXPECT(t, PageDirty(page));
	KTEST_EXPECT_EQ(t, o.dirty, 1UL);
	KTEST_EXPECT_EQ(t, o.unqueued, 1UL);
	KTEST_EXPECT_EQ(t, (unsigned long)ktest_pc::node_state_now(NR_VMSCAN_IMMEDIATE), immediate + 1);
	ClearPageReclaim(page);

	/* Forced reclaim keeps a dirty page but frees a referenced clean one. */
	page = isolate_cached(t, f, 2);
	KTEST_ASSERT(t, page);
	o = decide(page, sc, true);
	KTEST_EXPECT_EQ(t, o.freed, 0UL);
	KTEST_EXPECT(t, f.cached(2));
	ClearPageReclaim(page);
	page = isolate_cached(t, f, 3);
	KTEST_ASSERT(t, page);
	SetPageReferenced(page);
	o = decide(page, sc, true);
	KTEST_EXPECT_EQ(t, o.freed, 1UL);
	KTEST_EXPECT(t, !f.cached(3));

	/* Under writeback: kept and marked so that the end of writeback rotates it for reclaim. */
	page = isolate_cached(t, f, 1);
	KTEST_ASSERT(t, page);
	SetPageWriteback(page);
	o = decide(page, sc);
	KTEST_EXPECT_EQ(t, o.freed, 0UL);
	KTEST_EXPECT_EQ(t, o.writeback, 1UL);
	KTEST_EXPECT(t, PageReclaim(page));
	ClearPageReclaim(page);
	ClearPageWriteback(page);
	KTEST_ASSERT(t, f.set_size(0) == 0);
}

void reclaim_thread_writes_dirty_pages(struct ktest *t)
{
	OnThisCpu pin;
	File f(t);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, fill_clean(f, 3));
	const char byte = 1;
	for (int i = 0; i < 3; i++)
		KTEST_ASSERT(t, f.write_at(i * P, &byte, 1) == 1);
	struct scan_control sc = direct_request();
	WithWritepage w(f.mapping());
	struct page *page = f.get(0);
	KTEST_ASSERT(t, page);
	struct pglist_data *pgdat = page_pgdat(page);
	put_page(page);
	AsReclaimThread kswapd(pgdat);

	/* Written synchronously and clean after: freed in the same pass. */
	write_mode = Write::SYNC;
	const unsigned long written = ktest_pc::node_state_now(NR_VMSCAN_WRITE);
	page = isolate_cached(t, f, 0, false);
	KTEST_ASSERT(t, page);
	Outcome o = decide(page, sc);
	KTEST_EXPECT_EQ(t, writes, 1);
	KTEST_EXPECT_EQ(t, o.freed, 1UL);
	KTEST_EXPECT(t, !f.cached(0));
	KTEST_EXPECT_EQ(t, (unsigned long)ktest_pc::node_state_now(NR_VMSCAN_WRITE), written + 1);

	/* The file system asks to keep it active: activated, not marked for reclaim. */
	write_mode = Write::ACTIVATE;
	const unsigned long activated = event(PGACTIVATE);
	page = isolate_cached(t, f, 1, false);
	KTEST_ASSERT(t, page);
	o = decide(page, sc);
	KTEST_EXPECT_EQ(t, o.freed, 0UL);
	KTEST_EXPECT(t, PageActive(page));
	KTEST_EXPECT(t, !PageReclaim(page));
	KTEST_EXPECT(t, on_list(page, LRU_ACTIVE_FILE));
	KTEST_EXPECT_EQ(t, event(PGACTIVATE), activated + 1);

	/* A failed write is recorded on the mapping for the next fsync. */
	write_mode = Write::FAIL;
	clear_bit(AS_EIO, &f.mapping()->flags);
	page = isolate_cached(t, f, 2, false);
	KTEST_ASSERT(t, page);
	o = decide(page, sc);
	KTEST_EXPECT(t, test_bit(AS_EIO, &f.mapping()->flags));
	clear_bit(AS_EIO, &f.mapping()->flags);

	/* Without may_writepage even the reclaim thread keeps dirty pages. */
	KTEST_ASSERT(t, f.write_at(1 * P, &byte, 1) == 1);
	page = isolate_cached(t, f, 1, false);
	KTEST_ASSERT(t, page);
	ClearPageActive(page);
	writes = 0;
	sc.may_writepage = 0;
	o = decide(page, sc);
	KTEST_EXPECT_EQ(t, writes, 0);
	KTEST_EXPECT_EQ(t, o.freed, 0UL);
	KTEST_EXPECT(t, f.cached(1));
	KTEST_ASSERT(t, f.set_size(0) == 0);
}

void mapped_pages_unmapped(struct ktest *t)
{
	OnThisCpu pin;
	File f(t);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, fill_clean(f, 1));
	ktest_mm::Space space;
	KTEST_ASSERT(t, space.ok());
	unsigned long a = vm_mmap(f.file(), 0, P, PROT_READ, MAP_SHARED, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a));
	char c = 1;
	KTEST_ASSERT(t, get_user(c, (const char __user *)a) == 0);
	/* The file reads as zeroes. */
	KTEST_EXPECT_EQ(t, c, 0);

	struct page *page = f.get(0);
	KTEST_ASSERT(t, page);
	put_page(page);
	KTEST_EXPECT(t, page_mapped(page));
	ClearPageReferenced(page);

	/* Not allowed to unmap: kept. */
	struct scan_control sc = direct_request();
	sc.may_unmap = 0;
	KTEST_ASSERT(t, isolate_cached(t, f, 0));
	Outcome o = decide(page, sc);
	KTEST_EXPECT_EQ(t, o.freed, 0UL);
	KTEST_EXPECT(t, page_mapped(page));

	/* Touched once through its mapping: kept one more round, with PG_referenced. */
	sc.may_unmap = 1;
	KTEST_ASSERT(t, isolate_cached(t, f, 0));
	o = decide(page, sc);
	KTEST_EXPECT_EQ(t, o.freed, 0UL);
	KTEST_EXPECT(t, page_mapped(page));
	KTEST_EXPECT(t, PageReferenced(page));

	/* Not touched since: unmapped and freed; the next access faults a new page in. */
	KTEST_ASSERT(t, isolate_cached(t, f, 0));
	o = decide(page, sc);
	KTEST_EXPECT_EQ(t, o.freed, 1UL);
	KTEST_EXPECT(t, !f.cached(0));
	c = 1;
	KTEST_EXPECT_EQ(t, get_user(c, (const char __user *)a), 0);
	KTEST_EXPECT_EQ(t, c, 0);
	KTEST_EXPECT(t, f.cached(0));
	KTEST_EXPECT_EQ(t, vm_munmap(a, P), 0);
	KTEST_ASSERT(t, f.set_size(0) == 0);
}

void active_pages_aged(struct ktest *t)
{
	OnThisCpu pin;
	File f(t);
	KTEST_ASSERT(t, f.ok());
	constexpr unsigned long N = 8;
	KTEST_ASSERT(t, fill_clean(f, N));
	for (unsigned long i = 0; i < N; i++) {
		struct page *page = f.get(i);
		KTEST_ASSERT(t, page);
		/* The second access activates. */
		mark_page_accessed(page);
		mark_page_accessed(page);
		put_page(page);
	}
	lru_add_drain();
	struct page *page = f.get(0);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, on_list(page, LRU_ACTIVE_FILE));

	struct pglist_data *pgdat = page_pgdat(page);
	struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);
	struct scan_control sc = direct_request();
	const unsigned long refill = event(PGREFILL), deactivated = event(PGDEACTIVATE);
	const unsigned long active = node_page_state_snapshot(pgdat, NR_ACTIVE_FILE);
	const unsigned long rotated = lruvec->reclaim_stat.recent_rotated[1];

	/* Nothing maps them: the whole active list goes inactive. */
	shrink_active_list(active + N, lruvec, &sc, LRU_ACTIVE_FILE);
	KTEST_EXPECT(t, on_list(page, LRU_INACTIVE_FILE));
	KTEST_EXPECT(t, !PageActive(page));
	KTEST_EXPECT(t, event(PGREFILL) >= refill + N);
	KTEST_EXPECT(t, event(PGDEACTIVATE) >= deactivated + N);
	KTEST_EXPECT_EQ(t, lruvec->reclaim_stat.recent_rotated[1], rotated);
	KTEST_EXPECT_EQ(t, node_page_state_snapshot(pgdat, NR_ISOLATED_FILE), 0UL);
	put_page(page);
	KTEST_ASSERT(t, f.set_size(0) == 0);
}

/*
 * While the system holds too many buffer heads, aging the active list
 * strips them from the pages it moves; below the limit they stay.
 */
void aging_strips_buffers_over_limit(struct ktest *t)
{
	OnThisCpu pin;
	File f(t);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, fill_clean(f, 2));
	struct page *pages[2];
	for (int i = 0; i < 2; i++) {
		pages[i] = f.get((pgoff_t)i);
		KTEST_ASSERT(t, pages[i]);
		lock_page(pages[i]);
		create_empty_buffers(pages[i], 1024, 1UL << BH_Uptodate);
		unlock_page(pages[i]);
		mark_page_accessed(pages[i]);
		mark_page_accessed(pages[i]);
	}
	lru_add_drain();
	struct pglist_data *pgdat = page_pgdat(pages[0]);
	struct lruvec *lruvec = mem_cgroup_page_lruvec(pages[0], pgdat);
	struct scan_control sc = direct_request();
	const int saved = buffer_heads_over_limit;

	for (int over = 0; over < 2; over++) {
		struct page *page = pages[over];
		KTEST_EXPECT(t, on_list(page, LRU_ACTIVE_FILE));
		WRITE_ONCE(buffer_heads_over_limit, over);
		shrink_active_list(node_page_state_snapshot(pgdat, NR_ACTIVE_FILE) + 2, lruvec, &sc, LRU_ACTIVE_FILE);
		WRITE_ONCE(buffer_heads_over_limit, saved);
		EXPECT_CASE(t, on_list(page, LRU_INACTIVE_FILE), over ? "over the limit" : "below the limit");
		EXPECT_CASE(t, PagePrivate(page) == !over, over ? "over the limit" : "below the limit");
		if (over == 0) {
			/* Active again for the second round. */
			mark_page_accessed(pages[1]);
			mark_page_accessed(pages[1]);
			lru_add_drain();
		}
	}
	for (struct page *page : pages) {
		lock_page(page);
		if (PagePrivate(page))
			try_to_free_buffers(page);
		unlock_page(page);
		put_page(page);
	}
	KTEST_ASSERT(t, f.set_size(0) == 0);
}

/*
 * Anonymous pages through the page-list decisions: given a slot, unmapped,
 * written and freed, their data read back on the next touch; kept in the
 * swap cache, dirty, when the write fails or someone else holds the page
 * (not written then); left alone by reclaim that may not start I/O; activated
 * when there is no swap space to give them.
 */
void anonymous_pages_swapped(struct ktest *t)
{
	OnThisCpu pin;
	struct Case {
		const char *what;
		bool swap_on;
		bool fail_io;
		bool extra_ref;
		gfp_t gfp;
		bool freed;
		bool mapped;	    /* still mapped after the pass */
		bool in_swap_cache; /* when not freed */
		bool dirty;	    /* when not freed */
		bool active;	    /* when not freed */
	};
	static const Case cases[] = {
		/* Still mapped: its dirty bit is in the page table yet. */
		{ "no swap space", false, false, false, GFP_KERNEL, false, true, false, false, true },
		{ "written and freed", true, false, false, GFP_KERNEL, true, false, false, false, false },
		/* Its only copy is in memory. */
		{ "write error", true, true, false, GFP_KERNEL, false, false, true, true, false },
		/* Not worth writing while someone else holds it. */
		{ "another reference", true, false, true, GFP_KERNEL, false, false, true, true, false },
		{ "no I/O", true, false, false, GFP_NOIO, false, true, false, false, false },
	};
	constexpr int N = sizeof(cases) / sizeof(cases[0]);
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	const unsigned long a = s.map(0, N * P, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a));

	auto run = [&](bool swap_on) {
		for (int i = 0; i < N; i++) {
			const Case &c = cases[i];
			if (c.swap_on != swap_on)
				continue;
			const unsigned long addr = a + i * P;
			const u8 value = (u8)(0x30 + i);
			EXPECT_CASE(t, ktest_mm::Space::poke(addr, value) == 0, c.what);
			lru_add_drain();
			struct page *page = ktest_mm::page_at(s.mm(), addr);
			EXPECT_CASE(t, page, c.what);
			if (!page)
				continue;
			const int err = isolate_lru_page(page);
			put_page(page);
			EXPECT_CASE(t, err == 0, c.what);
			if (err)
				continue;
			ClearPageActive(page);
			ClearPageReferenced(page);
			/* Forget the access of the write: the page is as unused as reclaim wants it. */
			unsigned long vm_flags;
			page_referenced(page, 0, nullptr, &vm_flags);
			if (c.extra_ref)
				get_page(page);

			struct scan_control sc = direct_request();
			sc.gfp_mask = c.gfp;
			WRITE_ONCE(ktest_swap::ram_fail_io, c.fail_io);
			const Outcome o = decide(page, sc);
			WRITE_ONCE(ktest_swap::ram_fail_io, false);
			EXPECT_CASE(t, o.freed == (c.freed ? 1UL : 0UL), c.what);
			/* Swap writes are not the flushers' business: not counted as dirty. */
			EXPECT_CASE(t, o.dirty == 0 && o.unqueued == 0, c.what);
			EXPECT_CASE(t, !!(s.pte_of(addr) & _PAGE_PRESENT) == c.mapped, c.what);
			if (!c.freed) {
				EXPECT_CASE(t, !!PageSwapCache(page) == c.in_swap_cache, c.what);
				EXPECT_CASE(t, !!PageDirty(page) == c.dirty, c.what);
				EXPECT_CASE(t, !!PageActive(page) == c.active, c.what);
				EXPECT_CASE(t, PageLRU(page), c.what);
			}
			if (c.extra_ref)
				put_page(page);
			EXPECT_CASE(t, ktest_mm::Space::peek(addr) == value, c.what);
		}
	};
	KTEST_EXPECT(t, get_nr_swap_pages() <= 0);
	run(false);
	{
		ktest_swap::Area area;
		KTEST_EXPECT(t, area.ok());
		if (area.ok())
			run(true);
	}
	KTEST_EXPECT_EQ(t, node_page_state_snapshot(NODE_DATA(numa_node_id()), NR_ISOLATED_ANON), 0UL);
}

/*
 * Shared-memory file pages handed to swap by reclaim: moved from the file
 * to the swap cache, written and freed, and read back from swap by the
 * file; activated while there is no swap space; kept by reclaim that may
 * not enter file systems.
 */
void shmem_pages_swapped(struct ktest *t)
{
	OnThisCpu pin;
	struct Case {
		const char *what;
		bool swap_on;
		gfp_t gfp;
		bool freed;
		bool active; /* when not freed */
	};
	static const Case cases[] = {
		{ "no swap space", false, GFP_KERNEL, false, true },
		{ "written and freed", true, GFP_KERNEL, true, false },
		{ "no file system calls", true, GFP_NOFS, false, false },
	};
	constexpr int N = sizeof(cases) / sizeof(cases[0]);
	struct file *file = shmem_file_setup("kt_vmscan_shm", N * P, 0);
	KTEST_ASSERT(t, !IS_ERR(file));
	struct address_space *mapping = file->f_mapping;

	auto run = [&](bool swap_on) {
		for (int i = 0; i < N; i++) {
			const Case &c = cases[i];
			if (c.swap_on != swap_on)
				continue;
			const u8 value = (u8)(0x50 + i);
			struct page *page = shmem_read_mapping_page(mapping, (pgoff_t)i);
			EXPECT_CASE(t, !IS_ERR(page), c.what);
			if (IS_ERR(page))
				continue;
			memset(page_address(page), value, P);
			set_page_dirty(page);
			lru_add_drain();
			const int err = isolate_lru_page(page);
			put_page(page);
			EXPECT_CASE(t, err == 0, c.what);
			if (err)
				continue;
			ClearPageActive(page);
			ClearPageReferenced(page);

			struct scan_control sc = direct_request();
			sc.gfp_mask = c.gfp;
			const Outcome o = decide(page, sc);
			EXPECT_CASE(t, o.freed == (c.freed ? 1UL : 0UL), c.what);
			struct page *cached = find_get_page(mapping, (pgoff_t)i);
			EXPECT_CASE(t, !cached == c.freed, c.what);
			if (cached) {
				EXPECT_CASE(t, cached == page && PageDirty(cached), c.what);
				EXPECT_CASE(t, !!PageActive(cached) == c.active, c.what);
				put_page(cached);
			}
			page = shmem_read_mapping_page(mapping, (pgoff_t)i);
			EXPECT_CASE(t, !IS_ERR(page), c.what);
			if (IS_ERR(page))
				continue;
			const u8 *data = static_cast<const u8 *>(page_address(page));
			EXPECT_CASE(t, data[0] == value && data[P - 1] == value, c.what);
			put_page(page);
		}
	};
	KTEST_EXPECT(t, get_nr_swap_pages() <= 0);
	run(false);
	{
		ktest_swap::Area area;
		KTEST_EXPECT(t, area.ok());
		if (area.ok())
			run(true);
		/* The area goes: its pages come back into the file first. */
		fput(file);
		flush_delayed_fput();
	}
}

/* Direct reclaim (as the allocator calls it) frees clean page cache, counted as scanned and stolen. */
void direct_reclaim_frees_cache(struct ktest *t)
{
	OnThisCpu pin;
	File f(t);
	KTEST_ASSERT(t, f.ok());
	constexpr unsigned long N = 256;
	KTEST_ASSERT(t, fill_clean(f, N));
	struct page *page = f.get(0);
	KTEST_ASSERT(t, page);
	const int nid = page_to_nid(page);
	put_page(page);

	const unsigned long scanned = event(PGSCAN_DIRECT), stolen = event(PGSTEAL_DIRECT);
	const unsigned long stalls = event(ALLOCSTALL_DMA) + event(ALLOCSTALL_DMA32) + event(ALLOCSTALL_NORMAL) +
				     event(ALLOCSTALL_MOVABLE);
	unsigned long reclaimed = 0;
	for (int i = 0; i < 1000 && cached_pages(f, N) == N; i++)
		reclaimed += try_to_free_pages(node_zonelist(nid, GFP_KERNEL), 0, GFP_KERNEL, nullptr);
	KTEST_EXPECT(t, cached_pages(f, N) < N);
	KTEST_EXPECT(t, reclaimed >= RECLAIM_BATCH);
	KTEST_EXPECT(t, event(PGSCAN_DIRECT) >= scanned + reclaimed);
	KTEST_EXPECT(t, event(PGSTEAL_DIRECT) >= stolen + reclaimed);
	KTEST_EXPECT(t, event(ALLOCSTALL_DMA) + event(ALLOCSTALL_DMA32) + event(ALLOCSTALL_NORMAL) +
				   event(ALLOCSTALL_MOVABLE) > stalls);
	KTEST_EXPECT_EQ(t, node_page_state_snapshot(NODE_DATA(nid), NR_ISOLATED_FILE), 0UL);
	KTEST_ASSERT(t, f.set_size(0) == 0);
}

/*
 * Reclaim of everything possible (for a hibernation image) covers every
 * zone: its stall is counted with the highest zone's, not past the stall
 * counters in the next event's.
 */
void all_memory_reclaim_counts_its_stall(struct ktest *t)
{
	OnThisCpu pin;
	File f(t);
	KTEST_ASSERT(t, f.ok());
	constexpr unsigned long N = 64;
	KTEST_ASSERT(t, fill_clean(f, N));

	const unsigned long movable = event(ALLOCSTALL_MOVABLE);
	const unsigned long skip_dma = event(PGSCAN_SKIP_DMA);
	const unsigned long reclaimed = shrink_all_memory(RECLAIM_BATCH);
	KTEST_EXPECT(t, reclaimed > 0);
	KTEST_EXPECT(t, event(ALLOCSTALL_MOVABLE) > movable);
	KTEST_EXPECT_EQ(t, event(PGSCAN_SKIP_DMA), skip_dma);
	KTEST_EXPECT(t, current->reclaim_state == nullptr);
	KTEST_ASSERT(t, f.set_size(0) == 0);
}

/* Node reclaim: what it refuses, and that it frees local page cache when it runs. */
void node_reclaim_rules(struct ktest *t)
{
	OnThisCpu pin;
	struct pglist_data *pgdat = NODE_DATA(numa_node_id());
	const int saved_mode = node_reclaim_mode;

	/* A task already reclaiming never recurses (checked before anything is scanned). */
	File f(t);
	KTEST_ASSERT(t, f.ok());
	const unsigned long n = pgdat->min_unmapped_pages + 2 * RECLAIM_BATCH;
	KTEST_ASSERT(t, fill_clean(f, n));
	node_reclaim_mode = RECLAIM_ZONE;

	struct Case {
		const char *what;
		gfp_t gfp;
		bool memalloc;
		bool locked;
		int expect;
	} cases[] = {
		{ "may not sleep", GFP_NOWAIT, false, false, NODE_RECLAIM_SKIPPED },
		{ "already reclaiming", GFP_KERNEL, true, false, NODE_RECLAIM_SKIPPED },
		{ "node reclaim running", GFP_KERNEL, false, true, NODE_RECLAIM_SKIPPED },
	};
	for (const Case &c : cases) {
		if (c.memalloc)
			current->flags |= PF_MEMALLOC;
		if (c.locked)
			set_bit(PGDAT_RECLAIM_LOCKED, &pgdat->flags);
		EXPECT_CASE(t, node_reclaim(pgdat, c.gfp, 0) == c.expect, c.what);
		if (c.locked)
			clear_bit(PGDAT_RECLAIM_LOCKED, &pgdat->flags);
		if (c.memalloc)
			current->flags &= ~PF_MEMALLOC;
		EXPECT_CASE(t, f.cached(n - 1), c.what);
	}

	/* A node with processors of its own is not reclaimed from elsewhere. */
	int other;
	for_each_node_state(other, N_MEMORY) {
		if (other == pgdat->node_id || !node_state(other, N_CPU))
			continue;
		KTEST_EXPECT_EQ(t, node_reclaim(NODE_DATA(other), GFP_KERNEL, 0), NODE_RECLAIM_SKIPPED);
	}

	/* Without the write bit a dirty page stays. */
	const char byte = 1;
	KTEST_ASSERT(t, f.write_at(0, &byte, 1) == 1);

	/* It runs: clean local cache goes, and the lock bit is left clear. */
	const unsigned long before = cached_pages(f, n);
	int ret = NODE_RECLAIM_SKIPPED;
	for (int i = 0; i < 100 && cached_pages(f, n) == before; i++)
		ret = node_reclaim(pgdat, GFP_KERNEL, 0);
	KTEST_EXPECT(t, cached_pages(f, n) < before);
	KTEST_EXPECT(t, ret == 0 || ret == 1);
	KTEST_EXPECT(t, !test_bit(PGDAT_RECLAIM_LOCKED, &pgdat->flags));
	KTEST_EXPECT(t, f.cached(0));

	/* Too little cache on the node: nothing to do. */
	KTEST_ASSERT(t, f.set_size(0) == 0);
	const unsigned long saved_min = pgdat->min_unmapped_pages, saved_slab = pgdat->min_slab_pages;
	pgdat->min_unmapped_pages = ~0UL;
	pgdat->min_slab_pages = ~0UL;
	KTEST_EXPECT_EQ(t, node_reclaim(pgdat, GFP_KERNEL, 0), NODE_RECLAIM_NO_CACHE);
	pgdat->min_unmapped_pages = saved_min;
	pgdat->min_slab_pages = saved_slab;
	node_reclaim_mode = saved_mode;
}

/* The reclaim threads exist, one per node with memory, asleep while memory is plentiful. */
void reclaim_threads_sleep(struct ktest *t)
{
	int nid;
	for_each_node_state(nid, N_MEMORY) {
		struct pglist_data *pgdat = NODE_DATA(nid);
		struct task_struct *k = pgdat->kswapd;

		KTEST_ASSERT(t, k);
		char name[TASK_COMM_LEN];
		snprintf(name, sizeof(name), "kswapd%d", nid);
		KTEST_EXPECT_STREQ(t, k->comm, name);
		/* Balanced zones: a wake-up is not even delivered. */
		const unsigned long runs = event(PAGEOUTRUN);
		for (int z = 0; z < MAX_NR_ZONES; z++)
			if (managed_zone(&pgdat->node_zones[z]))
				wakeup_kswapd(&pgdat->node_zones[z], 0, (enum zone_type)z);
		msleep(100);
		KTEST_EXPECT_EQ(t, event(PAGEOUTRUN), runs);
	}
}

/* Whether the node's reclaim thread sleeps on its queue. */
bool kswapd_asleep(struct pglist_data *pgdat)
{
	return waitqueue_active(&pgdat->kswapd_wait) && READ_ONCE(pgdat->kswapd->state) == TASK_INTERRUPTIBLE;
}

/* Waits (up to seconds) until cond holds. */
template <typename Cond>
bool wait_for(Cond cond, int seconds)
{
	for (int i = 0; i < seconds * 20; i++) {
		if (cond())
			return true;
		msleep(50);
	}
	return cond();
}

/*
 * Allocations that may not reclaim themselves run the node below its low
 * watermark: the reclaim thread wakes, frees page cache, and once the pages
 * are given back it sleeps again.
 */
void woken_below_low_watermark(struct ktest *t)
{
	if (!ktest_named("vmscan_pressure"))
		KTEST_SKIP(t, "runs the machine out of memory: its own boot");
	File f(t);
	KTEST_ASSERT(t, f.ok());
	constexpr unsigned long N = 4096;
	KTEST_ASSERT(t, fill_clean(f, N));
	struct pglist_data *pgdat = NODE_DATA(numa_node_id());
	KTEST_ASSERT(t, pgdat->kswapd);
	KTEST_EXPECT(t, wait_for([&] { return kswapd_asleep(pgdat); }, 10));

	const unsigned long runs = event(PAGEOUTRUN), stolen = event(PGSTEAL_KSWAPD);
	LIST_HEAD(held);
	unsigned long nr = 0;
	/* No direct reclaim: only the reclaim thread can free anything. */
	for (;;) {
		struct page *page = alloc_pages_node(pgdat->node_id, GFP_NOWAIT | __GFP_NOWARN | __GFP_THISNODE, 0);
		if (!page) {
			/* At the minimum watermark: give the thread a moment, then try again a little. */
			if (event(PGSTEAL_KSWAPD) > stolen && nr > 0)
				break;
			msleep(10);
			if (event(PAGEOUTRUN) > runs && event(PGSTEAL_KSWAPD) > stolen)
				break;
			continue;
		}
		list_add(&page->lru, &held);
		nr++;
	}
	KTEST_EXPECT(t, event(PAGEOUTRUN) > runs);
	KTEST_EXPECT(t, event(PGSTEAL_KSWAPD) > stolen);
	KTEST_EXPECT(t, cached_pages(f, N) < N);

	struct page *page, *next;
	list_for_each_entry_safe(page, next, &held, lru) {
		list_del(&page->lru);
		__free_page(page);
	}
	/* Balanced again: it goes back to sleep and stays there. */
	KTEST_EXPECT(t, wait_for([&] { return kswapd_asleep(pgdat); }, 20));
	const unsigned long settled = event(PAGEOUTRUN);
	msleep(500);
	KTEST_EXPECT_EQ(t, event(PAGEOUTRUN), settled);
	KTEST_EXPECT(t, kswapd_asleep(pgdat));
	KTEST_EXPECT(t, pgdat->kswapd_failures < RECLAIM_RETRIES_MAX);
	KTEST_ASSERT(t, f.set_size(0) == 0);
}

/*
 * The scan targets of a vector of the case's own, with anon pages on each
 * anonymous list and file pages on each file list.
 */
void scan_targets(struct mem_cgroup *memcg, struct scan_control &sc, unsigned long anon, unsigned long file,
		  unsigned long nr[NR_LRU_LISTS])
{
	struct lruvec vec = {};
	unsigned long lru_pages = 0;

	for (struct list_head &l : vec.lists)
		INIT_LIST_HEAD(&l);
	vec.pgdat = NODE_DATA(numa_node_id());
	vec.lru_zone_size[0][LRU_INACTIVE_ANON] = vec.lru_zone_size[0][LRU_ACTIVE_ANON] = (long)anon;
	vec.lru_zone_size[0][LRU_INACTIVE_FILE] = vec.lru_zone_size[0][LRU_ACTIVE_FILE] = (long)file;
	for (int l = 0; l < NR_LRU_LISTS; l++)
		nr[l] = 0;
	get_scan_count(&vec, memcg, &sc, nr, &lru_pages);
}

/*
 * Where reclaim looks for pages: never at anonymous ones without swap
 * space or leave to swap, nor in a group whose swappiness is 0; both kinds
 * alike at priority 0 when swapping is allowed at all.
 */
void scan_balance(struct ktest *t)
{
	OnThisCpu pin;
	constexpr unsigned long N = 4096;
	struct Case {
		const char *what;
		bool swap_on;
		bool group_target;
		int swappiness; /* the group's own */
		int priority;
		bool may_swap;
		unsigned long file; /* pages on each file list */
		bool anon_scanned;
		bool equal; /* every list scanned whole */
	};
	static const Case cases[] = {
		{ "no swap space", false, true, 60, RECLAIM_PRIORITY_DEFAULT, true, 0, false, false },
		{ "no swap space, priority 0", false, false, 60, 0, true, 0, false, false },
		/* N >> 6 pages to share out: the anonymous lists get 60 parts in 201. */
		{ "group, swappiness 60", true, true, 60, 6, true, 0, true, false },
		{ "group, swappiness 0", true, true, 0, 6, true, 0, false, false },
		{ "group, swappiness 0, priority 0", true, true, 0, 0, true, N, false, false },
		{ "may not swap", true, true, 60, RECLAIM_PRIORITY_DEFAULT, false, 0, false, false },
		{ "priority 0", true, false, 60, 0, true, N, true, true },
		/* Global reclaim reads the group's swappiness too: not both kinds alike. */
		{ "global, swappiness 0, priority 0", true, false, 0, 0, true, 0, false, false },
	};
	ktest_memcg::LegacyGroup g("kt_vmscan");
	if (!g.ok())
		KTEST_SKIP(t, "the memory controller is in use on the default hierarchy");
	struct mem_cgroup *memcg = g.memcg();
	const int saved = memcg->swappiness;

	auto run = [&](bool on) {
		for (const Case &c : cases) {
			if (c.swap_on != on)
				continue;
			struct scan_control sc = direct_request();
			unsigned long nr[NR_LRU_LISTS];

			sc.target_mem_cgroup = c.group_target ? memcg : nullptr;
			sc.priority = c.priority;
			sc.may_swap = c.may_swap;
			memcg->swappiness = c.swappiness;
			scan_targets(memcg, sc, N, c.file, nr);
			const unsigned long anon = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
			EXPECT_CASE(t, (anon != 0) == c.anon_scanned, c.what);
			if (c.equal)
				EXPECT_CASE(t, nr[LRU_INACTIVE_ANON] == N && nr[LRU_ACTIVE_FILE] == N, c.what);
		}
		/* The anonymous active list is aged only while there is swap to move its pages to. */
		struct lruvec vec = {};
		vec.lru_zone_size[0][LRU_ACTIVE_ANON] = (long)N;
		struct scan_control sc = direct_request();
		EXPECT_CASE(t, inactive_list_is_low(&vec, false, &sc) == on, on ? "aging with swap" : "aging without swap");
	};
	KTEST_EXPECT(t, get_nr_swap_pages() <= 0);
	run(false);
	{
		ktest_swap::Area area;
		KTEST_EXPECT(t, area.ok());
		if (area.ok())
			run(true);
	}
	memcg->swappiness = saved;
}

struct WritebackEnd {
	struct page *page;
	struct completion done;
};

int end_writeback_later(void *data)
{
	auto *w = static_cast<WritebackEnd *>(data);

	msleep(50);
	end_page_writeback(w->page);
	complete(&w->done);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/*
 * A group of the version-1 hierarchy cannot throttle on its own dirty
 * pages: its reclaim waits for a page met under writeback a second time,
 * then frees it, instead of running out of pages to reclaim.
 */
void legacy_group_waits_for_writeback(struct ktest *t)
{
	OnThisCpu pin;
	ktest_memcg::LegacyGroup g("kt_vmscan");
	if (!g.ok())
		KTEST_SKIP(t, "the memory controller is in use on the default hierarchy");
	File f(t);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, fill_clean(f, 1));
	struct page *page = isolate_cached(t, f, 0, false);
	KTEST_ASSERT(t, page);
	lock_page(page);
	set_page_writeback(page);
	unlock_page(page);
	/* Met under writeback once already. */
	SetPageReclaim(page);

	struct scan_control sc = direct_request();
	sc.target_mem_cgroup = g.memcg();
	WritebackEnd w = { page, {} };
	init_completion(&w.done);
	struct task_struct *k = kthread_run(end_writeback_later, &w, "kt_wbend");
	KTEST_ASSERT(t, !IS_ERR(k));
	Outcome o = decide(page, sc);
	wait_for_completion(&w.done);
	kthread_stop(k);
	KTEST_EXPECT_EQ(t, o.freed, 1UL);
	KTEST_EXPECT_EQ(t, o.writeback, 0UL);
	KTEST_EXPECT(t, !f.cached(0));
	KTEST_ASSERT(t, f.set_size(0) == 0);
}

/*
 * A wake-up that comes after the reclaim thread's short sleep has run out,
 * but before the thread runs again, is not lost: the thread sees the
 * request left for it and balances for it instead of sleeping on. The
 * thread is held off its processor by this task at a real-time priority;
 * the request is for an order its lowest zone is short of (the zone's
 * high watermark raised to just below its free pages), while the zone is
 * balanced for the order the thread last balanced.
 */
void late_wakeup_is_not_lost(struct ktest *t)
{
	OnThisCpu pin;
	struct pglist_data *pgdat = NODE_DATA(numa_node_id());
	struct task_struct *k = pgdat->kswapd;
	KTEST_ASSERT(t, k);
	struct zone *zone = nullptr;
	for (int z = 0; z < MAX_NR_ZONES && !zone; z++)
		if (managed_zone(&pgdat->node_zones[z]))
			zone = &pgdat->node_zones[z];
	KTEST_ASSERT(t, zone);
	constexpr int ORDER = 6;
	KTEST_ASSERT(t, wait_for([&] { return kswapd_asleep(pgdat); }, 10));
	KTEST_ASSERT(t, set_cpus_allowed_ptr(k, cpumask_of(raw_smp_processor_id())) == 0);

	/* A direct wake-up: one balancing run (nothing to do), then the short sleep. */
	unsigned long runs = event(PAGEOUTRUN);
	wake_up_interruptible(&pgdat->kswapd_wait);
	KTEST_EXPECT(t, wait_for([&] { return event(PAGEOUTRUN) > runs && kswapd_asleep(pgdat); }, 5));
	const unsigned long slept = jiffies;
	runs = event(PAGEOUTRUN);

	const unsigned long saved_high = zone->watermark[WMARK_HIGH];
	struct sched_param fifo = { .sched_priority = 10 }, normal = { .sched_priority = 0 };
	KTEST_ASSERT(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &fifo) == 0);
	while (time_before_eq(jiffies, slept + HZ / 10 + 2))
		cpu_relax();
	const long free = (long)zone_page_state_snapshot(zone, NR_FREE_PAGES) - (long)zone->nr_reserved_highatomic;
	if (free > (2L << ORDER)) {
		zone->watermark[WMARK_HIGH] = (unsigned long)(free - (1L << (ORDER - 1)));
		wakeup_kswapd(zone, ORDER, (enum zone_type)zone_idx(zone));
	}
	sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
	KTEST_ASSERT(t, free > (2L << ORDER));

	const bool balanced = wait_for([&] { return event(PAGEOUTRUN) > runs; }, 2);
	zone->watermark[WMARK_HIGH] = saved_high;
	set_cpus_allowed_ptr(k, cpumask_of_node(pgdat->node_id));
	KTEST_EXPECT(t, balanced);
	KTEST_EXPECT(t, wait_for([&] { return kswapd_asleep(pgdat); }, 20));
}

/*
 * A node whose lowest zone holds no managed pages (every node but the first
 * on a machine of several): its idle reclaim thread takes the long sleep.
 * The empty request the thread leaves behind (order 0, zone 0) has no
 * eligible zone there; read as a late waker's request it kept the thread
 * from sleeping, so it balanced in vain every tenth of a second until the
 * failures made the node hopeless, and wakers no longer woke it.
 */
void idle_thread_of_node_without_low_zone_sleeps(struct ktest *t)
{
	auto without_low_zone = [](int nid) {
		struct pglist_data *pgdat = NODE_DATA(nid);
		return !managed_zone(&pgdat->node_zones[0]) && pgdat->kswapd;
	};
	int nid;
	bool any = false;

	for_each_node_state(nid, N_MEMORY)
		any |= without_low_zone(nid);
	if (!any)
		KTEST_SKIP(t, "every node with memory has a managed lowest zone");

	/*
	 * From no failures (an earlier test may have left some), about twenty
	 * short sleeps: time enough for vain runs to make the node hopeless.
	 */
	for_each_node_state(nid, N_MEMORY)
		if (without_low_zone(nid))
			WRITE_ONCE(NODE_DATA(nid)->kswapd_failures, 0);
	msleep(2000);
	for_each_node_state(nid, N_MEMORY) {
		if (!without_low_zone(nid))
			continue;
		KTEST_EXPECT_EQ(t, READ_ONCE(NODE_DATA(nid)->kswapd_failures), 0);
		KTEST_EXPECT(t, kswapd_asleep(NODE_DATA(nid)));
	}
}

/*
 * Direct reclaim of clean page cache: pages freed per second by
 * try_to_free_pages, beside the floor of dropping the same number of pages
 * by truncation in the same boot.
 */
void bench_direct_reclaim(const struct kbench *b)
{
	constexpr unsigned long N = 8192; /* 32 MiB */
	struct ktest t = {};
	File f(&t);
	if (!f.ok() || !fill_clean(f, N))
		return;
	u64 start = kbench_clock_ns();
	f.set_size(0);
	const u64 floor_ns = kbench_clock_ns() - start;

	if (!fill_clean(f, N))
		return;
	const int nid = numa_node_id();
	unsigned long reclaimed = 0;
	start = kbench_clock_ns();
	for (int i = 0; i < 100000 && cached_pages(f, 1) + f.cached(N / 2) + f.cached(N - 1); i++)
		reclaimed += try_to_free_pages(node_zonelist(nid, GFP_KERNEL), 0, GFP_KERNEL, nullptr);
	const u64 ns = kbench_clock_ns() - start;
	f.set_size(0);
	if (!ns || !floor_ns || !reclaimed)
		return;
	kbench_report(b, "pages/s direct reclaim", reclaimed * 1000000000ULL / ns);
	kbench_report(b, "ns/page direct reclaim", ns / reclaimed);
	kbench_report(b, "ns/page truncation floor", floor_ns / N);
	kbench_report(b, "reclaim/floor x100", ns * 100 * N / reclaimed / floor_ns);
}

} // namespace

KBENCH(vmscan_direct_reclaim, bench_direct_reclaim);

KTEST_SUITE(vmscan_pressure, KTEST_CASE(woken_below_low_watermark));

KTEST_SUITE(vmscan_nodes, KTEST_CASE(idle_thread_of_node_without_low_zone_sleeps));

KTEST_SUITE(vmscan, KTEST_CASE(isolate_and_put_back), KTEST_CASE(isolation_modes),
	    KTEST_CASE(clean_pages_freed_dirty_kept), KTEST_CASE(reclaim_thread_writes_dirty_pages),
	    KTEST_CASE(mapped_pages_unmapped), KTEST_CASE(active_pages_aged), KTEST_CASE(direct_reclaim_frees_cache),
	    KTEST_CASE(node_reclaim_rules), KTEST_CASE(reclaim_threads_sleep),
	    KTEST_CASE(scan_balance), KTEST_CASE(legacy_group_waits_for_writeback),
	    KTEST_CASE(aging_strips_buffers_over_limit),
	    KTEST_CASE(anonymous_pages_swapped), KTEST_CASE(shmem_pages_swapped),
	    KTEST_CASE(all_memory_reclaim_counts_its_stall), KTEST_CASE(late_wakeup_is_not_lost));
