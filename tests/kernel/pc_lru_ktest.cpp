/*
 * The LRU lists' batches: pages reach their list only when a batch fills
 * or is drained; the second access activates; rotation and deactivation
 * move pages as their state says; the last reference takes a page off its
 * list; shadow entries measure refault distances on the eviction clock.
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/gfp.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mm_inline.h>
#include <varno/mm_space.h>
#include <varno/pagemap.h>
#include <varno/pagevec.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/swap.h>
#include <varno/topology.h>
#include <varno/vmstat.h>

namespace {

/* Keeps the case on one processor (its batches are that processor's). */
class OnThisCpu {
public:
	OnThisCpu() { set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id())); }
	~OnThisCpu() { set_cpus_allowed_ptr(current, cpu_possible_mask); }
	OnThisCpu(const OnThisCpu &) = delete;
	OnThisCpu &operator=(const OnThisCpu &) = delete;
};

/* A set of file pages (not swap-backed) of the test's own, released at the end. */
template <int N>
struct Pages {
	struct page *p[N] = {};
	int n = 0;

	Pages()
	{
		for (n = 0; n < N; n++) {
			p[n] = alloc_page(GFP_KERNEL);
			if (!p[n])
				break;
		}
	}
	~Pages()
	{
		for (int i = 0; i < n; i++)
			put_page(p[i]);
		lru_add_drain();
	}
	Pages(const Pages &) = delete;
	Pages &operator=(const Pages &) = delete;
	bool ok() const { return n == N; }
};

/* Whether page sits on list lru of its node (under the LRU lock). */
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

/* Position of page from the head (0) or tail (0) of list lru; -1 when absent. */
int position(struct page *page, enum lru_list lru, bool from_tail)
{
	struct pglist_data *pgdat = page_pgdat(page);
	struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);
	int i = 0, at = -1;
	struct list_head *pos;

	spin_lock_irq(&pgdat->lru_lock);
	if (from_tail) {
		for (pos = lruvec->lists[lru].prev; pos != &lruvec->lists[lru]; pos = pos->prev, i++)
			if (pos == &page->lru) {
				at = i;
				break;
			}
	} else {
		for (pos = lruvec->lists[lru].next; pos != &lruvec->lists[lru]; pos = pos->next, i++)
			if (pos == &page->lru) {
				at = i;
				break;
			}
	}
	spin_unlock_irq(&pgdat->lru_lock);
	return at;
}

unsigned long events(enum vm_event_item item)
{
	unsigned long all[NR_VM_EVENT_ITEMS];
	all_vm_events(all);
	return all[item];
}

/* 13 adds stay in the batch; the 14th carries all 14 onto the inactive file list. */
void batch_fills_before_the_list(struct ktest *t)
{
	OnThisCpu pin;
	Pages<PAGEVEC_SIZE> pages;
	KTEST_ASSERT(t, pages.ok());
	lru_add_drain();

	const unsigned long before = node_page_state_snapshot(page_pgdat(pages.p[0]), NR_INACTIVE_FILE);
	for (int i = 0; i < PAGEVEC_SIZE - 1; i++)
		lru_cache_add_file(pages.p[i]);
	int listed = 0;
	for (int i = 0; i < PAGEVEC_SIZE - 1; i++)
		listed += PageLRU(pages.p[i]);
	KTEST_EXPECT_EQ(t, listed, 0);
	/* The batch holds a reference on each. */
	KTEST_EXPECT_EQ(t, page_count(pages.p[0]), 2);

	lru_cache_add_file(pages.p[PAGEVEC_SIZE - 1]);
	listed = 0;
	for (int i = 0; i < PAGEVEC_SIZE; i++)
		listed += PageLRU(pages.p[i]) && on_list(pages.p[i], LRU_INACTIVE_FILE);
	KTEST_EXPECT_EQ(t, listed, PAGEVEC_SIZE);
	KTEST_EXPECT_EQ(t, page_count(pages.p[0]), 1);
	KTEST_EXPECT_EQ(t, node_page_state_snapshot(page_pgdat(pages.p[0]), NR_INACTIVE_FILE), before + PAGEVEC_SIZE);
}

/* The first access marks, the second activates: on the list, and while still in the add batch. */
void second_access_activates(struct ktest *t)
{
	OnThisCpu pin;
	Pages<2> pages;
	KTEST_ASSERT(t, pages.ok());
	struct page *listed = pages.p[0], *batched = pages.p[1];

	lru_cache_add_file(listed);
	lru_add_drain();
	KTEST_ASSERT(t, on_list(listed, LRU_INACTIVE_FILE));

	mark_page_accessed(listed);
	KTEST_EXPECT(t, PageReferenced(listed));
	KTEST_EXPECT(t, !PageActive(listed));
	const unsigned long activations = events(PGACTIVATE);
	mark_page_accessed(listed);
	KTEST_EXPECT(t, !PageReferenced(listed));
	lru_add_drain();
	KTEST_EXPECT(t, PageActive(listed));
	KTEST_EXPECT(t, on_list(listed, LRU_ACTIVE_FILE));
	KTEST_EXPECT_EQ(t, events(PGACTIVATE), activations + 1);

	lru_cache_add_file(batched);
	mark_page_accessed(batched);
	mark_page_accessed(batched);
	KTEST_EXPECT(t, !PageLRU(batched));
	lru_add_drain();
	KTEST_EXPECT(t, on_list(batched, LRU_ACTIVE_FILE));
}

/* Rotation skips dirty and active pages; a clean inactive page goes to the tail. */
void rotation_and_deactivation(struct ktest *t)
{
	OnThisCpu pin;
	Pages<4> pages;
	KTEST_ASSERT(t, pages.ok());
	struct page *clean = pages.p[0], *dirty = pages.p[1], *active = pages.p[2], *failed = pages.p[3];

	for (int i = 0; i < 4; i++)
		lru_cache_add_file(pages.p[i]);
	lru_add_drain();
	SetPageDirty(dirty);
	activate_page(active);
	lru_add_drain();
	KTEST_ASSERT(t, on_list(active, LRU_ACTIVE_FILE));

	const unsigned long rotated = events(PGROTATED);
	rotate_reclaimable_page(dirty);
	rotate_reclaimable_page(active);
	lru_add_drain();
	KTEST_EXPECT_EQ(t, events(PGROTATED), rotated);
	KTEST_EXPECT(t, on_list(active, LRU_ACTIVE_FILE));

	rotate_reclaimable_page(clean);
	lru_add_drain();
	KTEST_EXPECT_EQ(t, events(PGROTATED), rotated + 1);
	KTEST_EXPECT_EQ(t, position(clean, LRU_INACTIVE_FILE, true), 0);

	/* Deactivation of an active page: to the inactive head, unreferenced. */
	SetPageReferenced(active);
	deactivate_page(active);
	lru_add_drain();
	KTEST_EXPECT(t, !PageActive(active));
	KTEST_EXPECT(t, !PageReferenced(active));
	KTEST_EXPECT_EQ(t, position(active, LRU_INACTIVE_FILE, false), 0);

	/* A page invalidation could not drop: clean to the tail; dirty to the head, marked for reclaim. */
	deactivate_file_page(failed);
	lru_add_drain();
	KTEST_EXPECT_EQ(t, position(failed, LRU_INACTIVE_FILE, true), 0);
	KTEST_EXPECT(t, !PageReclaim(failed));
	deactivate_file_page(dirty);
	lru_add_drain();
	KTEST_EXPECT_EQ(t, position(dirty, LRU_INACTIVE_FILE, false), 0);
	KTEST_EXPECT(t, PageReclaim(dirty));
	ClearPageReclaim(dirty);
	ClearPageDirty(dirty);
}

/* The last reference takes pages off their lists and frees them; counters come back. */
void release_takes_pages_off_their_lists(struct ktest *t)
{
	OnThisCpu pin;
	constexpr int N = 100;
	static struct page *pages[N];
	struct pglist_data *pgdat = nullptr;

	lru_add_drain();
	unsigned long inactive = 0, active = 0;
	int n;
	for (n = 0; n < N; n++) {
		pages[n] = alloc_page(GFP_KERNEL);
		if (!pages[n])
			break;
		if (!pgdat) {
			pgdat = page_pgdat(pages[n]);
			inactive = node_page_state_snapshot(pgdat, NR_INACTIVE_FILE);
			active = node_page_state_snapshot(pgdat, NR_ACTIVE_FILE);
		}
		if (n % 3 == 0)
			SetPageActive(pages[n]);
		lru_cache_add(pages[n]);
	}
	KTEST_ASSERT(t, n == N);
	lru_add_drain();
	int listed = 0;
	for (int i = 0; i < N; i++)
		listed += PageLRU(pages[i]);
	KTEST_EXPECT_EQ(t, listed, N);

	release_pages(pages, N, false);
	KTEST_EXPECT_EQ(t, node_page_state_snapshot(pgdat, NR_INACTIVE_FILE), inactive);
	KTEST_EXPECT_EQ(t, node_page_state_snapshot(pgdat, NR_ACTIVE_FILE), active);

	/* put_page of a listed page does the same for one. */
	struct page *one = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, one);
	lru_cache_add_file(one);
	lru_add_drain();
	KTEST_EXPECT_EQ(t, node_page_state_snapshot(page_pgdat(one), NR_INACTIVE_FILE), inactive + 1);
	put_page(one);
	KTEST_EXPECT_EQ(t, node_page_state_snapshot(pgdat, NR_INACTIVE_FILE), inactive);
}

/* Pages of a locked area go to the unevictable list at once, counted as mlocked. */
void locked_area_pages_are_unevictable(struct ktest *t)
{
	OnThisCpu pin;
	Pages<2> pages;
	KTEST_ASSERT(t, pages.ok());
	struct vm_area_struct locked = {}, plain = {};
	locked.vm_flags = VM_LOCKED | VM_READ | VM_WRITE;
	plain.vm_flags = VM_READ | VM_WRITE;

	const unsigned long mlocked = zone_page_state_snapshot(page_zone(pages.p[0]), NR_MLOCK);
	lru_cache_add_active_or_unevictable(pages.p[0], &locked);
	KTEST_EXPECT(t, PageUnevictable(pages.p[0]) && PageMlocked(pages.p[0]));
	KTEST_EXPECT(t, on_list(pages.p[0], LRU_UNEVICTABLE));
	KTEST_EXPECT_EQ(t, zone_page_state_snapshot(page_zone(pages.p[0]), NR_MLOCK), mlocked + 1);

	SetPageSwapBacked(pages.p[1]);
	lru_cache_add_active_or_unevictable(pages.p[1], &plain);
	lru_add_drain();
	KTEST_EXPECT(t, on_list(pages.p[1], LRU_ACTIVE_ANON));

	/* Released, they leave their lists; the mlock count is the unlocking code's to return. */
	TestClearPageMlocked(pages.p[0]);
	mod_zone_page_state(page_zone(pages.p[0]), NR_MLOCK, -1);
	/* Off its list before it stops being an anonymous page, or the anonymous list's size would keep it. */
	KTEST_EXPECT_EQ(t, isolate_lru_page(pages.p[1]), 0);
	ClearPageSwapBacked(pages.p[1]);
	put_page(pages.p[1]);
}

/* A page held unevictable by its locked mapping goes back to its list once the mapping is unlocked. */
void unlocked_mapping_rescues_its_pages(struct ktest *t)
{
	OnThisCpu pin;
	Pages<1> pages;
	KTEST_ASSERT(t, pages.ok());
	struct page *page = pages.p[0];
	static struct address_space mapping;

	mapping_set_unevictable(&mapping);
	page->mapping = &mapping;
	add_page_to_unevictable_list(page);
	KTEST_EXPECT(t, !page_evictable(page));
	check_move_unevictable_pages(&page, 1);
	KTEST_EXPECT(t, on_list(page, LRU_UNEVICTABLE));

	mapping_clear_unevictable(&mapping);
	check_move_unevictable_pages(&page, 1);
	KTEST_EXPECT(t, !PageUnevictable(page));
	KTEST_EXPECT(t, on_list(page, LRU_INACTIVE_FILE));
	page->mapping = nullptr;
}

/* A batch's exceptional entries drop out, the pages keep their order. */
void exceptionals_leave_a_batch(struct ktest *t)
{
	struct pagevec pvec;
	struct page *a = (struct page *)0x1000, *b = (struct page *)0x2000;

	pagevec_init(&pvec, 0);
	pagevec_add(&pvec, (struct page *)(0x40UL | RADIX_TREE_EXCEPTIONAL_ENTRY));
	pagevec_add(&pvec, a);
	pagevec_add(&pvec, (struct page *)(0x80UL | RADIX_TREE_EXCEPTIONAL_ENTRY));
	pagevec_add(&pvec, b);
	pagevec_remove_exceptionals(&pvec);
	KTEST_EXPECT_EQ(t, pagevec_count(&pvec), 2u);
	KTEST_EXPECT(t, pvec.pages[0] == a && pvec.pages[1] == b);
}


/*
 * lru_add_drain_all() empties another processor's add batch from here,
 * including a page whose only reference left is the batch's: that one is
 * added and freed, and the list's size comes back.
 */
void drain_all_empties_other_processors(struct ktest *t)
{
	const int first = (int)cpumask_first(cpu_online_mask);
	int other = (int)cpumask_next(first, cpu_online_mask);
	if (other >= (int)nr_cpu_ids)
		other = first;
	struct Affinity {
		~Affinity() { set_cpus_allowed_ptr(current, cpu_possible_mask); }
	} restore;

	KTEST_ASSERT(t, set_cpus_allowed_ptr(current, cpumask_of(first)) == 0);
	Pages<1> kept;
	struct page *freed = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, kept.ok() && freed);
	struct pglist_data *pgdat = page_pgdat(kept.p[0]);
	lru_add_drain_all();
	const unsigned long before = node_page_state_snapshot(pgdat, NR_INACTIVE_FILE);

	lru_cache_add_file(kept.p[0]);
	lru_cache_add_file(freed);
	put_page(freed); /* the batch's reference is the last */
	KTEST_EXPECT(t, !PageLRU(kept.p[0]));

	KTEST_ASSERT(t, set_cpus_allowed_ptr(current, cpumask_of(other)) == 0);
	lru_add_drain_all();
	KTEST_EXPECT(t, on_list(kept.p[0], LRU_INACTIVE_FILE));
	KTEST_EXPECT_EQ(t, page_count(kept.p[0]), 1);
	KTEST_EXPECT_EQ(t, node_page_state_snapshot(pgdat, NR_INACTIVE_FILE), before + 1);
}

/* ---- refault detection ---- */

/* Clock bits dropped for machines of these sizes (pages). */
void bucket_order_follows_memory_size(struct ktest *t)
{
	static const struct {
		unsigned long pages;
		unsigned int order;
	} cases[] = {
		{ 1UL << 20, 0 },         /* 4 GiB: 20 bits fit */
		{ 1UL << 40, 0 },         /* exactly 40 bits */
		{ (1UL << 40) + 1, 1 },   /* one more page needs a 41st bit */
		{ 1UL << 44, 4 },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, workingset_bucket_order_for(c.pages), c.order);
}

/*
 * A page refaulting within the active list's size is activated and counted
 * twice; one refaulting after more evictions and activations than that is not.
 */
void refault_distance_decides(struct ktest *t)
{
	OnThisCpu pin;
	Pages<2> pages;
	KTEST_ASSERT(t, pages.ok());
	struct page *page = pages.p[0], *file = pages.p[1];
	struct pglist_data *pgdat = page_pgdat(page);
	struct address_space mapping = {};

	/* An evicted page: locked, off the LRU, no references left. */
	lock_page(page);
	KTEST_ASSERT(t, page_ref_freeze(page, 1));
	void *shadow = workingset_eviction(&mapping, page);
	page_ref_unfreeze(page, 1);
	unlock_page(page);
	KTEST_EXPECT(t, radix_tree_exceptional_entry(shadow));
	KTEST_EXPECT_EQ(t, ((unsigned long)shadow >> 2) & 0x3f, (unsigned long)pgdat->node_id);

	const unsigned long refaults = node_page_state_snapshot(pgdat, WORKINGSET_REFAULT);
	const unsigned long activates = node_page_state_snapshot(pgdat, WORKINGSET_ACTIVATE);
	KTEST_EXPECT(t, workingset_refault(shadow));
	KTEST_EXPECT_EQ(t, node_page_state_snapshot(pgdat, WORKINGSET_REFAULT), refaults + 1);
	KTEST_EXPECT_EQ(t, node_page_state_snapshot(pgdat, WORKINGSET_ACTIVATE), activates + 1);

	/* Move the clock past the active file list with activations. */
	const unsigned long active_file = node_page_state_snapshot(pgdat, NR_ACTIVE_FILE);
	for (unsigned long i = 0; i <= active_file + 8; i++)
		workingset_activation(file);
	KTEST_EXPECT(t, !workingset_refault(shadow));
	KTEST_EXPECT_EQ(t, node_page_state_snapshot(pgdat, WORKINGSET_REFAULT), refaults + 2);
	KTEST_EXPECT_EQ(t, node_page_state_snapshot(pgdat, WORKINGSET_ACTIVATE), activates + 1);
}

/* An evicted page's shadow as reclaim leaves it: locked, off the LRU, no references left. */
void *evict(struct page *page)
{
	lock_page(page);
	if (!page_ref_freeze(page, 1)) {
		unlock_page(page);
		return nullptr;
	}
	void *shadow = workingset_eviction(nullptr, page);
	page_ref_unfreeze(page, 1);
	unlock_page(page);
	return shadow;
}

/*
 * The distance is taken modulo the 40-bit timestamp: a page evicted just
 * before the clock's low 40 bits wrapped and refaulting just after is
 * near, not far.
 */
void refault_across_a_clock_wrap(struct ktest *t)
{
	OnThisCpu pin;
	constexpr int ACTIVE = 8;
	Pages<ACTIVE + 1> pages;
	KTEST_ASSERT(t, pages.ok());
	/* An active file list of at least ACTIVE pages: the test's own. */
	for (int i = 0; i < ACTIVE; i++) {
		SetPageActive(pages.p[i]);
		lru_cache_add(pages.p[i]);
	}
	lru_add_drain();
	struct page *page = pages.p[ACTIVE];
	struct lruvec *lruvec = node_lruvec(page_pgdat(page));

	/*
	 * Two ticks short of a multiple of 2^40, past the first one (so the
	 * clock has more bits than the shadow keeps): the eviction takes the
	 * last value before the stored timestamp wraps to 0.
	 */
	const unsigned long age = (unsigned long)atomic_long_read(&lruvec->inactive_age);
	atomic_long_set(&lruvec->inactive_age, (long)((((age >> 40) + 2) << 40) - 2));
	void *shadow = evict(page);
	KTEST_ASSERT(t, shadow);
	KTEST_EXPECT_EQ(t, (unsigned long)shadow >> 24, (1UL << 40) - 1);
	for (int i = 0; i < 3; i++)
		workingset_activation(pages.p[0]);
	KTEST_EXPECT(t, workingset_refault(shadow));
}

/*
 * A shadow whose memory group is gone (its identifier held by nobody)
 * neither activates nor counts as a refault.
 */
void refault_of_a_removed_group(struct ktest *t)
{
	if (mem_cgroup_disabled())
		KTEST_SKIP(t, "memory controller disabled: every shadow is the node's");
	unsigned short id = 65534;
	rcu_read_lock();
	while (id && mem_cgroup_from_id(id))
		id--;
	rcu_read_unlock();
	KTEST_ASSERT(t, id);

	struct pglist_data *pgdat = NODE_DATA(numa_node_id());
	const unsigned long now = (unsigned long)atomic_long_read(&node_lruvec(pgdat)->inactive_age);
	/* Evicted a moment ago: distance 0, which any living group would activate. */
	void *shadow = (void *)(((((now & ((1UL << 40) - 1)) << 16 | id) << 6 | (unsigned long)pgdat->node_id) << 2) |
				RADIX_TREE_EXCEPTIONAL_ENTRY);
	const unsigned long refaults = node_page_state_snapshot(pgdat, WORKINGSET_REFAULT);
	const unsigned long activates = node_page_state_snapshot(pgdat, WORKINGSET_ACTIVATE);
	KTEST_EXPECT(t, !workingset_refault(shadow));
	KTEST_EXPECT_EQ(t, node_page_state_snapshot(pgdat, WORKINGSET_REFAULT), refaults);
	KTEST_EXPECT_EQ(t, node_page_state_snapshot(pgdat, WORKINGSET_ACTIVATE), activates);
}

} // namespace

KTEST_SUITE(pc_lru, KTEST_CASE(batch_fills_before_the_list), KTEST_CASE(second_access_activates),
	    KTEST_CASE(rotation_and_deactivation), KTEST_CASE(release_takes_pages_off_their_lists),
	    KTEST_CASE(locked_area_pages_are_unevictable), KTEST_CASE(unlocked_mapping_rescues_its_pages),
	    KTEST_CASE(exceptionals_leave_a_batch),
	    KTEST_CASE(bucket_order_follows_memory_size), KTEST_CASE(refault_distance_decides),
	    KTEST_CASE(drain_all_empties_other_processors), KTEST_CASE(refault_across_a_clock_wrap),
	    KTEST_CASE(refault_of_a_removed_group));
